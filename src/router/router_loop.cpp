// The timed exchange with the board.
#include <cmath>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "kellib/log.hpp"
#include "kellib/packet.hpp"
#include "router/codec.hpp"
#include "router/router.hpp"
#include "router/signal_names.hpp"

namespace router {
namespace {

constexpr std::size_t max_datagram = 1000000;
constexpr double max_wait = 0.001;

std::int64_t age_ms(double t, const std::optional<double>& since, double& d) {
    d = since ? t - *since : 0.0;
    return static_cast<std::int64_t>(d * 1000.0);  // cut toward zero
}

void send(RouterState& st, double t, BoardLink& link) {
    static const kel::Key relay_set = kel::Key("IORSH_IORSetOutputRelay");
    kel::Map values = st.mem->get_many(get_list());
    st.set_output_relay_last_sent = values.at(relay_set);
    auto bytes = router_generate_packet(st, values);
    link.sock->send_to(std::span<const std::uint8_t>(bytes), link.board);
    st.last_sent_t = t;
    st.seq = (st.seq + 1) % 256;
}

// The monotonic clock in nanoseconds, cheap to read. The loop measures the time a turn spends
// outside the wait with it: a turn that is not preempted spends all of that on the CPU.
std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void router_tick(RouterState& st, double t, BoardLink& link, const WaitResult& w) {
    double d = 0.0;
    st.last_contact = age_ms(t, st.last_recv_t, d);
    if (d > st.pretimeout) kel::log::warn("last_contact is {} ms", *st.last_contact);
    st.last_data = age_ms(t, st.last_data_t, d);
    if (d > st.pretimeout) kel::log::warn("last_data is {} ms", *st.last_data);
    const double data_age = d;

    if (w.readable && link.sock && link.sock->is_open())
        if (auto got = safe_recvfrom(*link.sock, max_datagram)) router_receive(st, t, *got, link.board);
    if (w.writable && link.sock && link.sock->is_open()) send(st, t, link);
    if (w.exceptional && link.sock) {
        link.sock->close();
        kel::log::error("socket error");
    }

    if (data_age > st.timeout) {
        if (st.connected == 1) {
            kel::log::error("connection timed out");
            router_log_stats(st);
            router_reset(st);
            if (st.persistent_mode == 0) st.run = 0;
        }
        st.connected = 0;
    }

    st.indicator = (st.connected == 1 && t - std::floor(t) < 0.5) ? 1 : 0;
    router_handle_input_overrides(st);
    router_analog_recalc(st);
    router_write_to_mem(st, *st.mem);
}

void router_turn(RouterState& st, BoardLink& link, LoopEnv& env, double& prev_t) {
    if (env.interrupt && env.interrupt->load(std::memory_order_relaxed)) throw Interrupted{env.interrupt->load()};
    std::int64_t cpu = env.observer ? monotonic_ns() : 0;
    router_process_msgs(st, env.msgs);
    // A socket closed after an exceptional condition is replaced, so the link recovers instead of
    // the loop spinning without a socket to wait on.
    if (!link.sock || !link.sock->is_open()) {
        link.sock = std::make_unique<UdpSocket>(static_cast<int>(st.af));
        kel::log::warn("socket reopened");
    }
    bool want_write = prev_t - st.last_sent_t >= st.interval;
    if (env.observer) cpu = monotonic_ns() - cpu;
    WaitResult w = link.sock->wait(want_write, max_wait);
    if (env.observer) cpu -= monotonic_ns();
    double t = env.clock.now();
    router_tick(st, t, link, w);
    env.stru.offer_router(std::make_shared<const RouterState>(st));
    if (env.observer) env.observer->turn(t, w, cpu + monotonic_ns());
    prev_t = t;
}

RouterState router_run(RouterState st, LoopEnv& env) {
    kel::log::debug("router_run");
#ifdef __linux__
    // The default 50 us timer slack would stretch every 1 ms wait; the loop wants its turns on time.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
#endif
    BoardLink link;
    link.board = SocketAddress::from_value(static_cast<int>(st.af), st.sockaddr);
    link.sock = std::make_unique<UdpSocket>(static_cast<int>(st.af));
    st.insize = static_cast<std::int64_t>(st.packet_in->size());
    st.connected = 0;
    double prev_t = env.clock.now();
    st.run = 1;
    while (*st.run == 1) router_turn(st, link, env, prev_t);
    kel::log::info("exited select loop");
    link.sock->close();
    return st;
}

}  // namespace router
