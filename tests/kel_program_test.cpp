/*
 * Runs the built kel program as a child process in a temporary directory and checks its output,
 * error text and exit status for each command. The commands cover help texts, reading and
 * rewriting ini files, merging record files by time, and turning a signal list into channel names.
 * A file fault must end with status 1 and one error line naming the file. A wrong command line
 * must end with status 2 and nothing on standard output.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

// What one run of kel left behind: its exit status (-1 if it did not exit within 30 seconds) and
// everything it wrote to standard output and standard error.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class KelProgram : public ::testing::Test {
protected:
    testing_support::TempDir dir;

    void write(const char* name, const std::string& bytes) const {
        std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    }
    // Puts the program path in front of args as its first word and runs it with the temporary
    // directory as its working directory, so the relative file names the tests pass resolve there.
    // Both streams go to files that are read once the child has exited.
    Outcome kel(std::vector<std::string> args) const {
        args.insert(args.begin(), std::string(TEST_BIN_DIR) + "/kel");
        auto out = dir.path() / "stdout", err = dir.path() / "stderr";
        testing_support::ChildProcess p(args, dir.path(), out, err);
        auto status = p.wait_exit(std::chrono::seconds(30));
        EXPECT_TRUE(status.has_value());
        return {status.value_or(-1), testing_support::read_file(out), testing_support::read_file(err)};
    }
};

// base.ini in code page 1250 ("Váha" holds an a with acute, 0xE1).
const std::string base_ini =
    "[BinaryInput_Signals]\nStop = -7\nSpare = x\n"
    "[BinaryOutput_Signals]\nO_AGG1intoBin3 = 12\nO_AGG1intoBin5 = 14\nO_WTR1intoBin1 = 20\n"
    "[AnalogInput_Signals]\nV\xe1ha = 5\n";

// Holds a comment line, a DEFAULT section, a value continued on an indented line, a %(...)s
// reference with a doubled percent sign, and a section with no keys, so that the raw and --plain
// readings differ.
const std::string settings_ini =
    "; comment\n[DEFAULT]\nBase = 5\n\n[General]\nAddress = 127.0.0.1:2000\nMulti = one\n  two\n"
    "Pct = %(base)s%%\n[Empty]\n";

}  // namespace

// Help for a subcommand, even ini get --help, prints its group's usage to standard output, exits 0
// and writes nothing to standard error.
TEST_F(KelProgram, Help) {
    struct Case { std::vector<std::string> args; const char* shows; };
    const Case cases[] = {
        {{"--help"}, "usage: kel COMMAND"},
        {{"ini", "--help"}, "usage: kel ini dump FILE"},
        {{"ini", "get", "--help"}, "usage: kel ini dump FILE"},
        {{"records", "--help"}, "usage: kel records cat FILE..."},
        {{"signals", "--help"}, "usage: kel signals FILE"},
    };
    for (const auto& c : cases) {
        Outcome r = kel(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(KelProgram, IniDumpGetAndSet) {
    write("s.ini", settings_ini);
    Outcome dump = kel({"ini", "dump", "s.ini"});
    EXPECT_EQ(dump.status, 0);
    EXPECT_EQ(dump.out,
              "{\"DEFAULT\": {\"Base\": \"5\"}, \"General\": {\"Address\": \"127.0.0.1:2000\", \"Multi\": \"one\\ntwo\", "
              "\"Pct\": \"%(base)s%%\"}, \"Empty\": {}}\n");
    // With --plain the keys are lowercased and Pct is expanded: %(base)s takes 5 from DEFAULT and
    // %% becomes %, giving "5%". DEFAULT's keys are still not copied into the other sections of
    // the dump.
    EXPECT_EQ(kel({"ini", "dump", "s.ini", "--plain"}).out,
              "{\"DEFAULT\": {\"base\": \"5\"}, \"General\": {\"address\": \"127.0.0.1:2000\", \"multi\": \"one\\ntwo\", "
              "\"pct\": \"5%\"}, \"Empty\": {}}\n");
    EXPECT_EQ(kel({"ini", "get", "s.ini", "General", "Base"}).out, "5\n");  // DEFAULT applies
    EXPECT_EQ(kel({"ini", "get", "s.ini", "General", "pct", "--plain"}).out, "5%\n");

    Outcome set = kel({"ini", "set", "s.ini", "General", "Timeout", "2500"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(kel({"ini", "set", "s.ini", "Nov\xc3\xa1", "K", "\xc5\xbelu\xc5\xa5"}).status, 0);
    // The rewrite drops the comment, writes key=value without spaces and indents the continued
    // line with a tab. It ends each section with a blank line, appends Timeout to General and the
    // new section at the end, and stores the UTF-8 arguments as one byte per character.
    EXPECT_EQ(testing_support::read_file(dir.path() / "s.ini"),
              "[DEFAULT]\nBase=5\n\n[General]\nAddress=127.0.0.1:2000\nMulti=one\n\ttwo\nPct=%(base)s%%\nTimeout=2500\n\n"
              "[Empty]\n\n[Nov\xe1]\nK=\x9elu\x9d\n\n");
    EXPECT_FALSE(fs::exists(dir.path() / "s.ini_"));
}

TEST_F(KelProgram, RecordsCatMergesFormsAndWindows) {
    write("a.jsons", "{\"t\": 1, \"s\": \"\\u00e9\"}\r\n\n{\"t\": 3, \"x\": NaN}\n");
    write("b.msgpack", std::string("\x82\xa1t\x02\xa1s\xa2\xc3\xa9" "\x81\xa1t\x04", 13));
    // The output is ordered by t across both files (1 from a.jsons, 2 from b.msgpack, then 3, then
    // 4), not one file after the other. The CRLF ending and the blank line in a.jsons are skipped,
    // and NaN is written back as NaN.
    Outcome all = kel({"records", "cat", "a.jsons", "b.msgpack"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out,
              "{\"t\": 1, \"s\": \"\\u00e9\"}\n{\"t\": 2, \"s\": \"\\u00e9\"}\n{\"t\": 3, \"x\": NaN}\n{\"t\": 4}\n");
    // Both option forms are accepted, --since 2 and --till=3.5. The record with t=2 is kept, so
    // the lower bound is inclusive, t=4 falls outside, and --progress writes its percentage to
    // standard error.
    Outcome window = kel({"records", "cat", "a.jsons", "b.msgpack", "--since", "2", "--till=3.5", "--progress"});
    EXPECT_EQ(window.status, 0) << window.err;
    EXPECT_EQ(window.out, "{\"t\": 2, \"s\": \"\\u00e9\"}\n{\"t\": 3, \"x\": NaN}\n");
    EXPECT_NE(window.err.find("100%"), std::string::npos) << window.err;
}

TEST_F(KelProgram, Signals) {
    write("base.ini", base_ini);
    Outcome r = kel({"signals", "base.ini"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"base_to_ior\": {\"Stop\": \"IORSH_DI_007\", \"O_AGG1intoBin3\": \"IORSH_DO_012\", "
              "\"O_AGG1intoBin5\": \"IORSH_DO_014\", \"O_WTR1intoBin1\": \"IORSH_DO_020\", "
              "\"V\\u00e1ha_val\": \"IORSH_AI_05_VAL\", \"V\\u00e1ha\": \"IORSH_AI_05\"}, "
              "\"ior_to_base\": {\"IORSH_DI_007\": \"Stop\", \"IORSH_DO_012\": \"O_AGG1intoBin3\", "
              "\"IORSH_DO_014\": \"O_AGG1intoBin5\", \"IORSH_DO_020\": \"O_WTR1intoBin1\", "
              "\"IORSH_AI_05_VAL\": \"V\\u00e1ha_val\", \"IORSH_AI_05\": \"V\\u00e1ha\"}, "
              "\"silo_to_bin\": [[\"Aggregate\", 1, 5], [\"Water\", 1, 1]]}\n");
}

TEST_F(KelProgram, RejectedFilesGiveOneLineNamingTheFile) {
    write("s.ini", settings_ini);
    write("broken.ini", "[A]\nk = 1\n[A]\n");
    write("bad.jsons", "{\"t\": 1}\n{\"t\": \n");
    write("nosection.ini", "[BinaryInput_Signals]\nStop = 1\n");
    write("badchannel.ini", "[BinaryOutput_Signals]\nStop = 1.5\n");
    struct Case { std::vector<std::string> args; std::string err_start; std::string err_has; };
    // The missing s.jsons.xz comes first, so that run stops on it before bad.jsons is read.
    const Case cases[] = {
        {{"ini", "get", "s.ini", "General", "Nope"}, "kel: s.ini: ", "Nope"},
        {{"ini", "get", "s.ini", "Missing", "Base"}, "kel: s.ini: ", "Missing"},
        {{"ini", "dump", "broken.ini"}, "kel: broken.ini, line 3: ", "already exists"},
        {{"ini", "dump", "absent.ini"}, "kel: absent.ini: ", "No such file"},
        {{"records", "cat", "s.jsons.xz", "bad.jsons"}, "kel: s.jsons.xz: ", "No such file"},
        {{"records", "cat", "bad.jsons"}, "kel: bad.jsons, line 2: ", "not valid JSON"},
        {{"signals", "nosection.ini"}, "kel: nosection.ini: ", "BinaryOutput_Signals"},
        {{"signals", "badchannel.ini"}, "kel: badchannel.ini: ", "1.5"},
    };
    for (const auto& c : cases) {
        Outcome r = kel(c.args);
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    }
    EXPECT_EQ(kel({"records", "cat", "bad.jsons"}).out, "{\"t\": 1}\n");  // the records before the fault
}

TEST_F(KelProgram, WrongCommandLinesExitWithTwo) {
    write("a.jsons", "{\"t\": 1}\n");
    // Several of these name files that were never written, such as a.ini and a.csv, so status 2
    // rather than 1 shows that the command line is checked before any file is opened. --progress
    // with no window is refused here too.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"ini"},
        {"ini", "dump"},
        {"ini", "get", "a.ini", "S"},
        {"ini", "frobnicate", "a.ini"},
        {"ini", "dump", "a.ini", "--bogus"},
        {"records", "cat"},
        {"records", "cat", "a.jsons", "--since", "soon"},
        {"records", "cat", "a.jsons", "--till"},
        {"records", "cat", "a.jsons", "--progress"},
        {"records", "cat", "a.csv"},
        {"signals"},
    };
    for (const auto& args : cases) {
        Outcome r = kel(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]) << " " << r.err;
        EXPECT_EQ(r.err.rfind("kel: ", 0), 0u);
        EXPECT_EQ(r.out, "");
    }
}
