// The process image accessor against the stand-in image in shared memory (and, for the failure
// paths of the open, against a scriptable double of the library).
#include "kellib/vazud.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "kellib/errors.hpp"
#include "kellib/shared_library.hpp"
#include "test_support.hpp"
#include "vazud_fake.h"

namespace {

using kel::Key;
using kel::KelCachedVazUd;
using kel::KelVazUd;
using kel::Value;

// One variable of every type code, then two texts.
constexpr const char* every_kind_table =
    "# name   type\n"
    "B1 B\n"
    "O1 O\n"
    "H1 H   # 8-bit here\n"
    "\n"
    "M1 M\n"
    "W1 W\n"
    "L1 L\n"
    "D1 D\n"
    "T1 $\n"
    "T2 $\n";

// Runs vazud-ctl with `args` (already quoted for the shell); gives its exit status.
int run_ctl(const std::string& args, std::string* out = nullptr) {
    // stderr is discarded, so only stdout reaches the caller through popen.
    std::string cmd = std::string(TEST_BIN_DIR) + "/vazud-ctl " + args + " 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    int status = ::pclose(p);
    if (out) *out = text;
    // Gives the exit status only when the program exited normally; a signal or a shell failure
    // gives -1, which no test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private image built from a table file.
class TableImage : public ::testing::Test {
protected:
    void use_table(const std::string& text) {
        table_path_ = (dir_.path() / "variables.txt").string();
        std::ofstream(table_path_) << text;
        ::setenv("VAZUD_TABLE", table_path_.c_str(), 1);
    }
    // Each test starts with the nine-variable table. A test may call use_table again before its
    // first open to replace it.
    void SetUp() override { use_table(every_kind_table); }
    // Unsetting VAZUD_TABLE makes later tests that set no table use the built-in one.
    void TearDown() override { ::unsetenv("VAZUD_TABLE"); }

    testing_support::ScopedImage image_;
    testing_support::TempDir dir_;
    std::string table_path_;
};

// ---------------------------------------------------------------------------------------------

TEST(VazUdBuiltIn, HoldsEveryVariableOfTheRouter) {
    // Unsetting VAZUD_TABLE makes the library build its built-in table, which has 465 variables.
    testing_support::ScopedImage scoped;
    ::unsetenv("VAZUD_TABLE");
    KelVazUd img;
    EXPECT_EQ(img.size(), 465u);
    EXPECT_NE(img.describe().find("KelVazUd"), std::string::npos);

    struct Family {
        const char* pattern;
        int count;
        const char* type;
    };
    // The counts add up to 465: six single variables, 8 counters, 128 DI, 64 AI, 64 AI_VAL, three
    // relay and counter flags, 128 DO and 64 AO. %03i pads to three digits, so DI names run from
    // 000 to 127.
    const Family families[] = {
        {"IORSH_IORConnectStatus", 1, "B"}, {"IORSH_IORConnectIndikator", 1, "B"},
        {"IORSH_ErrorsIn", 1, "L"},         {"IORSH_ErrorsOut", 1, "L"},
        {"IORSH_LastContact", 1, "L"},      {"IORSH_LastData", 1, "L"},
        {"IORSH_Count_%i", 8, "W"},         {"IORSH_DI_%03i", 128, "B"},
        {"IORSH_AI_%02i", 64, "M"},         {"IORSH_AI_VAL_%02i", 64, "D"},
        {"IORSH_IORGetOutputRelay", 1, "B"}, {"IORSH_IORSetOutputRelay", 1, "B"},
        {"IORSH_IORZeroCounter", 1, "B"},   {"IORSH_DO_%03i", 128, "B"},
        {"IORSH_AO_%02i", 64, "M"},
    };
    std::size_t total = 0;
    for (const auto& f : families) {
        for (int i = 0; i < f.count; ++i) {
            char name[64];
            // The patterns are spelled out above on purpose, independent of the router's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            std::snprintf(name, sizeof name, f.pattern, i);
#pragma GCC diagnostic pop
            SCOPED_TRACE(name);
            ASSERT_TRUE(img.contains(name));
            EXPECT_EQ(img.types().at(name), Value(f.type));
            // A freshly built image reads zero everywhere.
            EXPECT_EQ(img.read(name), Value(0));
            ++total;
        }
    }
    // total equals size, so no variable exists beyond the ones these patterns produce.
    EXPECT_EQ(total, img.size());
}

// ---------------------------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    Value value;
    Value expected;          // read back after the write (kind included)
    const char* refused_by;  // "TypeError" or "ValueError": the write fails, nothing changes
};

TEST_F(TableImage, WritesConvertByTypeCodeOrAreRefused) {
    const Value seq = Value::seq({1, 2});
    // H and B keep the low byte (300 gives 44, -1 gives 255). M is signed 16-bit (40000 - 65536 =
    // -25536), W unsigned (70000 - 65536 = 4464, -1 gives 65535). L holds the full int64 range,
    // and D widens ints and bools. Reals into integer kinds, even 2.0, are TypeErrors, as are
    // bytes into numbers, numbers or decoded text into T1, None, and sequences. 65 bytes into the
    // 64-byte text is a ValueError.
    const std::vector<WriteCase> cases = {
        {"H1", 300, 44, nullptr},
        {"B1", -1, 255, nullptr},
        {"O1", true, 1, nullptr},
        {"B1", 256 + 7, 7, nullptr},
        {"M1", 40000, -25536, nullptr},
        {"M1", -32768, -32768, nullptr},
        {"W1", 70000, 4464, nullptr},
        {"W1", -1, 65535, nullptr},
        {"L1", std::int64_t{2147483648}, std::int64_t{2147483648}, nullptr},
        {"L1", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(), nullptr},
        {"D1", 3, 3.0, nullptr},
        {"D1", false, 0.0, nullptr},
        {"D1", -1.25, -1.25, nullptr},
        {"T1", Value::bytes("abc"), Value::bytes("abc"), nullptr},
        {"T1", Value::bytes(""), Value::bytes(""), nullptr},
        {"B1", 1.5, {}, "TypeError"},
        {"L1", 2.0, {}, "TypeError"},
        {"W1", Value::bytes("1"), {}, "TypeError"},
        {"D1", Value::bytes("1.0"), {}, "TypeError"},
        {"T1", 5, {}, "TypeError"},
        {"T1", 5.5, {}, "TypeError"},
        {"T1", Value("decoded text"), {}, "TypeError"},
        {"H1", Value(), {}, "TypeError"},
        {"D1", Value(), {}, "TypeError"},
        {"M1", seq, {}, "TypeError"},
        {"T1", Value::bytes(std::string(65, 'x')), {}, "ValueError"},
    };
    // Values distinct from every expected result, so a refused write that changed anything would
    // show.
    const kel::Map before = {{"B1", 99}, {"O1", 98}, {"H1", 97}, {"M1", -96}, {"W1", 95},
                             {"L1", -94}, {"D1", 9.5}, {"T1", Value::bytes("keep")}};

    // The subscript write and update are separate paths onto the views; both follow the rules.
    for (bool through_update : {false, true}) {
        KelVazUd img;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(through_update ? "update " : "write ") + c.name + " <- " + c.value.repr());
            // Resetting all variables before each case keeps each case's result independent of the
            // previous one.
            img.update(before);
            auto act = [&] {
                if (through_update)
                    img.update({{c.name, c.value}});
                else
                    img.write(c.name, c.value);
            };
            if (c.refused_by) {
                try {
                    act();
                    ADD_FAILURE() << "not refused";
                } catch (const kel::Error& e) {
                    EXPECT_STREQ(e.kind(), c.refused_by) << e.what();
                    // The message must name the variable, whichever kind of error it is.
                    EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
                }
                // same also compares kind, so a refused write cannot pass by leaving an equal
                // value of another kind.
                EXPECT_TRUE(img.read(c.name).same(*before.find(c.name)));
            } else {
                act();
                Value got = img.read(c.name);
                // same makes 3 written to D1 read back as the real 3.0, not as the integer 3.
                EXPECT_TRUE(got.same(c.expected)) << got.repr();
            }
        }
    }
}

TEST_F(TableImage, TextKeepsTheTailBehindItsZeroByte) {
    KelVazUd img;
    // Takes all 64 data bytes, past any zero byte, to show what the read hides.
    auto raw = [&] {
        const char* p = static_cast<const char*>(img.get("T1")->data());
        return std::string(p, 64);
    };
    img.write("T1", Value::bytes("abcdef"));
    img.write("T1", Value::bytes("xyz"));
    // Writing xyz over abcdef puts a zero after xyz but keeps e and f. The zero padding beyond
    // them is from the fresh image.
    EXPECT_EQ(raw(), std::string("xyz\0ef", 6) + std::string(58, '\0'));
    EXPECT_EQ(img.read("T1").as_bytes(), "xyz");

    const std::string full(64, 'q');
    img.write("T1", Value::bytes(full));
    // Reads stop at the first zero byte; with none in the field, all 64 bytes come back.
    EXPECT_EQ(img.read("T1").as_bytes(), full);  // no zero byte: all 64 bytes
    EXPECT_THROW(img.write("T1", Value::bytes(full + "r")), kel::ValueError);
    // The refused 65-byte write left the full 64 bytes as they were.
    EXPECT_EQ(raw(), full);
    img.write("T1", Value::bytes("ab"));
    EXPECT_EQ(raw(), std::string("ab\0", 3) + std::string(61, 'q'));
    EXPECT_EQ(img["T2"].describe(), "b''");  // untouched neighbour; texts are shown as objects
}

TEST_F(TableImage, UpdateStopsAtTheFirstFailure) {
    KelVazUd img;
    try {
        // B1 is written before NOT_HELD throws a KeyError whose message is the bare name, and O1
        // is never reached.
        img.update({{"B1", 1}, {"NOT_HELD", 2}, {"O1", 3}});
        ADD_FAILURE() << "update with an unknown name succeeded";
    } catch (const kel::KeyError& e) {
        EXPECT_STREQ(e.what(), "NOT_HELD");
    }
    EXPECT_EQ(img.read("B1"), Value(1));
    EXPECT_EQ(img.read("O1"), Value(0));

    // A type error stops the update the same way: H1 is written, W1 is not.
    EXPECT_THROW(img.update({{"H1", 4}, {"D1", Value::bytes("x")}, {"W1", 5}}), kel::TypeError);
    EXPECT_EQ(img.read("H1"), Value(4));
    EXPECT_EQ(img.read("W1"), Value(0));
}

TEST_F(TableImage, GetManyIsAllOrNothingAndKeepsTheOrderGiven) {
    KelVazUd img;
    img.update({{"W1", 7}, {"T1", Value::bytes("hi")}});
    const std::vector<Key> missing = {"W1", "NOT_HELD"};
    // One unheld name throws before anything is returned.
    EXPECT_THROW(img.get_many(missing), kel::KeyError);

    const std::vector<Key> names = {"T1", "W1", "T1"};
    kel::Map got = img.get_many(names);
    // A repeated name collapses into one map entry at its first place, so three names give two
    // entries with T1 first.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.entry(0).first, Key("T1"));
    EXPECT_EQ(got.entry(0).second, Value::bytes("hi"));
    EXPECT_EQ(got.entry(1).second, Value(7));
    EXPECT_EQ(img.get_many({}).size(), 0u);
}

TEST_F(TableImage, GetHandsOutViewsAndSetRebindsNames) {
    KelVazUd img;
    EXPECT_FALSE(img.get("NOT_HELD").has_value());
    auto w1 = img.get("W1");
    ASSERT_TRUE(w1.has_value());
    // The second argument is what get returns for an unheld name.
    EXPECT_EQ(img.get("NOT_HELD", w1), w1);

    img.write("W1", 1234);
    EXPECT_EQ(w1->read(), Value(1234));  // the view follows the shared bytes
    w1->write(-2);
    // -2 written through the view into the unsigned 16-bit W1 stores 65534.
    EXPECT_EQ(img.read("W1"), Value(65534));
    // The view applies the same type rules as writes by name.
    EXPECT_THROW(w1->write(0.5), kel::TypeError);

    // set rebinds B1 to W1's view, so B1 now reads W1's sixteen-bit value.
    img.set("B1", *w1);
    EXPECT_EQ(img.read("B1"), Value(65534));
    EXPECT_EQ(img.types().at("B1"), Value("B"));  // types keeps the code of the open
    // A new name given to set is appended to keys, making ten, but gets no types() entry.
    img.set("ALIAS", *img.get("D1"));
    EXPECT_TRUE(img.contains("ALIAS"));
    EXPECT_EQ(img.keys().back(), Key("ALIAS"));
    EXPECT_EQ(img.keys().size(), 10u);
    EXPECT_FALSE(img.types().contains("ALIAS"));
}

TEST_F(TableImage, KeysItemsCopyAndIterationFollowTheItemOrder) {
    KelVazUd img;
    const std::vector<Key> order = {"B1", "O1", "H1", "M1", "W1", "L1", "D1", "T1", "T2"};
    EXPECT_EQ(img.keys(), order);
    img.update({{"M1", -5}, {"D1", 0.5}});

    std::vector<Key> seen;
    // Iteration yields each name with its current value, in the order of the item array.
    for (const auto& [name, value] : img) {
        seen.push_back(name);
        EXPECT_TRUE(value.same(img.read(name)));
    }
    EXPECT_EQ(seen, order);
    auto items = img.items();
    ASSERT_EQ(items.size(), order.size());
    EXPECT_EQ(items[3].second, Value(-5));
    // copy gives a detached Map in the same order.
    kel::Map snapshot = img.copy();
    EXPECT_EQ(snapshot.keys(), order);
    EXPECT_TRUE(snapshot.at("D1").same(Value(0.5)));

    EXPECT_TRUE(img.contains("L1"));
    // Lookups are case-sensitive, and integer keys never match a variable.
    EXPECT_FALSE(img.contains("l1"));
    EXPECT_FALSE(img.contains(Key(3)));
    EXPECT_THROW(img.read("NOT_HELD"), kel::KeyError);
    EXPECT_THROW(img.write("NOT_HELD", 1), kel::KeyError);
    // A path step into the image reads the variable, or gives nothing.
    EXPECT_EQ(img.step(Value("M1")), std::optional<Value>(Value(-5)));
    EXPECT_FALSE(img.step(Value("NOT_HELD")).has_value());
}

TEST_F(TableImage, RepeatedNamesReachTheLaterItemAndLongNamesStayWhole) {
    const std::string long_name(256, 'n');
    // A occurs as the first and the third record. The 256-byte name fills the whole name field.
    use_table("A B\nZ W\nA M\n" + long_name + " L\n");
    KelVazUd img;
    // keys lists a repeated name once, at its first place.
    EXPECT_EQ(img.keys(), (std::vector<Key>{"A", "Z", long_name}));
    // types, reads and writes reach the later record, whose code is M.
    EXPECT_EQ(img.types().at("A"), Value("M"));
    img.write("A", 40000);
    // 40000 reads back as -25536 only because the write reached the signed 16-bit record and not
    // the B one.
    EXPECT_EQ(img.read("A"), Value(-25536));
    // "A" is the third record, one stride after "Z".
    EXPECT_EQ(static_cast<char*>(img.get("A")->data()) - static_cast<char*>(img.get("Z")->data()),
              static_cast<std::ptrdiff_t>(sizeof(KelVazUd::Item)));
    img.write(long_name, -3);
    EXPECT_EQ(img.read(long_name), Value(-3));
}

TEST_F(TableImage, UnknownTypeCodeFailsTheOpen) {
    use_table("GOOD B\nODD Q\n");
    try {
        KelVazUd img;
        ADD_FAILURE() << "opened an image with type Q";
    } catch (const kel::TypeError& e) {
        // An unknown code fails the whole open, and the message gives the name and the code.
        EXPECT_STREQ(e.what(), "ODD has unknown type Q");
    }
}

TEST_F(TableImage, MalformedTableGivesAnEmptyImageAndSaysWhere) {
    use_table("A B\nB\n");
    ::testing::internal::CaptureStderr();
    // The library's open fails on this table (VazUdOpen gives -1, as vazud_lib_test shows), yet
    // the accessor neither throws nor holds any item.
    KelVazUd img;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(table_path_ + ":2:"), std::string::npos) << err;
    EXPECT_EQ(img.size(), 0u);
    EXPECT_THROW(img.read("A"), kel::KeyError);
}

// ---------------------------------------------------------------------------------------------
// Other processes share the image.

TEST_F(TableImage, AnotherProcessSeesWritesAtOnce) {
    KelVazUd img;
    // vazud-ctl runs as a separate process on the same image, and its writes are read here at
    // once.
    ASSERT_EQ(run_ctl("set B1=7 D1=2.5 T1=hello M1=-2"), 0);
    EXPECT_EQ(img.read("B1"), Value(7));
    EXPECT_TRUE(img.read("D1").same(Value(2.5)));
    EXPECT_EQ(img.read("T1"), Value::bytes("hello"));
    EXPECT_EQ(img.read("M1"), Value(-2));

    img.update({{"W1", 1234}, {"L1", -5}, {"T2", Value::bytes("a b")}});
    std::string out;
    ASSERT_EQ(run_ctl("get W1 L1 T2", &out), 0);
    // get prints one name=value line per name, with text printed raw, spaces included.
    EXPECT_EQ(out, "W1=1234\nL1=-5\nT2=a b\n");
}

TEST_F(TableImage, CtlRefusesBadRequestsWithoutWritingAnything) {
    KelVazUd img;
    img.update({{"B1", 1}, {"D1", 1.0}});
    // Each request also carries a valid B1=9, so reading B1 as 1 afterwards shows that vazud-ctl
    // checks the whole request before writing anything.
    const char* refused[] = {
        "set B1=9 D1=abc",              // not a number
        "set B1=9 H1=1.5",              // real for an integer kind
        "set B1=9 NOT_HELD=1",          // unknown name
        "set B1=9 T1=" "0123456789012345678901234567890123456789012345678901234567890123X",  // 65 bytes
        "set B1=9 W1",                  // no value
        "get B1 NOT_HELD",
        "watch NOT_HELD",
    };
    for (const char* args : refused) {
        SCOPED_TRACE(args);
        // A refused request exits with 1; an unknown command exits with 2.
        EXPECT_EQ(run_ctl(args), 1);
        EXPECT_EQ(img.read("B1"), Value(1));
    }
    EXPECT_EQ(run_ctl("frobnicate"), 2);
}

TEST_F(TableImage, CtlListsEveryVariable) {
    KelVazUd img;
    // 65535 is the largest W value, and the control byte in T1 must appear escaped in the listing.
    img.update({{"W1", 65535}, {"T1", Value::bytes("x\x01")}});
    std::string out;
    ASSERT_EQ(run_ctl("list", &out), 0);
    EXPECT_NE(out.find("W1"), std::string::npos);
    EXPECT_NE(out.find(" W 65535\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" $ x\\x01\n"), std::string::npos) << out;
    // One line per variable of the nine-entry table.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9);
}

TEST_F(TableImage, CtlWatchReportsChangesUntilStopped) {
    KelVazUd img;
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child sends stdout into the pipe and replaces itself with vazud-ctl; exit code 127 marks
    // a failed exec.
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        std::string prog = std::string(TEST_BIN_DIR) + "/vazud-ctl";
        ::execl(prog.c_str(), prog.c_str(), "watch", "B1", "T1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string seen;
    // Reads until `text` has arrived (or 10 s have gone by).
    auto wait_for = [&](const std::string& text) {
        for (int i = 0; i < 1000 && seen.find(text) == std::string::npos; ++i) {
            pollfd p{pipefd[0], POLLIN, 0};
            // A timeout or an interrupted poll just tries again until the loop bound runs out.
            if (::poll(&p, 1, 10) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(pipefd[0], buf, sizeof buf);
            // End of file or a read error means the watcher is gone, so the loop stops waiting.
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return seen.find(text) != std::string::npos;
    };
    // The header line comes first and counts the names watched.
    EXPECT_TRUE(wait_for("watching 2 variables\n")) << seen;
    img.write("B1", 5);
    EXPECT_TRUE(wait_for(" B1=5\n")) << seen;
    img.write("T1", Value::bytes("on"));
    EXPECT_TRUE(wait_for(" T1=on\n")) << seen;
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(pipefd[0]);
    // vazud-ctl must end on SIGTERM with exit code 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Each change line carries a time stamp: date, time with microseconds.
    auto line = seen.substr(seen.find('\n') + 1);
    // The checks fix the time stamp as year-month-day, a space, hh:mm:ss, a point and six digits,
    // with the space before the name at index 26.
    EXPECT_EQ(line.size() > 27 && line[4] == '-' && line[10] == ' ' && line[19] == '.' && line[26] == ' ', true) << line;
}

TEST_F(TableImage, CtlRemovesTheImage) {
    { KelVazUd img; }
    EXPECT_EQ(run_ctl("remove"), 0);
    int fd = ::shm_open(image_.name().c_str(), O_RDONLY, 0);
    EXPECT_LT(fd, 0);
    if (fd >= 0) ::close(fd);
    // With the image gone, a second remove exits with 1.
    EXPECT_EQ(run_ctl("remove"), 1);
}

// ---------------------------------------------------------------------------------------------
// The write-skipping cache.

TEST_F(TableImage, CachedAccessorLeavesOutWritesOfTheValueItLastSaw) {
    KelCachedVazUd cached;
    KelVazUd other;  // stands for another program on the same image
    EXPECT_NE(cached.describe().find("KelCachedVazUd"), std::string::npos);

    cached.write("W1", 5);
    EXPECT_EQ(other.read("W1"), Value(5));
    other.write("W1", 7);
    // other changed the image behind the cache, so the cache still holds 5 and leaves this write
    // out.
    cached.write("W1", 5);  // equal to the cached 5: left out
    EXPECT_EQ(other.read("W1"), Value(7));
    EXPECT_EQ(cached.read("W1"), Value(7));  // the read records 7
    cached.write("W1", 5);
    // The read replaced the cached 5 with 7, so writing 5 now differs and goes through.
    EXPECT_EQ(other.read("W1"), Value(5));

    // Equality of values: 1 == 1.0 == true. The cache holds the value passed, not the stored one.
    cached.write("D1", 1);
    other.write("D1", 2.0);
    // 1.0 and true are both equal to the cached 1, so neither write reaches the image, which keeps
    // other's 2.0.
    cached.write("D1", 1.0);
    cached.write("D1", true);
    EXPECT_TRUE(other.read("D1").same(Value(2.0)));
    cached.write("B1", 300);  // stores 44, caches 300
    EXPECT_EQ(cached.cache().at("B1"), Value(300));
    other.write("B1", 0);
    cached.write("B1", 300);
    // The cache holds 300, so this second write of 300 is left out even though the image holds 0.
    EXPECT_EQ(other.read("B1"), Value(0));

    // A refused write records nothing.
    EXPECT_THROW(cached.write("H1", 1.5), kel::TypeError);
    EXPECT_FALSE(cached.cache().contains("H1"));
}

TEST_F(TableImage, CachedAccessorsUpdateAndGetManyBypassTheCache) {
    KelCachedVazUd cached;
    KelVazUd other;
    cached.write("M1", 5);
    // update writes through without touching the cache, which still says 5.
    cached.update({{"M1", 9}});
    EXPECT_EQ(cached.cache().at("M1"), Value(5));
    cached.write("M1", 5);  // still cached as 5: left out
    EXPECT_EQ(other.read("M1"), Value(9));

    const std::vector<Key> names = {"L1"};
    other.write("L1", 3);
    // get_many reads the image without recording anything in the cache.
    EXPECT_EQ(cached.get_many(names).at("L1"), Value(3));
    EXPECT_FALSE(cached.cache().contains("L1"));

    // Iteration and copy read through the cached subscript read, and so fill the cache.
    (void)cached.copy();
    EXPECT_EQ(cached.cache().size(), 9u);
    // The 9 entries are one per variable, and M1 now holds the image's 9.
    EXPECT_EQ(cached.cache().at("M1"), Value(9));
}

// ---------------------------------------------------------------------------------------------
// The open against a double of the library, for what the stand-in never does.

using FakeState = VazUdFakeState;

class FakeLibrary : public ::testing::Test {
protected:
    // The library stays loaded for the fixture's lifetime; its static state is reset with
    // item_size set to the accessor's Item size so the size check passes.
    FakeLibrary() : lib_(path()) {
        state_ = lib_.function<FakeState* (*)()>("vazud_fake_state")();
        *state_ = FakeState{static_cast<int>(sizeof(KelVazUd::Item)), nullptr, 0, 0, 0, 0};
    }
    static std::string path() { return std::string(TEST_LIB_DIR) + "/vazud_fake.so"; }
    // The vector must outlive the accessor, because the fake hands out its storage directly.
    void give(std::vector<KelVazUd::Item>& items) {
        state_->items = items.data();
        state_->count = static_cast<int>(items.size());
    }
    static KelVazUd::Item item(const std::string& name, char type) {
        KelVazUd::Item it{};
        // A name as long as the field is copied without a terminator.
        std::memcpy(it.name, name.data(), std::min(name.size(), sizeof it.name));
        it.type = type;
        return it;
    }

    kel::SharedLibrary lib_;  // keeps the double and its counters loaded across accessors
    FakeState* state_ = nullptr;
};

TEST_F(FakeLibrary, SizeMismatchFailsAndStillClosesOnce) {
    // 328 differs from the accessor's 336, and the message gives the accessor's size first.
    state_->item_size = 328;
    try {
        KelVazUd img(path());
        ADD_FAILURE() << "opened despite a size mismatch";
    } catch (const kel::Error& e) {
        EXPECT_STREQ(e.what(), "Item structure size mismatch (336 328)");
        EXPECT_STREQ(e.kind(), "Error");
    }
    EXPECT_EQ(state_->size_calls, 2);  // the second call fills the message
    EXPECT_EQ(state_->open_calls, 0);
    // The open is never called, yet close still runs once on this failure path.
    EXPECT_EQ(state_->close_calls, 1);
}

TEST_F(FakeLibrary, OpensOnceAndClosesOnce) {
    std::vector<KelVazUd::Item> items = {item("X", 'B'), item("Y", 'D')};
    give(items);
    {
        KelVazUd img(path());
        EXPECT_EQ(img.size(), 2u);
        img.write("Y", 4);
        double d;
        std::memcpy(&d, items[1].data, sizeof d);
        // Y has code D, so 4 is stored as a double straight into the vector's data bytes.
        EXPECT_EQ(d, 4.0);  // the view writes into the array the library handed out
        EXPECT_EQ(state_->open_calls, 1);
        EXPECT_EQ(state_->close_calls, 0);
    }
    EXPECT_EQ(state_->close_calls, 1);
}

TEST_F(FakeLibrary, NoItemsGiveAnEmptyImage) {
    KelVazUd img(path());
    // A count of 0 with a null array gives an empty image, not an error.
    EXPECT_EQ(img.size(), 0u);
    EXPECT_TRUE(img.keys().empty());
    EXPECT_THROW(img.read("X"), kel::KeyError);
}

TEST_F(FakeLibrary, BrokenItemArraysFailTheOpen) {
    struct Case {
        const char* what;
        std::vector<KelVazUd::Item> items;
        const char* kind;
        std::string message;  // empty: any message
    };
    // A zero type byte or a lower-case code is a TypeError, since codes are case-sensitive. Bytes
    // that are not valid UTF-8 in a name or a type are a ValueError.
    std::vector<Case> cases = {
        {"zero type byte", {item("OK", 'B'), item("NUL", '\0')}, "TypeError", "NUL has unknown type "},
        {"lower-case code", {item("LOWER", 'b')}, "TypeError", "LOWER has unknown type b"},
        {"name not UTF-8", {item("bad\xff", 'B')}, "ValueError", ""},
        {"type not UTF-8", {item("HIGH", '\xe9')}, "ValueError", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        *state_ = FakeState{static_cast<int>(sizeof(KelVazUd::Item)), nullptr, 0, 0, 0, 0};
        give(c.items);
        try {
            KelVazUd img(path());
            ADD_FAILURE() << "opened";
        } catch (const kel::Error& e) {
            EXPECT_STREQ(e.kind(), c.kind) << e.what();
            if (!c.message.empty()) {
                EXPECT_EQ(e.what(), c.message);
            }
        }
        // Every failed open still closes exactly once.
        EXPECT_EQ(state_->close_calls, 1);
    }

    *state_ = FakeState{static_cast<int>(sizeof(KelVazUd::Item)), nullptr, 3, 0, 0, 0};
    // A null array with a count of 3 fails the open.
    EXPECT_THROW(KelVazUd img(path()), kel::Error);  // null array with items
}

TEST_F(FakeLibrary, MissingLibraryIsTheLoadersError) {
    try {
        KelVazUd img(std::string(TEST_LIB_DIR) + "/no_such_vazud.so");
        ADD_FAILURE() << "loaded a missing file";
    } catch (const kel::Error& e) {
        // The loader's error names the missing file.
        EXPECT_NE(std::string(e.what()).find("no_such_vazud.so"), std::string::npos) << e.what();
    }
    // The fake's close is never reached, because a different library failed to load.
    EXPECT_EQ(state_->close_calls, 0);
}

}  // namespace
