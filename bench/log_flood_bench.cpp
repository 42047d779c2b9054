// Runs the router program against the simulated board on loopback and counts what its log gains
// under faults that repeat: lost links, a board that answers only briefly once a second, and junk
// datagrams from the board's host. Uses its own process image, installation root and 127.0.0.1 only.
//
//   log_flood_bench [router program, default: the one built beside this] [seconds of junk, default 5]
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/board_simulator.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Reads the whole file into a string. A file that does not exist yet gives an empty string, so
// before the router has created its log every count below is zero.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Counts occurrences that do not overlap, resuming after each match. For example, "aa" in "aaaa"
// counts 2.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Polls `cond` every 5 ms and returns true as soon as it holds. It returns false only once the
// deadline has passed with `cond` still false.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A snapshot of the log's newline count and size and the console file's size. The report lambda
// prints the difference between two snapshots.
struct Figures {
    std::size_t lines, log_bytes, console_bytes;
};

}  // namespace

int main(int argc, char** argv) {
    fs::path self = fs::canonical("/proc/self/exe");
    // With no argument, the router program is taken from beside this executable, and its libraries
    // from `../lib` next to it. fs::canonical throws if that folder does not exist.
    std::string router = fs::absolute(argc > 1 ? fs::path(argv[1]) : self.parent_path() / "router").string();
    double junk_seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    fs::path lib_dir = fs::canonical(fs::path(router).parent_path() / ".." / "lib");

    fs::path tmp = fs::temp_directory_path() / ("log_flood_bench_" + std::to_string(getpid()));
    fs::create_directories(tmp / "work");
    std::string shm = "/vazud_flood_bench_" + std::to_string(getpid());
    // The child sets KEL500_ROOT to `tmp/kel500/`, so this is the router log the bench reads. The
    // console file collects the child's stderr.
    fs::path log_file = tmp / "kel500" / "log" / "router.log", console_file = tmp / "console.txt";

    boardsim::BoardSimulator board(boardsim::Device::nif);
    board.start();
    std::string address = "127.0.0.1:" + std::to_string(board.port());

    pid_t pid = fork();
    // In the child, the environment gives the router a private image name and installation root.
    // Failing chdir or redirection exits with 126, and a failed execl exits with 127.
    if (pid == 0) {
        setenv("LD_LIBRARY_PATH", lib_dir.c_str(), 1);
        setenv("VAZUD_SHM", shm.c_str(), 1);
        setenv("KEL500_ROOT", ((tmp / "kel500").string() + "/").c_str(), 1);
        if (chdir((tmp / "work").c_str()) != 0) _exit(126);
        if (!freopen(console_file.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(126);
        execl(router.c_str(), router.c_str(), "-d", "nif", "-a", address.c_str(), "--persistent", nullptr);
        _exit(127);
    }
    // Re-reads the whole log on every call, so each wait re-scans a growing file.
    auto log = [&] { return read_file(log_file); };
    auto now = [&] {
        std::string text = log();
        return Figures{count_of(text, "\n"), text.size(),
                       static_cast<std::size_t>(fs::exists(console_file) ? fs::file_size(console_file) : 0)};
    };
    // Prints each growth divided by `per`, giving a per-link or per-second figure.
    auto report = [](const char* what, const Figures& a, const Figures& b, double per) {
        std::printf("%-44s %9.0f lines  %10.0f bytes of log  %10.0f bytes of console\n", what,
                    static_cast<double>(b.lines - a.lines) / per,
                    static_cast<double>(b.log_bytes - a.log_bytes) / per,
                    static_cast<double>(b.console_bytes - a.console_bytes) / per);
    };
    int status = 1;
    // The do/while(false) lets `break` skip to the cleanup below with `status` still 1.
    do {
        // Exactly one connection must be logged before any fault is injected. This also requires
        // that the log starts empty.
        if (!wait_for([&] { return count_of(log(), "INFO: new connection") == 1; }, 20s)) {
            std::fprintf(stderr, "the router did not connect:\n%s%s\n", log().c_str(),
                         read_file(console_file).c_str());
            break;
        }
        // Lost links: silence until the timeout, then the board answers again.
        const int links = 3;
        Figures a = now();
        // For link k, the bench waits for the k-th timeout and then for the (k+1)-th connection.
        // The wait results are ignored, so a condition that never holds only costs up to 10 s.
        for (int k = 1; k <= links; ++k) {
            board.go_silent();
            wait_for(
                [&] { return count_of(log(), "ERROR: connection timed out") == static_cast<std::size_t>(k); },
                10s);
            board.go_silent(false);
            wait_for(
                [&] { return count_of(log(), "INFO: new connection") == static_cast<std::size_t>(k + 1); },
                10s);
        }
        std::this_thread::sleep_for(1200ms);  // the last burst's summary, where there is one
        report("per lost link:", a, now(), links);

        // A board that answers for 50 ms once a second, for 10 s.
        a = now();
        // Ten cycles of 50 ms answering and 950 ms silent. The board is left answering afterwards,
        // and the 1.2 s pause lets any summary line reach the log.
        for (int s = 0; s < 10; ++s) {
            board.go_silent(false);
            std::this_thread::sleep_for(50ms);
            board.go_silent(true);
            std::this_thread::sleep_for(950ms);
        }
        board.go_silent(false);
        std::this_thread::sleep_for(1200ms);
        report("per 10 s of a board answering 50 ms a second:", a, now(), 1);

        // Junk: 1,000 datagrams a second of 100 pieces of an input packet's size.
        a = now();
        auto start = std::chrono::steady_clock::now();
        int sent = 0;
        // Each pass sends one datagram a hundred input packets long and then sleeps 1 ms. The real
        // rate is below 1,000 a second, so `secs` is measured rather than assumed.
        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(junk_seconds)) {
            sent += board.send_junk(1, 100 * board.in_size());
            std::this_thread::sleep_for(1ms);
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::this_thread::sleep_for(1200ms);
        std::printf("junk: %d datagrams of %zu bytes in %.1f s\n", sent, 100 * board.in_size(), secs);
        report("per second of junk:", a, now(), secs);
        status = 0;
    } while (false);

    // Both the success and the failure path end here: the router is stopped and reaped before the
    // board stops.
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    board.stop();
    std::string text = log();
    // Only the last line starting with "errors in: " is printed, up to and including its newline.
    auto last = text.rfind("errors in: ");
    if (last != std::string::npos)
        std::printf("router's last statistics: %s",
                    text.substr(last, text.find('\n', last) - last + 1).c_str());
    // Removes the private folder and unlinks the image name the router used.
    fs::remove_all(tmp);
    shm_unlink(shm.c_str());
    return status;
}
