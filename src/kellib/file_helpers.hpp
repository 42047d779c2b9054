#pragma once
// First-match lookups over the installation's location lists, an atomic copy, atomic file
// replacement and a directory listing that remembers when each file was first seen.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kellib/value.hpp"

namespace kel {

// The first path that names an existing regular file (links followed), or nothing. A candidate
// whose status cannot be read counts as absent.
std::optional<std::string> try_file(const std::vector<std::string>& paths);

// The first path that names an existing directory (links followed), or nothing.
std::optional<std::string> try_dir(const std::vector<std::string>& paths);

// All matches of the first shell-style pattern that matches anything ("*", "?", "[...]"; names
// beginning with "." only for pattern parts beginning with "."), files and directories alike, in
// the order of the directory listing (unsorted). Nothing when no pattern matches.
std::optional<std::vector<std::string>> try_file_glob(const std::vector<std::string>& patterns);

// The whole file's bytes, or nothing when it cannot be opened or is a directory. A read error
// after opening throws std::system_error.
std::optional<std::string> read_whole_file(const std::string& fn);

// Copies content and permission bits of `src` to a temporary file beside `dst`, then renames it
// onto `dst` in one step, so readers of `dst` see the old or the complete new file. The temporary
// name is `dst` with its last character replaced by "_" (settings.ini -> settings.in_); when that
// would be `dst` itself (a name already ending in "_") or the source file, a fresh unique name in
// the same folder is used instead. Failures throw std::filesystem::filesystem_error; up to the
// rename `dst` is untouched, and the temporary file is removed.
void copy_safe(const std::string& src, const std::string& dst);

// Replaces the file `path` with `bytes` in one step: a new file beside it (with the old file's
// permission bits when there was one) is written, flushed to disk and renamed onto `path`.
// Throws std::filesystem::filesystem_error; on failure `path` is untouched.
void replace_file_atomically(const std::string& path, std::string_view bytes);

// The regular files (links followed) directly in `dir`, in listing order, each mapped to the time
// that `known` holds for it, or to `t` when `known` lacks it. Passing back the previous result
// with the current time gives every file the time of the call that first found it. A directory
// that cannot be listed throws std::filesystem::filesystem_error.
Map find_files_with_age(const std::string& dir, const Value& t, const Map& known = {});

// A second name of find_files_with_age.
inline Map find_files_with_t(const std::string& dir, const Value& t, const Map& known = {}) {
    return find_files_with_age(dir, t, known);
}

}  // namespace kel
