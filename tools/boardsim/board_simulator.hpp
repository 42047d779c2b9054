#pragma once
// Plays the I/O board over UDP: every valid output packet from the router is answered with one input
// packet of the board's kind, sent to the address the output packet came from. The board's inputs are
// those of a bench set-up: digital inputs wired back to the digital outputs, analog inputs following
// the analog outputs (or a slow wave), counters that count. Link faults come on request, one method
// each, so a test reads as the fault it provokes.
//
// Runs in-process, stepped by the caller (step) or on a thread of its own (start/stop); every method
// may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "kellib/packet.hpp"

namespace boardsim {

// The board kinds, in the order of kel::device_kinds().
enum class Device { net, nut, nif };
// "net", "nut" or "nif"; nothing for anything else.
std::optional<Device> parse_device(std::string_view name);
const char* device_name(Device d);
// The kind's row of the library's device table.
const kel::DeviceKind& device_kind(Device d);

// Faults that can be put into answers.
enum class Fault {
    framing,         // a wrong head2 byte
    checksum,        // a wrong checksum byte
    skip_sequence,   // the sequence number jumps one further than it should
    join,            // two packets in one datagram
    short_datagram,  // the datagram is cut one byte short of a packet
    lose,            // the answer is lost on the way (its sequence number is used up)
    corrupt_bytes,   // a byte in the middle of the answer is flipped
    reorder,         // the answer is held back and sent after the next one
    duplicate,       // the answer is sent twice
    split,           // the answer's packet is sent in two datagrams of half a packet each
};
constexpr int fault_kinds = 10;

enum class AnalogMode {
    follow,  // analog input i reads analog output i ("nif"); boards without outputs show the wave
    wave,    // a slow wave, a different phase on every channel
};

// One datagram as it crossed the board's sockets.
struct WireDatagram {
    std::span<const std::uint8_t> bytes;
    const sockaddr& from;
    const sockaddr& to;
};

struct Stats {
    std::uint64_t datagrams_in = 0;   // datagrams received
    std::uint64_t packets_in = 0;     // valid output packets received
    std::uint64_t invalid_in = 0;     // received pieces that were no valid output packet
    std::uint64_t packets_out = 0;    // input packets sent
    std::uint64_t datagrams_out = 0;  // datagrams sent
    // What the router counts in errors_in from the datagrams sent from the board's host, by its rules:
    // every piece of a packet's size that is no valid packet, and every valid packet whose sequence
    // number does not follow the last valid one. (A router reset after a link timeout forgets the
    // last sequence number; this count does not know of it.)
    std::uint64_t errors_caused = 0;
};

class BoardSimulator {
public:
    // Binds a UDP socket to the numeric address `host` ("127.0.0.1", "::1") and `port` (0: the system
    // picks one; read it back with port()). Throws kel::Error when that fails.
    explicit BoardSimulator(Device device, const std::string& host = "127.0.0.1", std::uint16_t port = 0);
    ~BoardSimulator();
    BoardSimulator(const BoardSimulator&) = delete;
    BoardSimulator& operator=(const BoardSimulator&) = delete;

    Device device() const { return device_; }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    // Size of the output packets the board takes and of the input packets it sends.
    std::size_t out_size() const;
    std::size_t in_size() const;

    // Waits at most `wait` for one datagram and serves it; tells whether one came.
    bool step(std::chrono::milliseconds wait);
    // Serves on a thread of its own until stop() (or destruction).
    void start();
    void stop();

    // --- Faults -------------------------------------------------------------------------------
    // Stops answering (received packets are still taken and counted) until called with false.
    void go_silent(bool on = true);
    // The next `answers` answers carry a wrong head2 byte.
    void corrupt_framing(int answers = 1);
    // The next `answers` answers carry a wrong checksum.
    void corrupt_checksum(int answers = 1);
    // The next answer's sequence number jumps `numbers` further than it should.
    void skip_sequence(int numbers = 1);
    // The next answer carries `packets` input packets, consecutive in sequence, in one datagram.
    void join_packets(int packets = 2);
    // The next `answers` answers are cut one byte short of a packet.
    void send_short(int answers = 1);
    // Answers leave from another local address ("127.0.0.2"), so they come from a host other than
    // the board's; an empty text goes back to the board's own socket. Throws kel::Error when the
    // address cannot be bound.
    void answer_from(const std::string& host);
    // The next `answers` answers are lost on the way, corrupted, held back and sent after the one
    // that follows, sent twice, or split into two datagrams of half a packet each.
    void lose(int answers = 1);
    void corrupt_bytes(int answers = 1);
    void reorder(int answers = 1);
    void duplicate(int answers = 1);
    void split(int answers = 1);
    // From now on `percent` of the answers (0..100, drawn at random) are lost on the way.
    void lose_percent(int percent);
    // Every answer is also sent, byte for byte, from another local address ("127.0.0.2"): a foreign
    // sender that the router must ignore. An empty text stops it. Throws kel::Error when the address
    // cannot be bound.
    void copy_from(const std::string& host);
    // Answers only within the first `window` of every second of the clock, the rest of the second
    // it stays silent (zero: answers always).
    void answer_briefly(std::chrono::milliseconds window);
    // From now on every `period`-th answer carries the fault (0 switches the periodic fault off).
    void fault_every(Fault f, int period);
    // Sends `datagrams` datagrams of `bytes` junk bytes (no packet's framing) from the board's socket
    // to where the last valid output packet came from; gives how many were sent (none before the
    // first output packet).
    int send_junk(int datagrams, std::size_t bytes);

    // --- Inputs -------------------------------------------------------------------------------
    // Digital inputs mirror the digital outputs (on by default); off, they read as set.
    void set_loop(bool on);
    // Forces digital input i (0..127) to `v`; nothing releases it.
    void set_digital_input(int i, std::optional<bool> v);
    // Forces analog input i to `v`; nothing releases it.
    void set_analog_input(int i, std::optional<std::int16_t> v);
    void set_analog_mode(AnalogMode m);
    // The board's running error count (it goes on counting the errors it sees from there).
    void set_error_count(std::uint8_t n);
    // Sets counter i (0..7); counting goes on from there unless switched off.
    void set_counter(int i, std::uint16_t v);
    // Counters count up with every answer, counter i by i+1 (on by default).
    void set_counting(bool on);
    // The sequence number of the next input packet.
    void set_next_sequence(std::uint8_t s);

    // --- Observation --------------------------------------------------------------------------
    // Bytes of the last valid output packet received.
    std::optional<std::vector<std::uint8_t>> last_output() const;
    Stats stats() const;
    // One line for people: packets in/out, errors, the last outputs seen.
    std::string status_line() const;
    // Called with every received output packet piece, valid or not (for a wire dump). Called on the
    // serving thread.
    void on_output(std::function<void(std::span<const std::uint8_t>)> f);
    // Called with every datagram the board receives and every one it sends (a capture). Called on the
    // serving thread with the simulator's lock held: it must not call the simulator.
    void on_datagram(std::function<void(const WireDatagram&)> f);
    // Waits until `pred` holds for the statistics, at most `deadline`; tells whether it came to hold.
    bool wait_until(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds deadline) const;

private:
    // Opens a socket bound to `host` (none for an empty host) in place of the one in `fd_slot`:
    // the foreign sender's and the copying sender's.
    void replace_side_socket(const std::string& host, int& fd_slot, sockaddr_storage& local_slot);
    struct Pending {
        int framing = 0, checksum = 0, skip = 0, join = 0, short_dg = 0;
        int lose = 0, corrupt = 0, reorder = 0, duplicate = 0, split = 0;
    };
    void send_datagram(int fd, const sockaddr_storage& from, std::span<const std::uint8_t> bytes,
                       const sockaddr_storage& to, socklen_t to_len);
    void count_caused(std::span<const std::uint8_t> bytes);

    void handle_datagram(std::span<const std::uint8_t> data, const sockaddr_storage& from, socklen_t from_len);
    void answer(const kel::OutputPacket& out, const sockaddr_storage& to, socklen_t to_len);
    void fill_inputs(kel::InputPacket& in, const kel::OutputPacket& out);
    bool due(int& pending, Fault f);

    const Device device_;
    const kel::DeviceKind& kind_;
    std::string host_;
    std::uint16_t port_ = 0;
    int fd_ = -1;
    int other_fd_ = -1;
    int family_ = 0;
    sockaddr_storage local_{};        // the board's own address
    sockaddr_storage other_local_{};  // the address of other_fd_

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    Stats stats_;
    bool silent_ = false;
    Pending pending_;
    int every_[fault_kinds] = {};
    int loss_percent_ = 0;
    std::uint64_t random_ = 0x9E3779B97F4A7C15ULL;
    std::chrono::milliseconds brief_{0};
    std::vector<std::uint8_t> held_;  // an answer held back to be sent after the next
    int copy_fd_ = -1;
    sockaddr_storage copy_local_{};
    std::optional<std::uint8_t> caused_last_;  // the last valid sequence number sent
    std::uint64_t answers_ = 0;
    bool loop_ = true;
    AnalogMode analog_mode_ = AnalogMode::follow;
    std::optional<bool> forced_di_[128];
    std::optional<std::int16_t> forced_ai_[64];
    std::uint8_t errors_ = 0;
    std::uint16_t counters_[8] = {};
    bool counting_ = true;
    std::uint8_t next_sequence_ = 0;
    std::optional<std::vector<std::uint8_t>> last_output_;
    sockaddr_storage router_{};  // where the last valid output packet came from
    socklen_t router_len_ = 0;
    std::unique_ptr<kel::OutputPacket> out_;  // the record the received bytes are read into
    std::unique_ptr<kel::InputPacket> in_;    // the record the answers are built in
    std::unique_ptr<kel::InputPacket> check_;  // the record sent bytes are checked in
    std::function<void(std::span<const std::uint8_t>)> on_output_;
    std::function<void(const WireDatagram&)> on_datagram_;

    std::thread thread_;
    bool stop_ = false;  // under mu_
};

}  // namespace boardsim
