// CPU cost of one router turn outside the wait, on the stand-in process image and loopback:
// an idle turn (nothing received, nothing sent) and a busy "nif" turn (one packet received,
// decoded, forced, scaled, written as 6 + 272 variables, published).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "bench_support.hpp"
#include "kellib/packet.hpp"
#include "kellib/vazud.hpp"
#include "router/router.hpp"

using namespace router;

namespace {

struct Rig {
    std::string shm = "/vazud_turn_bench_" + std::to_string(getpid());
    int board_fd = -1;
    SocketAddress board, router_addr;
    std::shared_ptr<kel::KelVazUd> mem;
    RouterState st;
    BoardLink link;
    PublishedState stru;
    kel::InPacket2 packet;
    std::uint8_t seq = 0;

    Rig() {
        setenv("VAZUD_SHM", shm.c_str(), 1);
        spdlog::set_level(spdlog::level::err);
        board_fd = bench::bind_loopback_udp(board);
        mem = std::make_shared<kel::KelVazUd>();
        st = router_init(mem, "nif", 0.014, 0.05, 1.0, 1, 1, AF_INET, board.to_value(),
                         kel::Map{{kel::Key(0), 0.5}}, kel::Map{{kel::Key(0), 10}});
        st.insize = 166;
        st.run = 1;
        link.sock = std::make_unique<UdpSocket>(AF_INET);
        link.board = board;
        set_override_helper(st, "IORSH_DI_003", 1);
        router_tick(st, 1000.0, link, WaitResult{.writable = true});  // first send: the board learns the port
        std::vector<std::uint8_t> buf(200);
        router_addr.length = sizeof router_addr.storage;
        recvfrom(board_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&router_addr.storage),
                 &router_addr.length);
    }
    ~Rig() {
        close(board_fd);
        shm_unlink(shm.c_str());
    }
    void board_sends() {
        packet.fill_default();
        packet.set_sequence(seq++);
        packet.set_analog(0, static_cast<std::int16_t>(seq));
        packet.fill_checksum();
        sendto(board_fd, packet.bytes().data(), packet.size(), 0, router_addr.get(), router_addr.length);
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

// Connected, with int_mem full from the last packet, as between two packets of a live board.
void BM_IdleTurn(benchmark::State& s) {
    Rig& r = rig();
    double t = 1000.01;
    r.board_sends();
    router_tick(r.st, t, r.link, WaitResult{.readable = true});
    for (auto _ : s) {
        router_tick(r.st, t += 1e-6, r.link, WaitResult{});
        r.stru.publish_router(std::make_shared<const RouterState>(r.st));
    }
}
BENCHMARK(BM_IdleTurn);

// Includes the board's sendto, measured alone below.
void BM_BusyTurnNif(benchmark::State& s) {
    Rig& r = rig();
    double t = 1000.01;
    for (auto _ : s) {
        r.board_sends();
        router_tick(r.st, t += 1e-6, r.link, WaitResult{.readable = true});
        r.stru.publish_router(std::make_shared<const RouterState>(r.st));
    }
    if (r.st.connected != 1) s.SkipWithError("no packet arrived");
}
BENCHMARK(BM_BusyTurnNif);

void BM_BoardSendAndDrain(benchmark::State& s) {
    Rig& r = rig();
    std::vector<std::uint8_t> buf(2000);
    for (auto _ : s) {
        r.board_sends();
        benchmark::DoNotOptimize(recv(r.link.sock->fd(), buf.data(), buf.size(), 0));
    }
}
BENCHMARK(BM_BoardSendAndDrain);

}  // namespace

BENCHMARK_MAIN();
