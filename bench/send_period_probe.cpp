// A board for measurements: the simulated "nif" board on a loopback port that also records when
// each output packet arrives. On SIGUSR1 it prints the send periods seen since the last report
// (count, median, p99, max in ms) and starts afresh; SIGINT/SIGTERM end it.
//   send_period_probe PORT LABEL_FILE   (each report is labelled with the text in LABEL_FILE)
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/board_simulator.hpp"

namespace {
std::atomic<int> report{0};
std::atomic<bool> done{false};
extern "C" void on_usr1(int) { report.store(1); }
extern "C" void on_stop(int) { done.store(true); }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: send_period_probe PORT LABEL_FILE\n");
        return 2;
    }
    signal(SIGUSR1, on_usr1);
    signal(SIGINT, on_stop);
    signal(SIGTERM, on_stop);
    boardsim::BoardSimulator board(boardsim::Device::nif, "127.0.0.1", static_cast<std::uint16_t>(std::stoi(argv[1])));
    std::mutex lock;
    std::vector<double> gaps;
    std::chrono::steady_clock::time_point last{};
    board.on_output([&](std::span<const std::uint8_t>) {
        auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> guard(lock);
        if (last.time_since_epoch().count() != 0) gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    });
    board.start();
    std::printf("board listening on 127.0.0.1:%d\n", board.port());
    std::fflush(stdout);
    while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!report.exchange(0)) continue;
        std::vector<double> g;
        {
            std::lock_guard<std::mutex> guard(lock);
            g.swap(gaps);
        }
        std::string label;
        std::getline(std::ifstream(argv[2]), label);
        if (g.empty()) {
            std::printf("%-40s no packets\n", label.c_str());
        } else {
            std::sort(g.begin(), g.end());
            auto at = [&](double q) { return g[std::min(g.size() - 1, static_cast<std::size_t>(q * static_cast<double>(g.size())))]; };
            std::printf("%-40s send period: n=%zu median=%.3f ms p99=%.3f ms max=%.3f ms\n", label.c_str(), g.size(),
                        at(0.5), at(0.99), g.back());
        }
        std::fflush(stdout);
    }
    board.stop();
    return 0;
}
