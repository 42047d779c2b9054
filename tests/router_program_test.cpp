// The built program end to end: its command line, its log, the process image and the board link,
// against the in-process board simulator on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "boardsim/board_simulator.hpp"
#include "kellib/vazud.hpp"
#include "app/command_line.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::read_file;
using testing_support::read_lines;
using testing_support::wait_for;

namespace {

const std::string router_bin = std::string(TEST_BIN_DIR) + "/router";

// The end of every orderly run: the web service stops (its publisher first), then the program.
const std::vector<std::string> shutdown_tail{"DEBUG: joining web thread", "DEBUG: server stopped",
                                             "DEBUG: joining diff thread", "DEBUG: stopped diff thread loop",
                                             "INFO: web exit",            "INFO: exit"};

// A working directory and an installation root of its own, and a process image of its own.
class ProgramTest : public ::testing::Test {
protected:
    ProgramTest() {
        root = tmp.path() / "kel500";
        work = tmp.path() / "work";
        std::filesystem::create_directories(work);
        ::setenv("KEL500_ROOT", (root.string() + "/").c_str(), 1);
        ::setenv("ROUTER_WEB_PORT", "0", 1);  // the router's web service on a port of the system's choice
    }
    std::filesystem::path log_file() const { return root / "log" / "router.log"; }
    std::string log() const { return read_file(log_file()); }
    // The log's messages as "LEVEL: message", time stamps checked and cut off.
    std::vector<std::string> records() const {
        static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: (DEBUG|INFO|WARNING|ERROR|CRITICAL): .*)");
        std::vector<std::string> out;
        for (const auto& line : read_lines(log_file())) {
            if (std::regex_match(line, stamp))
                out.push_back(line.substr(28));
            else if (!out.empty())
                out.back() += "\n" + line;  // a line that describes a failure belongs to its record
        }
        return out;
    }
    bool logged(const std::string& record) const {
        auto r = records();
        return std::find(r.begin(), r.end(), record) != r.end();
    }
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
        args.insert(args.begin(), router_bin);
        return std::make_unique<ChildProcess>(args, work, tmp.path() / "out.txt", tmp.path() / "err.txt");
    }
    // Runs the program to its end and gives its exit status.
    int run(std::vector<std::string> args) {
        auto p = start(std::move(args));
        auto st = p->wait_exit(20s);
        return st ? *st : -1;
    }

    testing_support::TempDir tmp;
    testing_support::ScopedImage image;
    std::filesystem::path root, work;
};

// A router running against a live simulated board.
class LiveTest : public ProgramTest {
protected:
    void SetUp() override {
        board.start();
        address = "127.0.0.1:" + std::to_string(board.port());
    }
    void TearDown() override { board.stop(); }
    std::unique_ptr<ChildProcess> start_connected(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-d", "nif", "-a", address};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = start(args);
        EXPECT_TRUE(wait_for([&] { return log().find("INFO: new connection ('127.0.0.1', " +
                                                     std::to_string(board.port()) + ")") != std::string::npos; },
                             10s))
            << log();
        // The web threads run below the loop: on a busy machine the service may start listening
        // after the link is up, and a run's order is only settled once it has.
        EXPECT_TRUE(wait_for([&] { return log().find("INFO: listening on port ") != std::string::npos; }, 10s))
            << log();
        return p;
    }

    boardsim::BoardSimulator board{boardsim::Device::nif};
    std::string address;
};

}  // namespace

TEST_F(ProgramTest, HelpVersionAndWrongCommandLinesNeitherLogNorCreateFiles) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{"--help"}, 0, router::help_text, ""},
        {{"-h", "--bogus"}, 0, router::help_text, ""},
        {{"--version"}, 0, "10.0\n", ""},
        {{"--he"}, 1, "", "Usage:\n  router [options]\n"},
        {{"-a", "x", "-a", "y"}, 1, "", "Usage:\n  router [options]\n"},
        {{"--timeout"}, 1, "", "--timeout requires argument\nUsage:\n  router [options]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(run(c.args), c.status);
        EXPECT_EQ(read_file(tmp.path() / "out.txt"), c.out);
        EXPECT_EQ(read_file(tmp.path() / "err.txt"), c.err);
        EXPECT_FALSE(std::filesystem::exists(root / "log"));
    }
}

TEST_F(ProgramTest, MissingDeviceEndsTheStartWithStatusOne) {
    EXPECT_EQ(run({"-a", "127.0.0.1:9"}), 1);
    EXPECT_EQ(records(), (std::vector<std::string>{"INFO: ****************************************",
                                                   "INFO: router v10.0 starting",
                                                   "WARNING: router.ini not found anywhere",
                                                   "CRITICAL: device not specified!"}));
}

TEST_F(ProgramTest, StartupFailuresAreUnhandledWithNonZeroStatus) {
    struct Case {
        std::vector<std::string> args;
        std::string description;
    };
    const Case cases[] = {
        {{"-d", "nif", "-a", "127.0.0.1:"}, "ValueError: invalid literal for int() with base 10: ''"},
        {{"-d", "nif", "-c", "x", "-a", "127.0.0.1"}, "ValueError: invalid literal for int() with base 10: 'x'"},
        {{"-d", "xyz", "-a", "127.0.0.1:9"}, "ValueError: unknown device type xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::filesystem::remove_all(root);
        EXPECT_NE(run(c.args), 0);
        auto r = records();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back(), "CRITICAL: unhandled exception\n" + c.description);
    }
}

TEST_F(ProgramTest, UnresolvableBoardNameEndsWithStatusOne) {
    // A network namespace of its own: the resolver's question cannot leave this machine.
    if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespaces here";
    auto p = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "-n", router_bin, "-d", "nif", "-a", "nosuchboard.invalid"}, work,
        tmp.path() / "out.txt", tmp.path() / "err.txt");
    EXPECT_EQ(p->wait_exit(20s), std::optional<int>(1));
    EXPECT_EQ(records().back(), "CRITICAL: failed to resolve nosuchboard.invalid");
}

TEST_F(LiveTest, ExchangesWithTheBoardAndShutsDownInOrderAfterTimeout) {
    std::filesystem::path quit = work / "quit";
    std::ofstream(quit) << "";  // a stale quit file is removed and does not stop the router
    auto p = start_connected();
    EXPECT_FALSE(std::filesystem::exists(quit));
    EXPECT_TRUE(logged("INFO: stale quit file found, removed"));
    EXPECT_TRUE(logged("WARNING: resolver returned 3 results, using first one"));
    EXPECT_TRUE(logged("INFO: using sockaddr ('127.0.0.1', " + std::to_string(board.port()) +
                       ") with address family AF_INET"));

    // An output set in the image reaches the board, whose wired loop brings it back as an input.
    kel::KelVazUd mem;
    mem.update(kel::Map{{"IORSH_DO_005", 1}, {"IORSH_AO_02", 1234}});
    EXPECT_TRUE(wait_for([&] { return mem.read("IORSH_DI_005") == kel::Value(1); }, 5s));
    EXPECT_TRUE(wait_for([&] { return mem.read("IORSH_AI_VAL_02") == kel::Value(1234); }, 5s));
    auto out = board.last_output();
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[6], 0x20);  // output 5
    EXPECT_EQ(mem.read("IORSH_IORConnectStatus"), kel::Value(1));

    board.go_silent();
    EXPECT_EQ(p->wait_exit(10s), std::optional<int>(0));
    auto r = records();
    // The silence warnings' counts come as the loop ends, before the shutdown's records.
    auto held = std::find_if(r.begin(), r.end(),
                             [](const std::string& s) { return s.find(" ... suppressed ") != s.npos; });
    ASSERT_NE(held, r.end());
    EXPECT_EQ(*(held - 1), "INFO: exited select loop");
    r.erase(std::remove_if(held, r.end(),
                           [](const std::string& s) { return s.find(" ... suppressed ") != s.npos; }),
            r.end());
    ASSERT_GE(r.size(), 8u);
    EXPECT_TRUE(logged("ERROR: connection timed out"));
    EXPECT_EQ(r[r.size() - 8], "INFO: exited select loop");
    EXPECT_EQ(r[r.size() - 7], "INFO: errors in: 0, errors out: 0");  // the final state, after the reset
    EXPECT_EQ(std::vector<std::string>(r.end() - 6, r.end()), shutdown_tail);
    EXPECT_EQ(mem.read("IORSH_IORConnectStatus"), kel::Value(0));
    EXPECT_EQ(mem.read("IORSH_IORConnectIndikator"), kel::Value(0));
}

TEST_F(LiveTest, QuitFileAndSignalsEndTheRunInOrder) {
    struct Case {
        const char* name;
        std::function<void(ChildProcess&)> stop;
        std::string record;
    };
    const Case cases[] = {
        {"quit file", [&](ChildProcess&) { std::ofstream(work / "quit") << ""; },
         "DEBUG: quit file callback"},
        {"SIGINT", [](ChildProcess& p) { p.signal(SIGINT); }, "WARNING: Interrupted by keyboard"},
        {"SIGTERM", [](ChildProcess& p) { p.signal(SIGTERM); }, "WARNING: Terminated by signal SIGTERM"},
        {"SIGHUP", [](ChildProcess& p) { p.signal(SIGHUP); }, "WARNING: Terminated by signal SIGHUP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root);
        auto p = start_connected({"--persistent"});
        c.stop(*p);
        EXPECT_EQ(p->wait_exit(10s), std::optional<int>(0));
        EXPECT_TRUE(logged(c.record)) << log();
        auto r = records();
        ASSERT_GE(r.size(), 7u);
        EXPECT_EQ(r[r.size() - 7].rfind("INFO: errors in: ", 0), 0u);
        EXPECT_EQ(std::vector<std::string>(r.end() - 6, r.end()), shutdown_tail);
        EXPECT_FALSE(std::filesystem::exists(work / "quit"));
        kel::KelVazUd mem;
        EXPECT_EQ(mem.read("IORSH_IORConnectStatus"), kel::Value(0));
    }
}

TEST_F(LiveTest, AConsoleThatGoesAwayLeavesTheLoopAndTheFileLogRunning) {
    int console[2];
    ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
    auto p = std::make_unique<ChildProcess>(std::vector<std::string>{router_bin, "-d", "nif", "-a", address},
                                            work, tmp.path() / "out.txt", console[1]);
    ::close(console[1]);
    // The reader follows the console up to the new connection and goes away.
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.find("INFO: new connection") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{console[0], POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(console[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    ::close(console[0]);
    ASSERT_NE(seen.find("INFO: new connection"), std::string::npos) << seen;

    // A fault that logs to the console now and then: the silence warnings, then the timeout.
    board.go_silent();
    EXPECT_EQ(p->wait_exit(10s), std::optional<int>(0));
    auto r = records();
    EXPECT_TRUE(std::any_of(r.begin(), r.end(),
                            [](const std::string& s) { return s.rfind("WARNING: last_data is ", 0) == 0; }));
    EXPECT_TRUE(logged("ERROR: connection timed out"));
    EXPECT_EQ(r.back(), "INFO: exit");
    kel::KelVazUd mem;
    EXPECT_EQ(mem.read("IORSH_IORConnectStatus"), kel::Value(0));
}

namespace {

// The numbers in a record such as "errors in: 12, errors out: 0" or "... suppressed 40 similar records".
std::uint64_t number_after(const std::string& record, const std::string& word) {
    auto at = record.find(word);
    return at == std::string::npos ? 0 : std::stoull(record.substr(at + word.size()));
}

}  // namespace

TEST_F(LiveTest, FloodsOfRecordsAreHeldBackWhileEveryErrorStaysCounted) {
    auto p = start_connected({"--persistent"});
    auto count = [&](const std::string& prefix) {
        auto r = records();
        return std::count_if(r.begin(), r.end(),
                             [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    };

    // Two lost links: the silence warnings of each keep their first 10 and tell the rest in one record.
    for (int link = 1; link <= 2; ++link) {
        board.go_silent();
        ASSERT_TRUE(wait_for([&] { return count("ERROR: connection timed out") == link; }, 10s));
        ASSERT_TRUE(wait_for([&] { return count("WARNING: last_data is ... suppressed ") == link; }, 5s))
            << log();
        board.go_silent(false);
        ASSERT_TRUE(wait_for([&] { return count("INFO: new connection") == link + 1; }, 10s));
    }
    EXPECT_EQ(count("WARNING: last_data is "), 2 * 10 + 2);
    EXPECT_EQ(count("WARNING: last_contact is "), 2 * 10 + 2);

    // Junk from the board's host, 10 pieces of a packet's size a datagram: each piece is a counted
    // error and would be a record.
    auto start = std::chrono::steady_clock::now();
    int sent = 0;
    for (int i = 0; i < 300; ++i) {
        sent += board.send_junk(1, 10 * board.in_size());
        std::this_thread::sleep_for(5ms);  // the pace of a babbling sender, not a wait for the router
    }
    ASSERT_EQ(sent, 300);
    ASSERT_TRUE(
        wait_for([&] { return count("WARNING: err: header, tail or checksum ... suppressed ") > 0; }, 5s));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    p->signal(SIGTERM);
    ASSERT_EQ(p->wait_exit(10s), std::optional<int>(0));

    // Every error the state counted is a record written or counted in a summary, and the junk's
    // records stay within 10 for every second begun.
    std::uint64_t counted = 0, told = 0;
    std::int64_t written = 0;
    for (const auto& r : records()) {
        counted += number_after(r, "INFO: errors in: ");
        if (r.rfind("WARNING: err: ", 0) != 0) continue;
        if (r.find(" ... suppressed ") != std::string::npos)
            told += number_after(r, " ... suppressed ");
        else
            ++written;
    }
    EXPECT_GT(told, 0u);
    EXPECT_EQ(static_cast<std::uint64_t>(written) + told, counted);
    EXPECT_LE(count("WARNING: err: header, tail or checksum"), 11 * (static_cast<std::int64_t>(seconds) + 2));
}

TEST_F(LiveTest, RouterIniAndSettingsIniLayerAndCalibrate) {
    std::ofstream(work / "router.ini") << "; the plant's router\r\n[General]\r\nAddress = 127.0.0.1:9\r\n"
                                          "Device = nif\r\nTimeout = 1500\r\nCounters_Offset = 3\r\n";
    std::filesystem::create_directories(tmp.path() / "set" / "settings");
    std::ofstream(tmp.path() / "set" / "settings" / "settings.ini")
        << "[AnalogInput_Coefficients]\nCoefficient0 = 0.5\ncoefficient1 = 2\n"
           "[AnalogInput_Offsets]\nOffset0 = 100\nOffset1 = -5\nOffset2 = 7\n";
    board.set_analog_input(0, 1100);
    board.set_analog_input(1, 10);
    board.set_analog_input(2, 10);
    // Only the port comes from the command line; everything else from the two files.
    auto p = start({"-a", ":" + std::to_string(board.port())});
    ASSERT_TRUE(wait_for([&] { return log().find("INFO: new connection") != std::string::npos; }, 10s)) << log();
    EXPECT_TRUE(logged("DEBUG: loading config from router.ini"));
    EXPECT_TRUE(logged("WARNING: timeout 1500 read from ini file, converting from ms to s"));
    EXPECT_TRUE(logged("INFO: cfg variables are: {'addr': '127.0.0.1', 'port': " + std::to_string(board.port()) +
                       ", 'counters_offset': 3, 'device': 'nif', 'interval': 0.014, 'persistent_mode': 0, "
                       "'pretimeout': 0.05, 'settings_ini_fn': '../set/settings/settings.ini', 'timeout': 1.5, "
                       "'verify_checksum': 1}"))
        << log();
    EXPECT_TRUE(logged("DEBUG: coeffs: {0: 0.5, 1: 2.0}"));
    EXPECT_TRUE(logged("DEBUG: offsets: {0: 100, 1: -5}"));  // no coefficient for 2: its offset is not read

    kel::KelVazUd mem;
    EXPECT_TRUE(wait_for([&] { return mem.read("IORSH_AI_VAL_00") == kel::Value(500.0); }, 5s));
    EXPECT_EQ(mem.read("IORSH_AI_VAL_01"), kel::Value(30.0));
    EXPECT_EQ(mem.read("IORSH_AI_VAL_02"), kel::Value(10));
    EXPECT_EQ(board.last_output()->at(4), 3);  // the counters offset on the wire
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(10s), std::optional<int>(0));
}

TEST_F(ProgramTest, RejectedConfigurationFilesEndTheStart) {
    struct Case {
        const char* file;
        const char* text;
    };
    const Case cases[] = {
        {"router.ini", "Device = nif\n[General]\n"},                                // a key before any section
        {"router.ini", "[General]\nDevice = nif\nDevice = net\n"},                  // a key twice
        {"settings.ini", "[AnalogInput_Coefficients]\nCoefficient0 = half\n"},     // not a real number
        {"settings.ini", "[AnalogInput_Coefficients]\nCoefficient0 = 1\n[AnalogInput_Offsets]\nOffset0 = 1.5\n"},
        {"settings.ini", "[AnalogInput_Coefficients]\nCoefficient0 = 50%\n"},      // a stray percent sign
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::filesystem::remove_all(root);
        std::filesystem::remove(work / "router.ini");
        std::ofstream(work / c.file) << c.text;
        std::vector<std::string> args{"-d", "nif", "-a", "127.0.0.1:9"};
        if (std::string(c.file) == "settings.ini") args.insert(args.end(), {"--settings-ini", "settings.ini"});
        EXPECT_NE(run(args), 0);
        auto r = records();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().rfind("CRITICAL: unhandled exception\n", 0), 0u) << r.back();
        EXPECT_FALSE(std::filesystem::exists(std::string("/dev/shm") + image.name()));  // image never opened
    }
}

namespace {

// A TCP port that nothing listens on right now.
int free_tcp_port() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin6_port);
}

// One HTTP request on loopback; the whole reply as it came, empty when nobody answers.
std::string http_get(int port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

}  // namespace

TEST_F(LiveTest, WebServiceShowsForcesAndStopsTheRouter) {
    const int port = free_tcp_port();
    ::setenv("ROUTER_WEB_PORT", std::to_string(port).c_str(), 1);
    auto p = start_connected();
    ::setenv("ROUTER_WEB_PORT", "0", 1);
    ASSERT_TRUE(wait_for([&] { return http_get(port, "/router/connected").find("HTTP/1.0 200 OK") == 0; }, 10s));
    EXPECT_TRUE(logged("INFO: listening on port " + std::to_string(port)));
    EXPECT_NE(http_get(port, "/api2/router/connected").find("\r\n\r\n1\n"), std::string::npos);
    EXPECT_NE(http_get(port, "/").find("Content-Type: text/html; charset=utf-8"), std::string::npos);

    // A forced output goes to the board, whose wired loop brings it back as an input.
    kel::KelVazUd mem;
    http_get(port, "/router/override/IORSH_DO_007/1");
    EXPECT_TRUE(wait_for([&] { return mem.read("IORSH_DI_007") == kel::Value(1); }, 5s));
    EXPECT_TRUE(logged("DEBUG: setting router IORSH_DO_007 to 1"));
    http_get(port, "/router/override/IORSH_DO_007");
    EXPECT_TRUE(wait_for([&] { return mem.read("IORSH_DI_007") == kel::Value(0); }, 5s));

    http_get(port, "/router/action/quit");
    EXPECT_EQ(p->wait_exit(10s), std::optional<int>(0));
    EXPECT_TRUE(logged("DEBUG: router_quit"));
    auto r = records();
    ASSERT_GE(r.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(r.end() - 6, r.end()), shutdown_tail);
    EXPECT_EQ(http_get(port, "/router"), "");  // nobody listens any more
}

namespace {

// A fault on the link, switched on and off again, and what it implies for the router.
struct LinkFault {
    const char* name;
    std::function<void(boardsim::BoardSimulator&)> on, off;
    bool counted;     // the fault shows in errors_in
    bool link_drops;  // the fault outlasts the link timeout: the link goes down and comes back
};

std::ostream& operator<<(std::ostream& os, const LinkFault& f) { return os << f.name; }

const LinkFault link_faults[] = {
    {"loss_30_percent", [](auto& b) { b.lose_percent(30); }, [](auto& b) { b.lose_percent(0); }, true, false},
    {"corrupted_bytes", [](auto& b) { b.fault_every(boardsim::Fault::corrupt_bytes, 5); },
     [](auto& b) { b.fault_every(boardsim::Fault::corrupt_bytes, 0); }, true, false},
    {"reordered", [](auto& b) { b.fault_every(boardsim::Fault::reorder, 7); },
     [](auto& b) { b.fault_every(boardsim::Fault::reorder, 0); }, true, false},
    {"duplicated", [](auto& b) { b.fault_every(boardsim::Fault::duplicate, 7); },
     [](auto& b) { b.fault_every(boardsim::Fault::duplicate, 0); }, true, false},
    {"split", [](auto& b) { b.fault_every(boardsim::Fault::split, 7); },
     [](auto& b) { b.fault_every(boardsim::Fault::split, 0); }, true, false},
    {"joined", [](auto& b) { b.fault_every(boardsim::Fault::join, 7); },
     [](auto& b) { b.fault_every(boardsim::Fault::join, 0); }, false, false},
    {"foreign_copies", [](auto& b) { b.copy_from("127.0.0.2"); }, [](auto& b) { b.copy_from(""); }, false,
     false},
    {"brief_answers_once_a_second", [](auto& b) { b.answer_briefly(300ms); },
     [](auto& b) { b.answer_briefly(0ms); }, false, false},
    {"silence_and_return", [](auto& b) { b.go_silent(); }, [](auto& b) { b.go_silent(false); }, false, true},
    {"only_a_foreign_sender", [](auto& b) { b.answer_from("127.0.0.2"); }, [](auto& b) { b.answer_from(""); },
     false, true},
};

class LinkFaultTest : public LiveTest, public ::testing::WithParamInterface<LinkFault> {};

std::int64_t read_int(kel::KelVazUd& mem, const char* name) { return mem.read(name).to_int(); }

}  // namespace

TEST_P(LinkFaultTest, CountsLinkStateImageAndPeriodAreWhatTheFaultImplies) {
    const LinkFault& fault = GetParam();
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> arrivals;  // of the router's output packets
    board.on_output([&](std::span<const std::uint8_t>) {
        std::lock_guard<std::mutex> g(mu);
        arrivals.push_back(std::chrono::steady_clock::now());
    });
    std::shared_ptr<void> unhook(nullptr,
                                 [&](void*) { board.on_output(nullptr); });  // before the vector goes
    auto p = start_connected({"--persistent"});
    kel::KelVazUd mem;
    auto packets_in = [&] { return board.stats().packets_in; };
    auto wait_packets = [&](std::uint64_t n) {
        const auto target = packets_in() + n;
        return board.wait_until([&](const boardsim::Stats& s) { return s.packets_in >= target; }, 10s);
    };

    fault.on(board);
    if (fault.link_drops) {
        // Nothing stale stays: the link shows down, and without contact the ages read 0.
        ASSERT_TRUE(wait_for([&] { return read_int(mem, "IORSH_IORConnectStatus") == 0; }, 5s)) << log();
        EXPECT_TRUE(wait_for(
            [&] { return read_int(mem, "IORSH_LastContact") == 0 && read_int(mem, "IORSH_LastData") == 0; },
            2s));
        EXPECT_EQ(read_int(mem, "IORSH_IORConnectIndikator"), 0);
        EXPECT_TRUE(logged("ERROR: connection timed out"));
        ASSERT_TRUE(wait_packets(70));  // a second more of sending into the silence
        EXPECT_EQ(read_int(mem, "IORSH_IORConnectStatus"), 0);
    } else {
        ASSERT_TRUE(wait_packets(150));  // about two seconds of the fault
        EXPECT_EQ(read_int(mem, "IORSH_IORConnectStatus"), 1);
    }
    fault.off(board);
    ASSERT_TRUE(wait_for([&] { return read_int(mem, "IORSH_IORConnectStatus") == 1; }, 5s)) << log();
    ASSERT_TRUE(wait_packets(30));

    // Every error the board caused is counted, and none other; a reset forgets those before it.
    const auto caused = static_cast<std::int64_t>(board.stats().errors_caused);
    if (fault.counted) {
        EXPECT_GT(caused, 0);
    }
    const std::int64_t expected = fault.link_drops ? 0 : caused;
    EXPECT_TRUE(wait_for([&] { return read_int(mem, "IORSH_ErrorsIn") == expected; }, 3s))
        << "errors_in " << read_int(mem, "IORSH_ErrorsIn") << ", caused " << caused;
    EXPECT_EQ(read_int(mem, "IORSH_ErrorsOut"), 0);  // the router's packets reach the board intact
    EXPECT_EQ(logged("ERROR: connection timed out"), fault.link_drops);

    // Data flows again: an output goes round the board's wired loop into the image.
    mem.update(kel::Map{{"IORSH_DO_009", 1}});
    EXPECT_TRUE(wait_for([&] { return read_int(mem, "IORSH_DI_009") == 1; }, 5s));

    p->signal(SIGTERM);
    ASSERT_EQ(p->wait_exit(10s), std::optional<int>(0));
    EXPECT_EQ(read_int(mem, "IORSH_IORConnectStatus"), 0);

    // The loop kept its period whatever came in (a loose band: speed proper is for the benchmarks).
    unhook.reset();
    std::vector<double> gaps;
    {
        std::lock_guard<std::mutex> g(mu);
        for (std::size_t i = 1; i < arrivals.size(); ++i)
            gaps.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
    }
    ASSERT_GT(gaps.size(), 100u);
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
    const double median = gaps[gaps.size() / 2];
    EXPECT_GT(median, 10.0);
    EXPECT_LT(median, 25.0);
}

INSTANTIATE_TEST_SUITE_P(Faults, LinkFaultTest, ::testing::ValuesIn(link_faults),
                         [](const ::testing::TestParamInfo<LinkFault>& i) {
                             return std::string(i.param.name);
                         });
