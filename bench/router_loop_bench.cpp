// Runs the real router loop on loopback against a simulated board and prints its figures: turns
// per second, CPU time per turn, CPU use, the send period and the packet-to-image latency beside
// the raw loopback one-way time. Uses its own process image (VAZUD_SHM) and only 127.0.0.1.
//
//   router_loop_bench [seconds per phase, default 10]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "boardsim/board_simulator.hpp"
#include <spdlog/spdlog.h>

#include "kellib/packet.hpp"
#include "kellib/vazud.hpp"
#include "router/router.hpp"

using namespace router;

namespace {

double mono() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Keeps a thread on one core. The measuring thread spins; left free, the scheduler would wake the
// thread under test on the spinner's core and let it wait out the spinner's time slice, which a
// board on its own machine never causes.
void pin_to_core(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core % static_cast<int>(std::thread::hardware_concurrency()), &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Records every turn; ends the loop after `seconds` by raising the interrupt flag.
struct Recorder : TurnObserver {
    double end_at = 0;
    std::atomic<int>* stop = nullptr;
    std::vector<double> busy_ns, idle_ns, sends;
    std::size_t turns = 0;
    void turn(double t, const WaitResult& w, std::int64_t cpu_ns) override {
        ++turns;
        if (w.readable) busy_ns.push_back(static_cast<double>(cpu_ns));
        else if (!w.writable) idle_ns.push_back(static_cast<double>(cpu_ns));
        if (w.writable) sends.push_back(t);
        if (t >= end_at) stop->store(1);
    }
};

struct Phase {
    Recorder rec;
    double wall = 0, cpu = 0;
};

Phase run_phase(const std::string& device, int port, double seconds, bool observe) {
    auto mem = std::make_shared<kel::KelVazUd>();
    RouterState st = router_init(mem, device, 0.014, 0.05, 1.0, 1, 1, AF_INET, kel::Value::seq({"127.0.0.1", port}),
                                 kel::Map{}, kel::Map{});
    MonotonicClock clock;
    MessageQueue msgs;
    PublishedState stru;
    std::atomic<int> stop{0};
    Phase ph;
    ph.rec.stop = &stop;
    ph.rec.end_at = mono() + seconds;
    LoopEnv env{clock, msgs, stru, &stop, observe ? &ph.rec : nullptr};
    std::thread timer;
    if (!observe)
        timer = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            stop.store(1);
        });
    double w0 = mono(), c0 = thread_cpu();
    try {
        router_run(std::move(st), env);
    } catch (const Interrupted&) {
    }
    ph.wall = mono() - w0;
    ph.cpu = thread_cpu() - c0;
    if (timer.joinable()) timer.join();
    return ph;
}

void report(const char* name, const Phase& plain, const Phase& ph) {
    std::printf("%s:\n", name);
    std::printf("  loop CPU use            %8.2f %% of one core (%.0f s, nothing measured inside)\n",
                100.0 * plain.cpu / plain.wall, plain.wall);
    std::printf("  turns per second        %8.0f\n", static_cast<double>(ph.rec.turns) / ph.wall);
    if (!ph.rec.busy_ns.empty())
        std::printf("  busy turn outside the wait (receive, decode, force, scale, write, publish): median %.2f us, p99 %.2f us (%zu turns)\n",
                    percentile(ph.rec.busy_ns, 0.5) / 1e3, percentile(ph.rec.busy_ns, 0.99) / 1e3, ph.rec.busy_ns.size());
    std::printf("  idle turn outside the wait (nothing received or sent): median %.2f us, p99 %.2f us\n",
                percentile(ph.rec.idle_ns, 0.5) / 1e3, percentile(ph.rec.idle_ns, 0.99) / 1e3);
    std::vector<double> periods;
    for (std::size_t i = 1; i < ph.rec.sends.size(); ++i) periods.push_back((ph.rec.sends[i] - ph.rec.sends[i - 1]) * 1e3);
    std::printf("  send period             median %.3f ms, p99 %.3f ms (interval 14 ms, wait at most 1 ms)\n",
                percentile(periods, 0.5), percentile(periods, 0.99));
}

// The raw one-way time of a datagram over loopback, for comparison: from the send until a thread
// that sleeps in a receive has the bytes, as the router's loop sleeps in its wait.
std::vector<double> loopback_one_way(int samples) {
    int a = socket(AF_INET, SOCK_DGRAM, 0);
    SocketAddress addr;
    int b = bench::bind_loopback_udp(addr);
    std::vector<double> out;
    std::atomic<double> received{0};
    pin_to_core(1);
    std::thread receiver([&] {
        pin_to_core(0);
        std::vector<std::uint8_t> buf(200);
        for (int i = 0; i < samples; ++i) {
            recv(b, buf.data(), buf.size(), 0);
            received.store(mono());
        }
    });
    std::vector<std::uint8_t> payload(166);
    for (int i = 0; i < samples; ++i) {
        received.store(0);
        double t0 = mono();
        sendto(a, payload.data(), payload.size(), 0, addr.get(), addr.length);
        while (received.load() == 0 && mono() - t0 < 0.5) {
        }
        out.push_back((received.load() - t0) * 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    receiver.join();
    close(a);
    close(b);
    return out;
}

// Board sends a packet with a new analog value; how long until the image shows it.
std::vector<double> packet_to_image(int samples) {
    SocketAddress board;
    int fd = bench::bind_loopback_udp(board);
    int port = bench::port_of(board);

    std::atomic<int> stop{0};
    pin_to_core(1);
    std::thread loop([&] {
        pin_to_core(0);
        auto mem = std::make_shared<kel::KelVazUd>();
        RouterState st = router_init(mem, "nif", 0.014, 0.05, 1.0, 1, 1, AF_INET, kel::Value::seq({"127.0.0.1", port}),
                                     kel::Map{}, kel::Map{});
        MonotonicClock clock;
        MessageQueue msgs;
        PublishedState stru;
        LoopEnv env{clock, msgs, stru, &stop, nullptr};
        try {
            router_run(std::move(st), env);
        } catch (const Interrupted&) {
        }
    });
    // The router's first packet tells the board where to answer.
    sockaddr_storage router_addr{};
    socklen_t rlen = sizeof router_addr;
    std::vector<std::uint8_t> buf(2000);
    recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&router_addr), &rlen);

    kel::KelVazUd image;
    auto view = *image.get("IORSH_AI_00");
    std::vector<double> out;
    kel::InPacket2 p;
    for (int i = 0; i < samples; ++i) {
        auto value = static_cast<std::int16_t>(1000 + i);
        p.fill_default();
        p.set_sequence(static_cast<std::uint8_t>(i));
        p.set_analog(0, value);
        p.fill_checksum();
        double t0 = mono();
        sendto(fd, p.bytes().data(), p.size(), 0, reinterpret_cast<sockaddr*>(&router_addr), rlen);
        while (view.read() != kel::Value(value) && mono() - t0 < 0.5) {
        }
        out.push_back((mono() - t0) * 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    stop.store(1);
    loop.join();
    close(fd);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::string shm = "/vazud_bench_" + std::to_string(getpid());
    setenv("VAZUD_SHM", shm.c_str(), 1);
    spdlog::set_level(spdlog::level::err);  // the loop's warnings would only measure the console

    {
        boardsim::BoardSimulator silent(boardsim::Device::nif);
        silent.go_silent();
        silent.start();
        Phase plain = run_phase("nif", silent.port(), seconds, false);
        report("silent board (nif)", plain, run_phase("nif", silent.port(), seconds, true));
        silent.stop();
    }
    {
        boardsim::BoardSimulator live(boardsim::Device::nif);
        live.set_analog_mode(boardsim::AnalogMode::wave);
        live.start();
        Phase plain = run_phase("nif", live.port(), seconds, false);
        report("live board (nif)", plain, run_phase("nif", live.port(), seconds, true));
        live.stop();
    }
    auto raw = loopback_one_way(2000);
    auto lat = packet_to_image(1000);
    double raw_med = percentile(raw, 0.5), lat_med = percentile(lat, 0.5);
    std::printf("packet to image (board sends, value readable in shared memory): median %.1f us, p99 %.1f us\n",
                lat_med, percentile(lat, 0.99));
    std::printf("raw loopback UDP one-way:                                       median %.1f us, p99 %.1f us\n",
                raw_med, percentile(raw, 0.99));
    std::printf("ratio of medians: %.2f\n", lat_med / raw_med);
    shm_unlink(shm.c_str());
    return 0;
}
