/*
 * File-system helpers for finding installation files and for writing them so readers see either
 * the old file or the new one. Writers create a temporary file beside the destination, fill it,
 * then fsync and rename it into place through finish. TempFile closes and removes that file if an
 * exception comes before the rename. Lookups try each path or pattern in order and return the
 * first hit. Writer errors are thrown as std::filesystem::filesystem_error carrying the errno and
 * the paths.
 */
#include "kellib/file_helpers.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

namespace kel {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const std::string& p1, int err, const std::string& p2 = {}) {
    std::error_code ec(err, std::generic_category());
    if (p2.empty()) throw fs::filesystem_error(what, fs::path(p1), ec);
    throw fs::filesystem_error(what, fs::path(p1), fs::path(p2), ec);
}

// Closes a descriptor and removes a temporary file unless released.
struct TempFile {
    int fd = -1;
    std::string name;
    // Set by finish after the rename; until then the destructor unlinks name, so a failed write
    // leaves no temporary behind.
    bool keep = false;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!keep && !name.empty()) ::unlink(name.c_str());
    }
};

std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    static const unsigned seed = std::random_device{}();
    // The process id separates processes; within one process, the counter mixed with a random seed
    // drawn once separates calls.
    return std::to_string(::getpid()) + "." + std::to_string(seed ^ (counter.fetch_add(1) * 2654435761u));
}

// Creates a new file beside `path` under a name no one else has; 0666 before the umask.
void open_unique_beside(const std::string& path, TempFile& t) {
    fs::path p(path);
    fs::path dir = p.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The leading dot keeps the temporary out of plain listings, and O_EXCL below makes a name
        // clash fail instead of opening an existing file.
        std::string name = (dir / ("." + p.filename().string() + ".tmp." + unique_suffix())).string();
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            t.fd = fd;
            t.name = name;
            return;
        }
        // Only a clash is retried; any other error throws at once, and 100 clashes in a row throw
        // with EEXIST.
        if (errno != EEXIST) fail("cannot create temporary file", name, errno);
    }
    fail("cannot create temporary file", path, EEXIST);
}

void write_all(int fd, const char* data, std::size_t n, const std::string& name) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            // An interrupted write is retried; a short write advances the pointer and writes the
            // rest.
            if (errno == EINTR) continue;
            fail("cannot write", name, errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Flushes and closes the temporary file, then renames it onto `dest`.
void finish(TempFile& t, const std::string& dest) {
    if (::fsync(t.fd) != 0) fail("cannot flush", t.name, errno);
    int fd = t.fd;
    // fd is cleared before close so the destructor cannot close it a second time, even when close
    // fails.
    t.fd = -1;
    if (::close(fd) != 0) fail("cannot close", t.name, errno);
    if (::rename(t.name.c_str(), dest.c_str()) != 0) fail("cannot rename", t.name, errno, dest);
    t.keep = true;
}

bool has_magic(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

}  // namespace

std::optional<std::string> try_file(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        std::error_code ec;
        if (!p.empty() && fs::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
}

std::optional<std::string> try_dir(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        std::error_code ec;
        if (!p.empty() && fs::is_directory(p, ec)) return p;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> try_file_glob(const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns) {
        glob_t g{};
        int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
        std::vector<std::string> found;
        if (rc == 0) {
            // A wildcard never stands for the directory entries "." and "..".
            std::string_view last(pattern);
            if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
            bool wild = has_magic(last);
            for (std::size_t i = 0; i < g.gl_pathc; ++i) {
                std::string m = g.gl_pathv[i];
                std::string_view base(m);
                if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
                if (wild && (base == "." || base == "..")) continue;
                found.push_back(std::move(m));
            }
        }
        ::globfree(&g);
        // The first pattern with any match wins; later patterns are not tried.
        if (!found.empty()) return found;
    }
    return std::nullopt;
}

void copy_safe(const std::string& src, const std::string& dst) {
    // A destination ending in "/" names a directory and has no last character to replace for the
    // temporary.
    if (dst.empty() || dst.back() == '/') fail("cannot copy onto", dst, EISDIR);
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail("cannot open", src, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } in_closer{in};
    struct stat sst {};
    if (::fstat(in, &sst) != 0) fail("cannot stat", src, errno);
    if (S_ISDIR(sst.st_mode)) fail("cannot copy", src, EISDIR);

    // The usual temporary name is the destination with its last character replaced by "_". It
    // must be neither the destination itself (readers would see a half-written file) nor the
    // source (truncating it would lose the data being copied).
    std::string tmp = dst;
    tmp.back() = '_';
    struct stat tst {};
    // Example: copying "a.ini" onto "b.ini" uses "b.in_". If "b.in_" is the source itself (same
    // device and inode), or dst already ends in "_", a unique name is made instead.
    bool fixed_ok = tmp != dst && !(::stat(tmp.c_str(), &tst) == 0 && tst.st_dev == sst.st_dev && tst.st_ino == sst.st_ino);

    TempFile t;
    if (fixed_ok) {
        t.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (t.fd < 0) fail("cannot create temporary file", tmp, errno);
        t.name = tmp;
    } else {
        open_unique_beside(dst, t);
    }
    // The copy takes the source's permission bits, including setuid, setgid and sticky.
    if (::fchmod(t.fd, sst.st_mode & 07777) != 0) fail("cannot set permissions", t.name, errno);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", src, errno);
        }
        if (n == 0) break;
        write_all(t.fd, buf, static_cast<std::size_t>(n), t.name);
    }
    finish(t, dst);
}

void replace_file_atomically(const std::string& path, std::string_view bytes) {
    TempFile t;
    open_unique_beside(path, t);
    struct stat st {};
    // A new file keeps the temporary's default mode; an existing one passes its permission bits
    // on.
    if (::stat(path.c_str(), &st) == 0 && ::fchmod(t.fd, st.st_mode & 07777) != 0)
        fail("cannot set permissions", t.name, errno);
    write_all(t.fd, bytes.data(), bytes.size(), t.name);
    finish(t, path);
}

Map find_files_with_age(const std::string& dir, const Value& t, const Map& known) {
    Map out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        std::error_code ec;
        // The type is tested on dir + "/" + name, following symlinks, so a link to a regular file
        // is listed.
        if (!fs::is_regular_file(dir + "/" + name, ec)) continue;
        const Value* seen = known.find_text(name);
        // A name already in known keeps its recorded value; only new names get t.
        out.put(name, seen ? *seen : t);
    }
    return out;
}

std::optional<std::string> read_whole_file(const std::string& fn) {
    int fd = ::open(fn.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened, or a directory, gives nothing; only a read error after opening
    // throws.
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw std::system_error(e, std::generic_category(), "cannot read " + fn);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace kel
