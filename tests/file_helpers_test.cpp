// The installation's location lists and the file helpers: first-match lookups, patterns, the
// atomic copy and the directory listing with first-seen times.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kellib/constants.hpp"
#include "kellib/file_helpers.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Creates any missing parent directories and writes in binary mode, so embedded NUL bytes and the
// exact content reach the file.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << text;
}

// Reads the whole file in binary mode through its stream buffer, so NUL bytes survive the
// comparison.
std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Returns the names sorted, because directory_iterator gives no fixed order. The tests use it to
// prove that no temporary file is left behind.
std::vector<std::string> dir_names(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Moves the installation root and the working directory for the life of the object.
class ScopedRootAndCwd {
public:
    // old_cwd_ is taken in the initializer, before the working directory changes. The root gets a
    // trailing slash, matching the prefix that the location lists are joined to without a
    // separator.
    ScopedRootAndCwd(const fs::path& root, const fs::path& cwd) : old_cwd_(fs::current_path()) {
        if (const char* old = std::getenv("KEL500_ROOT")) old_root_ = old;
        ::setenv("KEL500_ROOT", (root.string() + "/").c_str(), 1);
        // Creates cwd if needed, so that the working directory can move there before any
        // installation file exists.
        fs::create_directories(cwd);
        fs::current_path(cwd);
    }
    // Restores in reverse order. A KEL500_ROOT that was unset before construction is unset again
    // rather than left empty.
    ~ScopedRootAndCwd() {
        fs::current_path(old_cwd_);
        if (old_root_)
            ::setenv("KEL500_ROOT", old_root_->c_str(), 1);
        else
            ::unsetenv("KEL500_ROOT");
    }

private:
    fs::path old_cwd_;
    std::optional<std::string> old_root_;
};

// --- location lists --------------------------------------------------------------------------------

TEST(Locations, EveryListEntryForEntryUnderTheRoot) {
    // The root directory is never created: the lists are built from the variable alone, so they
    // need no files on disk.
    testing_support::TempDir dir;
    ScopedRootAndCwd scope(dir.path() / "root", dir.path());
    // R is the root exactly as KEL500_ROOT holds it, trailing slash included.
    const std::string R = dir.path().string() + "/root/";
    using L = std::vector<std::string>;
    struct Case {
        const char* name;
        L got;
        L expected;
    };
    // Relative entries start with "../", meaning a sibling of the working directory. In ten of the
    // twelve lists, all relative entries come before the root entries. ROUTER_INI reverses this,
    // and PARAM_CAPTIONS alternates relative and root entries for each language. SIGNALS_DAT has
    // history/signals entries only under the root.
    const std::vector<Case> cases = {
        {"BASE_INI", kel::BASE_INI_LOCATIONS(), L{"../set/base/base.ini", R + "set/base/base.ini"}},
        {"PARAMETERS_INI", kel::PARAMETERS_INI_LOCATIONS(),
         L{"../set/parameters/parameters.ini", R + "set/parameters/parameters.ini"}},
        {"PLACEMENT_INI", kel::PLACEMENT_INI_LOCATIONS(),
         L{"../comm/placemnt/placemnt.ini", "../comm/cs/placemnt/placemnt.ini", "../comm/sk/placemnt/placemnt.ini",
           "../comm/en/placemnt/placemnt.ini", R + "comm/placemnt/placemnt.ini", R + "comm/cs/placemnt/placemnt.ini",
           R + "comm/sk/placemnt/placemnt.ini", R + "comm/en/placemnt/placemnt.ini"}},
        {"MATERIAL_INI", kel::MATERIAL_INI_LOCATIONS(),
         L{"../comm/material/material.ini", "../comm/cs/material/material.ini", "../comm/sk/material/material.ini",
           "../comm/en/material/material.ini", R + "comm/material/material.ini", R + "comm/cs/material/material.ini",
           R + "comm/sk/material/material.ini", R + "comm/en/material/material.ini"}},
        {"SETTINGS_INI", kel::SETTINGS_INI_LOCATIONS(),
         L{"../set/settings/settings.ini", R + "set/settings/settings.ini"}},
        {"SIGNALS_DAT", kel::SIGNALS_DAT_LOCATIONS(),
         L{"../signalsrecorder/signals*.dat", "../signalsrecorder/signals*.jsons",
           "../signalsrecorder/signals*.jsons.xz", "../signalsrecorder/signals*.msgpack",
           "../signalsrecorder/signals*.msgpack.xz", R + "signalsrecorder/signals*.dat",
           R + "signalsrecorder/signals*.jsons", R + "signalsrecorder/signals*.jsons.xz",
           R + "signalsrecorder/signals*.msgpack", R + "signalsrecorder/signals*.msgpack.xz",
           R + "history/signals/signals*.dat", R + "history/signals/signals*.jsons",
           R + "history/signals/signals*.jsons.xz", R + "history/signals/signals*.msgpack",
           R + "history/signals/signals*.msgpack.xz"}},
        {"PARAM_CAPTIONS", kel::PARAM_CAPTIONS_LOCATIONS(),
         L{"../lingual/data/param.ini", "../lingual/data/cs/param.cs", R + "lingual/data/cs/param.cs",
           "../lingual/data/sk/param.sk", R + "lingual/data/sk/param.sk"}},
        {"CTR_MAN", kel::CTR_MAN_LOCATIONS(),
         L{"../comm/ctr_man", "../comm/cs/ctr_man", "../comm/sk/ctr_man", R + "comm/ctr_man", R + "comm/cs/ctr_man",
           R + "comm/sk/ctr_man"}},
        {"DIS_MAN", kel::DIS_MAN_LOCATIONS(),
         L{"../comm/dis_man", "../comm/cs/dis_man", "../comm/sk/dis_man", R + "comm/dis_man", R + "comm/cs/dis_man",
           R + "comm/sk/dis_man"}},
        {"MAN_CTR", kel::MAN_CTR_LOCATIONS(),
         L{"../comm/man_ctr", "../comm/cs/man_ctr", "../comm/sk/man_ctr", R + "comm/man_ctr", R + "comm/cs/man_ctr",
           R + "comm/sk/man_ctr"}},
        {"MAN_DIS", kel::MAN_DIS_LOCATIONS(),
         L{"../comm/man_dis", "../comm/cs/man_dis", "../comm/sk/man_dis", R + "comm/man_dis", R + "comm/cs/man_dis",
           R + "comm/sk/man_dis"}},
        {"ROUTER_INI", kel::ROUTER_INI_LOCATIONS(),
         L{R + "conf/router.ini", R + "router/router.ini", "router.ini"}},
    };
    // Whole vectors are compared, so order counts too. This matters because the lookups take the
    // first entry that qualifies.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
}

// With KEL500_ROOT unset, install_root falls back to "/kel500/" and the lists are built from it.
// saved puts the variable back afterwards.
TEST(Locations, DefaultRootIsKel500) {
    const char* old = std::getenv("KEL500_ROOT");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv("KEL500_ROOT");
    EXPECT_EQ(kel::install_root(), "/kel500/");
    // The last settings entry is the absolute one, so it shows the fallback root.
    EXPECT_EQ(kel::SETTINGS_INI_LOCATIONS().back(), "/kel500/set/settings/settings.ini");
    if (saved) ::setenv("KEL500_ROOT", saved->c_str(), 1);
}

TEST(Locations, RelativeEntryWinsFromTheRootsRouterDirectory) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "kel500";
    write_text(root / "set/settings/settings.ini", "[s]\n");
    ScopedRootAndCwd scope(root, root / "router");
    // From root/router, "../set/settings/settings.ini" and the absolute entry name the same file.
    // The relative one is returned because it comes first.
    EXPECT_EQ(kel::try_file(kel::SETTINGS_INI_LOCATIONS()), "../set/settings/settings.ini");
}

// --- try_file, try_dir -----------------------------------------------------------------------------

TEST(TryFile, FilesDirectoriesAndLinks) {
    // Sets up one of each kind: a directory, a regular file, a symlink to each, a dangling link
    // and a name that does not exist.
    testing_support::TempDir dir;
    const std::string d = (dir.path() / "adir").string();
    const std::string f = (dir.path() / "afile").string();
    const std::string link_f = (dir.path() / "link_to_file").string();
    const std::string link_d = (dir.path() / "link_to_dir").string();
    const std::string dangling = (dir.path() / "dangling").string();
    const std::string missing = (dir.path() / "missing").string();
    fs::create_directory(d);
    write_text(f, "x");
    fs::create_symlink(f, link_f);
    fs::create_directory_symlink(d, link_d);
    fs::create_symlink(dir.path() / "gone", dangling);

    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::optional<std::string> file, directory;
    };
    // try_file and try_dir each skip candidates of the wrong kind and return the first of the
    // right kind, as written. Links count as their targets: link_f is a file and link_d a
    // directory. A dangling link, a missing name and the empty string qualify as neither.
    const std::vector<Case> cases = {
        {"dir_then_file", {d, f}, f, d},
        {"file_then_dir", {f, d}, f, d},
        {"links_followed", {dangling, link_d, link_f}, link_f, link_d},
        {"nothing_qualifies", {missing, dangling, ""}, std::nullopt, std::nullopt},
        {"empty_list", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kel::try_file(c.paths), c.file);
        EXPECT_EQ(kel::try_dir(c.paths), c.directory);
    }
}

TEST(TryFile, UnreadableCandidateCountsAsAbsent) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    testing_support::TempDir dir;
    const fs::path locked = dir.path() / "locked";
    write_text(locked / "inner.ini", "x");
    write_text(dir.path() / "open.ini", "x");
    // With every permission removed, inner.ini cannot be reached. try_file treats it as absent and
    // returns the next candidate instead of throwing.
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(kel::try_file({(locked / "inner.ini").string(), (dir.path() / "open.ini").string()}),
              (dir.path() / "open.ini").string());
    // Permissions are restored so the tree can be deleted afterwards. A directory without
    // permissions cannot be listed or emptied.
    fs::permissions(locked, fs::perms::owner_all);
}

// --- try_file_glob ---------------------------------------------------------------------------------

TEST(TryFileGlob, FirstMatchingPatternDecides) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "kel500";
    for (const char* n : {"signals1.dat", "signals2.dat", "signals1.jsons", "other.dat"})
        write_text(root / "signalsrecorder" / n, "x");
    write_text(root / "history/signals/signals9.dat", "x");
    // The working directory is root/router, so the relative "../signalsrecorder" patterns resolve
    // inside this tree.
    ScopedRootAndCwd scope(root, root / "router");

    // The first pattern with any match decides, and all of its matches are returned.
    // signals1.jsons and the history file are left out, even though later patterns match them, and
    // other.dat matches no pattern.
    auto found = kel::try_file_glob(kel::SIGNALS_DAT_LOCATIONS());
    ASSERT_TRUE(found);
    // Sorting makes the check independent of the order in which the matches come back.
    std::sort(found->begin(), found->end());
    EXPECT_EQ(*found, (std::vector<std::string>{"../signalsrecorder/signals1.dat", "../signalsrecorder/signals2.dat"}));

    fs::remove(root / "signalsrecorder/signals1.dat");
    fs::remove(root / "signalsrecorder/signals2.dat");
    // With no .dat file left, the .jsons pattern is the first one to match.
    EXPECT_EQ(kel::try_file_glob(kel::SIGNALS_DAT_LOCATIONS()),
              std::vector<std::string>{"../signalsrecorder/signals1.jsons"});

    fs::remove_all(root / "signalsrecorder");
    // Only when no relative pattern matches does a root pattern apply. The match then comes back
    // in that pattern's absolute form.
    EXPECT_EQ(kel::try_file_glob(kel::SIGNALS_DAT_LOCATIONS()),
              std::vector<std::string>{root.string() + "/history/signals/signals9.dat"});
    fs::remove_all(root / "history");
    // No match anywhere, and an empty pattern list, both give nullopt rather than an empty vector.
    EXPECT_EQ(kel::try_file_glob(kel::SIGNALS_DAT_LOCATIONS()), std::nullopt);
    EXPECT_EQ(kel::try_file_glob({}), std::nullopt);
}

TEST(TryFileGlob, ShellPatternsAndHiddenNames) {
    testing_support::TempDir dir;
    const fs::path d = dir.path();
    for (const char* n : {"a1.txt", "b2.txt", "ab.txt", ".hidden.txt"}) write_text(d / n, "x");
    // A directory named like the files shows that patterns match directories as well.
    fs::create_directory(d / "sub.txt");
    struct Case {
        const char* pattern;
        std::vector<std::string> names;  // sorted; empty for no match
    };
    // The patterns follow shell rules: "?" matches one character, and brackets match a set or a
    // range. A leading dot must be matched explicitly, which is why "*hidden*" finds nothing
    // although ".hidden.txt" contains the word.
    const std::vector<Case> cases = {
        {"*.txt", {"a1.txt", "ab.txt", "b2.txt", "sub.txt"}},  // directories too, hidden names not
        {"?1.txt", {"a1.txt"}},
        {"[ab][0-9].txt", {"a1.txt", "b2.txt"}},
        {".*", {".hidden.txt"}},  // never "." or ".."
        {"*hidden*", {}},
        {"a1.txt", {"a1.txt"}},
        {"zz*", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto found = kel::try_file_glob({(d / c.pattern).string()});
        // An empty expectation means the result must be nullopt, not an empty list.
        if (c.names.empty()) {
            EXPECT_EQ(found, std::nullopt);
            continue;
        }
        ASSERT_TRUE(found);
        std::vector<std::string> names;
        // Only file names are compared; the returned paths carry the directory part of the
        // pattern.
        for (const auto& p : *found) names.push_back(fs::path(p).filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
    }
}

// --- copy_safe -------------------------------------------------------------------------------------

TEST(CopySafe, CopiesContentAndPermissionBitsThroughTheTemporaryName) {
    // The temporary name is the destination with its last character replaced by "_": a stale file
    // under that name is overwritten and renamed away.
    struct Case {
        const char* dest;
        const char* temp;
    };
    // "settings.ini" gives the temporary name "settings.in_". The one-character "a" gives "_", the
    // shortest possible case.
    for (const Case c : {Case{"settings.ini", "settings.in_"}, Case{"a", "_"}}) {
        SCOPED_TRACE(c.dest);
        testing_support::TempDir dir;
        const fs::path src = dir.path() / "src.bin";
        const fs::path dst = dir.path() / "out" / c.dest;
        // The source contains a NUL byte, with the length 11 given explicitly, so a copy that
        // stopped at NUL would be caught.
        write_text(src, std::string("new\0content", 11));
        ::chmod(src.c_str(), 0751);
        write_text(dst, "old");
        // Both an old destination and a stale temporary exist beforehand.
        write_text(dir.path() / "out" / c.temp, "stale temporary");
        kel::copy_safe(src.string(), dst.string());
        EXPECT_EQ(read_text(dst), std::string("new\0content", 11));
        // The source's permission bits, 0751, end up on the destination. The mask excludes any
        // bits that are not permission bits.
        EXPECT_EQ(fs::status(dst).permissions() & fs::perms::mask, fs::perms(0751));
        // Only the destination remains, because the temporary was renamed onto it.
        EXPECT_EQ(dir_names(dir.path() / "out"), std::vector<std::string>{c.dest});
    }
}

// Here the last-character rule gives the destination's own name, "data_". The test still requires
// a replacement by rename: the hard link keeps the old content, and no extra name remains.
TEST(CopySafe, DestinationEndingInUnderscoreIsStillReplacedAtomically) {
    testing_support::TempDir dir;
    const fs::path src = dir.path() / "src";
    const fs::path dst = dir.path() / "data_";
    write_text(src, "new content");
    write_text(dst, "old content");
    // A reader that holds the old file must keep seeing it whole: the copy must not write into the
    // destination in place.
    fs::create_hard_link(dst, dir.path() / "reader_view");
    kel::copy_safe(src.string(), dst.string());
    EXPECT_EQ(read_text(dst), "new content");
    // reader_view still shows the old content, so the destination's old file was swapped out
    // rather than rewritten.
    EXPECT_EQ(read_text(dir.path() / "reader_view"), "old content");
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"data_", "reader_view", "src"}));
}

// For x.ini, the temporary name "x.in_" is also the source's name. Both files must end up holding
// the source text.
TEST(CopySafe, SourceUnderTheTemporaryNameIsNotLost) {
    testing_support::TempDir dir;
    write_text(dir.path() / "x.in_", "the source");
    kel::copy_safe((dir.path() / "x.in_").string(), (dir.path() / "x.ini").string());
    EXPECT_EQ(read_text(dir.path() / "x.ini"), "the source");
    EXPECT_EQ(read_text(dir.path() / "x.in_"), "the source");
}

// A missing source, a directory given as the source, and a destination directory that does not
// exist each throw fs::filesystem_error.
TEST(CopySafe, FailuresLeaveTheDestinationUntouched) {
    testing_support::TempDir dir;
    const fs::path dst = dir.path() / "dst.ini";
    write_text(dst, "old");
    EXPECT_THROW(kel::copy_safe((dir.path() / "missing").string(), dst.string()), fs::filesystem_error);
    EXPECT_THROW(kel::copy_safe(dir.path().string(), dst.string()), fs::filesystem_error);
    EXPECT_THROW(kel::copy_safe(dst.string(), (dir.path() / "no/such/dir/x").string()), fs::filesystem_error);
    EXPECT_EQ(read_text(dst), "old");
    // None of the three failures leaves a temporary file behind.
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"dst.ini"});
}

// replace_file_atomically writes the given text both when the file is new and when it already
// exists. An existing file keeps its permission bits, 0604, while its content is swapped in under
// the same name.
TEST(ReplaceFileAtomically, NewAndExistingFiles) {
    testing_support::TempDir dir;
    const fs::path p = dir.path() / "f.ini";
    kel::replace_file_atomically(p.string(), "one");
    EXPECT_EQ(read_text(p), "one");
    ::chmod(p.c_str(), 0604);
    fs::create_hard_link(p, dir.path() / "reader_view");
    kel::replace_file_atomically(p.string(), "two");
    EXPECT_EQ(read_text(p), "two");
    // The hard link still reads "one", so the old file was replaced rather than written in place.
    EXPECT_EQ(read_text(dir.path() / "reader_view"), "one");
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask, fs::perms(0604));
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"f.ini", "reader_view"}));
}

// --- find_files_with_age ---------------------------------------------------------------------------

TEST(FindFilesWithAge, KnownTimesCarryForwardAndGoneFilesDrop) {
    // The directory holds two files, a subdirectory, a link to a file and a dangling link.
    testing_support::TempDir dir;
    const fs::path d = dir.path();
    write_text(d / "a", "x");
    write_text(d / "b", "x");
    fs::create_directory(d / "subdir");
    fs::create_symlink(d / "a", d / "link_to_a");
    fs::create_symlink(d / "gone", d / "dangling");
    // known maps names to times already recorded. "c" is not on disk.
    const kel::Map known{{"a", 100}, {"c", 50}};
    // Both functions get the same arguments and must agree on every check.
    for (auto fn : {&kel::find_files_with_age, &kel::find_files_with_t}) {
        // Every entry that is a file, links followed, maps to its known time, or to 200 if it has
        // none. subdir and dangling are left out, and "c" is dropped because it is gone, which
        // gives the 3 entries a, b and link_to_a.
        kel::Map got = fn(d.string(), 200, known);
        EXPECT_EQ(got.size(), 3u);
        EXPECT_EQ(got.at("a"), kel::Value(100));
        EXPECT_EQ(got.at("b"), kel::Value(200));
        EXPECT_EQ(got.at("link_to_a"), kel::Value(200));
        EXPECT_FALSE(got.contains("c"));
    }
    // The map passed in is left as it was; the results are new maps.
    EXPECT_EQ(known, (kel::Map{{"a", 100}, {"c", 50}}));  // never changed

    // Passing the previous result back keeps each file's first-seen time.
    kel::Map first = kel::find_files_with_age(d.string(), 1.5);
    write_text(d / "c", "x");
    // "a" keeps 1.5 from the first call, while the new "c" gets the current value 2.5.
    kel::Map second = kel::find_files_with_age(d.string(), 2.5, first);
    EXPECT_EQ(second.at("a"), kel::Value(1.5));
    EXPECT_EQ(second.at("c"), kel::Value(2.5));
}

TEST(FindFilesWithAge, EmptyAndMissingDirectories) {
    testing_support::TempDir dir;
    EXPECT_TRUE(kel::find_files_with_age(dir.path().string(), 1.0).empty());
    // A missing directory throws fs::filesystem_error rather than giving an empty map.
    EXPECT_THROW(kel::find_files_with_age((dir.path() / "missing").string(), 1.0), fs::filesystem_error);
}

}  // namespace
