#pragma once
// The router loop: in every turn it takes the pending command messages, waits at most 1 ms for its
// socket, receives the board's input packets, sends an output packet whenever the send interval
// has passed, supervises the link, applies overrides, scales the analog inputs, writes its status
// and the inputs into the process image, and publishes its state.
#include <atomic>
#include <memory>
#include <string>

#include "router/clock.hpp"
#include "router/messages.hpp"
#include "router/published_state.hpp"
#include "router/router_state.hpp"
#include "router/udp_socket.hpp"

namespace router {

// Builds the first state. Refuses a device kind other than "net", "nut" and "nif". The small boards
// never carry a usable checksum; "nif" verifies it unless `verify_checksum` is 0 (--nochecksum).
RouterState router_init(std::shared_ptr<kel::ProcessImage> mem, const std::string& device, double interval,
                        double pretimeout, double timeout, std::int64_t persistent_mode,
                        std::int64_t counters_offset, std::int64_t af, kel::Value sockaddr,
                        kel::Value analog_coeffs, kel::Value analog_offsets,
                        std::int64_t verify_checksum = 1);

// Sets the reset group: sequence, error counts, int_mem and the link times.
void router_reset(RouterState& st);

// The socket and the board's address as the loop uses them.
struct BoardLink {
    std::unique_ptr<UdpSocket> sock;
    SocketAddress board;
};

// Told about every turn, for measurements: the turn's time, what the wait found, and the time the
// turn spent outside the wait.
struct TurnObserver {
    virtual ~TurnObserver() = default;
    virtual void turn(double t, const WaitResult& w, std::int64_t cpu_ns) = 0;
};

// What the loop needs besides its state: the clock, the message queue, the published state and
// the flag that a keyboard interrupt (or a service manager's stop) raises.
struct LoopEnv {
    Clock& clock;
    MessageQueue& msgs;
    PublishedState& stru;
    const std::atomic<int>* interrupt = nullptr;  // signal number, 0 while none
    TurnObserver* observer = nullptr;
};

// Thrown out of the loop when the interrupt flag is raised.
struct Interrupted {
    int signal;
};

// Runs turns until `_run` is 0 and gives the final state.
RouterState router_run(RouterState st, LoopEnv& env);

// One turn of the loop: messages, the wait, the tick, the publication. `prev_t` is the previous
// turn's time, updated. Throws Interrupted when the interrupt flag is raised.
void router_turn(RouterState& st, BoardLink& link, LoopEnv& env, double& prev_t);

// One turn's work after the wait, with the turn's time `t` and what the wait found.
void router_tick(RouterState& st, double t, BoardLink& link, const WaitResult& w);

// One datagram arrived at time `t`. Pure but for logging: nothing comes from a host other than the
// board's; otherwise every whole input packet in it is decoded in turn (a rest shorter than a packet
// is dropped) and counts as contact, and every valid one replaces int_mem, counts as data and marks
// the link connected ("new connection <sender>" when it was not).
void router_receive(RouterState& st, double t, const Received& datagram, const SocketAddress& board);

void router_process_msgs(RouterState& st, MessageQueue& msgs);
void msg(RouterState& st, const kel::Value& name, std::span<const kel::Value> args);
// The most names outside the 384 forceable ones that `overrides` keeps.
inline constexpr std::size_t max_other_override_names = 1000;
void set_override_helper(RouterState& st, const kel::Value& name, const kel::Value& value);
void router_quit(RouterState& st);

void router_handle_input_overrides(RouterState& st);
void router_analog_recalc(RouterState& st);
void router_write_to_mem(const RouterState& st, kel::ProcessImage& mem);

// INFO "errors in: %s, errors out: %s".
void router_log_stats(const RouterState& st);
// Clears the link status in the process image.
void mem_cleanup(kel::ProcessImage& mem);

}  // namespace router
