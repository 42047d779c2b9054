// The stand-in library itself, through its C interface: record layout, building and sharing the
// image, the variable table, the by-name functions.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tools/vazud/vazud.h"
#include "kellib/shared_library.hpp"
#include "test_support.hpp"

namespace {

// These offsets fix the record layout the accessors mirror: a 256-byte name, then type, length,
// and 64 data bytes from 272 to 336. Any change to the layout fails here at compile time.
static_assert(offsetof(VazUdItem, type) == 256);
static_assert(offsetof(VazUdItem, length) == 264);
static_assert(offsetof(VazUdItem, data) == 272);
static_assert(sizeof(VazUdItem) == 336);

// The library's functions, found by bare name as the router finds them.
struct Api {
    kel::SharedLibrary lib{"vazud.so"};
// Declares a member with the exact type of the header's function and looks it up by that name.
// Members are initialised in declaration order, so lib must stay first.
#define VAZUD_FN(name) decltype(&::name) name = lib.function<decltype(&::name)>(#name)
    VAZUD_FN(VazUdGetItemSize);
    VAZUD_FN(VazUdOpen);
    VAZUD_FN(VazUdGetPointer);
    VAZUD_FN(VazUdGetNumberOfItems);
    VAZUD_FN(VazUdClose);
    VAZUD_FN(VazUdGetTypeVarName);
    VAZUD_FN(VazUdReadByte);
    VAZUD_FN(VazUdReadInt32);
    VAZUD_FN(VazUdReadDouble);
    VAZUD_FN(VazUdReadString);
    VAZUD_FN(VazUdWriteByte);
    VAZUD_FN(VazUdWriteInt32);
    VAZUD_FN(VazUdWriteDouble);
    VAZUD_FN(VazUdWriteString);
#undef VAZUD_FN
};

class VazUdLib : public ::testing::Test {
protected:
    // Writes the table into the temporary directory and points VAZUD_TABLE at it, so the next
    // VazUdOpen builds the image from this text.
    void use_table(const std::string& text) {
        table_path_ = (dir_.path() / "variables.txt").string();
        std::ofstream(table_path_) << text;
        ::setenv("VAZUD_TABLE", table_path_.c_str(), 1);
    }
    // Opens are counted, and one close undoes only one of them, so the loop runs until
    // VazUdGetPointer gives null.
    void TearDown() override {
        while (api_.VazUdGetPointer()) api_.VazUdClose();  // leave no open behind for the next test
        ::unsetenv("VAZUD_TABLE");
    }
    // Searches the item array linearly by name and gives null for an unheld name. It needs an
    // open, or the array pointer is null.
    const VazUdItem* find(const char* name) {
        VazUdItem* items = api_.VazUdGetPointer();
        for (int i = 0; i < api_.VazUdGetNumberOfItems(); ++i)
            if (std::strcmp(items[i].name, name) == 0) return &items[i];
        return nullptr;
    }

    // Declared before api_, so it is constructed before the library handle and destroyed after it.
    testing_support::ScopedImage image_;
    testing_support::TempDir dir_;
    std::string table_path_;
    Api api_;
};

TEST_F(VazUdLib, OpensAreCountedAndTheImageOutlivesThem) {
    EXPECT_EQ(api_.VazUdGetItemSize(), 336);
    EXPECT_EQ(api_.VazUdGetPointer(), nullptr);
    // With nothing open, a close returns 0 and the item count is 0.
    EXPECT_EQ(api_.VazUdClose(), 0);  // a close without an open is harmless
    EXPECT_EQ(api_.VazUdGetNumberOfItems(), 0);

    ASSERT_EQ(api_.VazUdOpen(), 0);
    ASSERT_EQ(api_.VazUdOpen(), 0);
    // With no table file set, the built-in table gives 465 items.
    EXPECT_EQ(api_.VazUdGetNumberOfItems(), 465);
    ASSERT_EQ(api_.VazUdWriteByte("IORSH_DO_001", 1), 0);
    api_.VazUdClose();
    // Two opens need two closes: after the first close the image is still mapped, and the write is
    // seen through the array.
    ASSERT_NE(api_.VazUdGetPointer(), nullptr);  // one open still holds the image
    EXPECT_EQ(find("IORSH_DO_001")->data[0], 1);
    api_.VazUdClose();
    EXPECT_EQ(api_.VazUdGetPointer(), nullptr);

    ASSERT_EQ(api_.VazUdOpen(), 0);  // attaches to the image built before: the write is there
    EXPECT_EQ(api_.VazUdReadByte("IORSH_DO_001"), 1);
    // An L record holds a C long and an M record two bytes, as the length fields show.
    EXPECT_EQ(find("IORSH_ErrorsIn")->length, static_cast<long>(sizeof(long)));
    EXPECT_EQ(find("IORSH_AO_00")->length, 2);
}

TEST_F(VazUdLib, ByNameFunctionsServeTheirKindsOnly) {
    use_table("B1 B\nH1 H\nM1 M\nL1 L\nD1 D\nT1 $\n");
    ASSERT_EQ(api_.VazUdOpen(), 0);
    EXPECT_EQ(api_.VazUdGetTypeVarName("M1"), 'M');
    EXPECT_EQ(api_.VazUdGetTypeVarName("T1"), '$');
    EXPECT_EQ(api_.VazUdGetTypeVarName("NOT_HELD"), '\0');

    // The byte functions serve H as well as B. The Int32 pair carries the full C long, wide enough
    // here for 1L << 40.
    EXPECT_EQ(api_.VazUdWriteByte("H1", 200), 0);
    EXPECT_EQ(api_.VazUdReadByte("H1"), 200);
    EXPECT_EQ(api_.VazUdWriteInt32("L1", -(1L << 40)), 0);  // the full C long
    EXPECT_EQ(api_.VazUdReadInt32("L1"), -(1L << 40));
    EXPECT_EQ(api_.VazUdWriteDouble("D1", 0.25), 0);
    EXPECT_EQ(api_.VazUdReadDouble("D1"), 0.25);

    // Wrong kind or unknown name: refused, nothing written, reads give 0.
    EXPECT_EQ(api_.VazUdWriteByte("M1", 1), -1);
    EXPECT_EQ(api_.VazUdWriteInt32("D1", 1), -1);
    EXPECT_EQ(api_.VazUdWriteDouble("L1", 1.0), -1);
    EXPECT_EQ(api_.VazUdWriteString("B1", "x"), -1);
    EXPECT_EQ(api_.VazUdWriteByte("NOT_HELD", 1), -1);
    // Refused reads give 0 and leave the stored values alone, as the later reads of D1 and L1
    // show.
    EXPECT_EQ(api_.VazUdReadByte("M1"), 0);
    EXPECT_EQ(api_.VazUdReadDouble("L1"), 0.0);
    EXPECT_EQ(api_.VazUdReadDouble("D1"), 0.25);
    EXPECT_EQ(api_.VazUdReadInt32("L1"), -(1L << 40));
    char buf[1024];
    // ReadString on a name that is not text gives -1.
    EXPECT_EQ(api_.VazUdReadString("D1", buf), -1);

    // Text: the same rules as the accessor's.
    const std::string full(64, 't');
    EXPECT_EQ(api_.VazUdWriteString("T1", full.c_str()), 0);
    std::memset(buf, 'z', sizeof buf);
    // Exactly 64 bytes fills the data field with no terminator. ReadString still returns 64 and
    // puts a zero in buf, or the 'z' fill would show up in the string comparison.
    EXPECT_EQ(api_.VazUdReadString("T1", buf), 64);
    EXPECT_EQ(std::string(buf), full);
    // 65 bytes does not fit the 64-byte field and is refused.
    EXPECT_EQ(api_.VazUdWriteString("T1", (full + "u").c_str()), -1);
    EXPECT_EQ(api_.VazUdWriteString("T1", "abc"), 0);
    // A shorter write copies the text and one zero byte and leaves the rest of the old bytes in
    // place, here 60 't's.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(find("T1")->data), 64),
              std::string("abc\0", 4) + std::string(60, 't'));
    EXPECT_EQ(api_.VazUdReadString("T1", buf), 3);
    EXPECT_STREQ(buf, "abc");

    // The by-name functions and the item array are the same memory.
    EXPECT_EQ(static_cast<unsigned char>(find("H1")->data[0]), 200);
}

TEST_F(VazUdLib, MalformedTableLinesAreNamedAndOpenNothing) {
    struct Case {
        const char* what;
        std::string table;
        const char* where;
    };
    const std::vector<Case> cases = {
        {"missing type", "A B\n# fine\n\nLONELY\n", ":4:"},
        {"extra field", "A B extra\n", ":1:"},
        {"long type code", "A B\nC DD\n", ":2:"},
        {"name too long", std::string(257, 'n') + " B\n", ":1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh image name, so the check that no image exists afterwards cannot
        // be confused by an earlier case.
        testing_support::ScopedImage fresh;
        use_table(c.table);
        ::testing::internal::CaptureStderr();
        // The open fails with -1, reports the table path and line on stderr, and leaves nothing
        // open.
        EXPECT_EQ(api_.VazUdOpen(), -1);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(table_path_ + c.where), std::string::npos) << err;
        EXPECT_EQ(api_.VazUdGetPointer(), nullptr);
        EXPECT_EQ(api_.VazUdGetNumberOfItems(), 0);
        int fd = ::shm_open(fresh.name().c_str(), O_RDONLY, 0);  // and no image was left behind
        EXPECT_LT(fd, 0);
        if (fd >= 0) ::close(fd);
    }

    ::setenv("VAZUD_TABLE", (dir_.path() / "missing.txt").c_str(), 1);
    ::testing::internal::CaptureStderr();
    // A missing table file fails the open as well, and the message names the file.
    EXPECT_EQ(api_.VazUdOpen(), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("missing.txt"), std::string::npos);
}

TEST_F(VazUdLib, EmptyTableGivesAnImageWithoutItems) {
    use_table("# nothing yet\n");
    // A table of comments only is valid and gives an image with no items, unlike a malformed one.
    ASSERT_EQ(api_.VazUdOpen(), 0);
    EXPECT_EQ(api_.VazUdGetNumberOfItems(), 0);
}

TEST_F(VazUdLib, ForeignObjectUnderTheNameIsRefused) {
    // O_EXCL makes sure the test itself created the object: 4096 zero bytes under the image's name
    // that the library did not build.
    int fd = ::shm_open(image_.name().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    ::close(fd);
    ::testing::internal::CaptureStderr();
    // The library refuses to use such an object rather than taking it as an image.
    EXPECT_EQ(api_.VazUdOpen(), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("not a usable process image"), std::string::npos);
    EXPECT_EQ(api_.VazUdGetPointer(), nullptr);
}

// Several processes open a machine's first image at once: all of them end up in one image, and
// no draft of a loser is left behind.
TEST_F(VazUdLib, RacingFirstOpensBuildOneImage) {
    // Five rounds of eight children each. Every round uses a fresh image name, so every round
    // races for a first build.
    constexpr int children = 8;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        testing_support::ScopedImage fresh;
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> pids;
        for (int i = 0; i < children; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(gate[1]);
                char c;
                (void)!::read(gate[0], &c, 1);  // returns when the parent closes the gate
                // Each child must see all 465 built-in items. Exit codes 2 and 3 tell a failed
                // open apart from a refused write.
                if (api_.VazUdOpen() != 0 || api_.VazUdGetNumberOfItems() != 465) ::_exit(2);
                char name[32];
                std::snprintf(name, sizeof name, "IORSH_DI_%03d", i);
                // Each child writes a distinct value i + 1 to its own variable. A child that ended
                // up in a separate image would show as a missing value in the parent's reads.
                int rc = api_.VazUdWriteByte(name, static_cast<unsigned char>(i + 1));
                api_.VazUdClose();
                ::_exit(rc == 0 ? 0 : 3);
            }
            pids.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        // The parent opens only after every child has exited, so every value must already be in
        // the one surviving image.
        ASSERT_EQ(api_.VazUdOpen(), 0);
        for (int i = 0; i < children; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "IORSH_DI_%03d", i);
            EXPECT_EQ(api_.VazUdReadByte(name), i + 1) << name;
        }
        api_.VazUdClose();
        // A draft's file name is the image name without its leading slash, followed by ".new.". No
        // file with that prefix may remain in /dev/shm.
        const std::string drafts = fresh.name().substr(1) + ".new.";
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
            std::string file = entry.path().filename().string();
            EXPECT_NE(file.rfind(drafts, 0), 0u) << "left behind: " << file;
        }
    }
}

}  // namespace
