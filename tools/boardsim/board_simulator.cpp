/*
 * Plays an I/O board on one UDP socket. A datagram is received either by step() or by the thread
 * start() runs. It is cut into output-packet-sized pieces, and each valid piece is answered by
 * answer(). answer() builds input packets with fill_inputs(), applies whatever faults due() or the
 * loss draw select, and hands the bytes to send_datagram(). send_datagram() counts them and checks
 * them again with count_caused(). All mutable state sits behind mu_, and changed_ wakes
 * wait_until() after each received datagram.
 */
#include "board_simulator.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>

#include "kellib/errors.hpp"

namespace boardsim {

namespace {

// A numeric address with a port; throws kel::Error for anything else.
socklen_t make_address(const std::string& host, std::uint16_t port, sockaddr_storage& out) {
    // Tries IPv4 first, then IPv6, and does no name resolution. The returned length matches the
    // family found, because bind and sendto need it.
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return sizeof(sockaddr_in);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    throw kel::Error(kel::format("not a numeric address: %s", host.c_str()));
}

// Binds a datagram socket to host:port and optionally reports its family. Port 0 leaves the choice
// of port to the system.
int bound_socket(const std::string& host, std::uint16_t port, int* family = nullptr) {
    sockaddr_storage addr;
    socklen_t len = make_address(host, port, addr);
    int fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw kel::Error(kel::format("socket: %s", std::strerror(errno)));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // errno is saved before close(), which may overwrite it.
        int e = errno;
        ::close(fd);
        throw kel::Error(kel::format("cannot bind %s port %u: %s", host.c_str(), port, std::strerror(e)));
    }
    if (family) *family = addr.ss_family;
    return fd;
}

// Two lowercase digits per byte, high nibble first. For example, {0x1F, 0xA0} gives "1fa0".
std::string hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 0xF]);
    }
    return s;
}

}  // namespace

// A name's position in kel::device_kinds() is taken as the enum value, so the enum's order must
// match the table's.
std::optional<Device> parse_device(std::string_view name) {
    const auto kinds = kel::device_kinds();
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (name == kinds[i].name) return static_cast<Device>(i);
    return std::nullopt;
}

const kel::DeviceKind& device_kind(Device d) { return kel::device_kinds()[static_cast<std::size_t>(d)]; }

const char* device_name(Device d) { return device_kind(d).name; }

BoardSimulator::BoardSimulator(Device device, const std::string& host, std::uint16_t port)
    : device_(device),
      kind_(device_kind(device)),
      host_(host),
      out_(kind_.make_output()),
      in_(kind_.make_input()),
      check_(kind_.make_input()) {
    // With port 0 the actual port is known only after binding, so getsockname reads it back into
    // local_ and port_.
    fd_ = bound_socket(host, port, &family_);
    socklen_t len = sizeof local_;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len) != 0) {
        ::close(fd_);
        throw kel::Error(kel::format("getsockname: %s", std::strerror(errno)));
    }
    port_ = ntohs(local_.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local_)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&local_)->sin6_port);
}

// The serving thread is stopped before the sockets it uses are closed.
BoardSimulator::~BoardSimulator() {
    stop();
    if (other_fd_ >= 0) ::close(other_fd_);
    if (copy_fd_ >= 0) ::close(copy_fd_);
    ::close(fd_);
}

std::size_t BoardSimulator::out_size() const { return out_->size(); }
std::size_t BoardSimulator::in_size() const { return in_->size(); }

// A timeout, a poll error or a failed recvfrom all give false. The 64 KiB buffer is larger than
// any UDP payload, so no datagram is truncated.
bool BoardSimulator::step(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r <= 0 || !(p.revents & POLLIN)) return false;
    std::vector<std::uint8_t> buf(65536);
    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return false;
    handle_datagram({buf.data(), static_cast<std::size_t>(n)}, from, from_len);
    return true;
}

// A second start() while the thread runs does nothing.
void BoardSimulator::start() {
    std::lock_guard<std::mutex> g(mu_);
    if (thread_.joinable()) return;
    stop_ = false;
    // stop_ is checked under mu_ once per loop. The 20 ms poll bounds how long stop() waits for
    // the thread to notice.
    thread_ = std::thread([this] {
        for (;;) {
            {
                std::lock_guard<std::mutex> serving(mu_);
                if (stop_) return;
            }
            step(std::chrono::milliseconds(20));
        }
    });
}

// The join happens outside the lock, because the thread takes mu_ on every turn and would never
// see stop_ otherwise.
void BoardSimulator::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
}

void BoardSimulator::go_silent(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    silent_ = on;
}
// These one-shot counts are consumed by due() or answer(), and each call replaces the previous
// count rather than adding to it.
void BoardSimulator::corrupt_framing(int answers) {
    std::lock_guard<std::mutex> g(mu_);
    pending_.framing = answers;
}
void BoardSimulator::corrupt_checksum(int answers) {
    std::lock_guard<std::mutex> g(mu_);
    pending_.checksum = answers;
}
void BoardSimulator::skip_sequence(int numbers) {
    std::lock_guard<std::mutex> g(mu_);
    pending_.skip = numbers;
}
void BoardSimulator::join_packets(int packets) {
    std::lock_guard<std::mutex> g(mu_);
    pending_.join = packets;
}
void BoardSimulator::send_short(int answers) {
    std::lock_guard<std::mutex> g(mu_);
    pending_.short_dg = answers;
}

void BoardSimulator::lose(int answers) {
    std::lock_guard<std::mutex> g(mu_);
    pending_.lose = answers;
}
void BoardSimulator::corrupt_bytes(int answers) {
    std::lock_guard<std::mutex> g(mu_);
    pending_.corrupt = answers;
}
void BoardSimulator::reorder(int answers) {
    std::lock_guard<std::mutex> g(mu_);
    pending_.reorder = answers;
}
void BoardSimulator::duplicate(int answers) {
    std::lock_guard<std::mutex> g(mu_);
    pending_.duplicate = answers;
}
void BoardSimulator::split(int answers) {
    std::lock_guard<std::mutex> g(mu_);
    pending_.split = answers;
}
void BoardSimulator::lose_percent(int percent) {
    std::lock_guard<std::mutex> g(mu_);
    // Out-of-range values are pinned, so -5 becomes 0 and 150 becomes 100.
    loss_percent_ = std::clamp(percent, 0, 100);
}
void BoardSimulator::answer_briefly(std::chrono::milliseconds window) {
    std::lock_guard<std::mutex> g(mu_);
    brief_ = window;
}

void BoardSimulator::copy_from(const std::string& host) { replace_side_socket(host, copy_fd_, copy_local_); }

void BoardSimulator::answer_from(const std::string& host) { replace_side_socket(host, other_fd_, other_local_); }

// The new socket is bound before the lock is taken. A bind or family failure throws and leaves the
// old socket in place. The family must match because answers go to the router's address, which is
// of the board's family. An empty host stores fd -1, which switches that side sender off.
void BoardSimulator::replace_side_socket(const std::string& host, int& fd_slot, sockaddr_storage& local_slot) {
    int fd = -1;
    sockaddr_storage local{};
    if (!host.empty()) {
        int family = 0;
        fd = bound_socket(host, 0, &family);
        if (family != family_) {
            ::close(fd);
            throw kel::Error(kel::format("%s is not of the board's address family", host.c_str()));
        }
        socklen_t len = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    }
    std::lock_guard<std::mutex> g(mu_);
    if (fd_slot >= 0) ::close(fd_slot);
    fd_slot = fd;
    local_slot = local;
}

void BoardSimulator::fault_every(Fault f, int period) {
    std::lock_guard<std::mutex> g(mu_);
    // A negative period is stored as 0, which means off.
    every_[static_cast<int>(f)] = period > 0 ? period : 0;
}

void BoardSimulator::set_loop(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    loop_ = on;
}
void BoardSimulator::set_digital_input(int i, std::optional<bool> v) {
    std::lock_guard<std::mutex> g(mu_);
    // Indices wrap modulo the table size, so input 130 addresses input 2. The same holds for
    // analog inputs (64) and counters (8).
    forced_di_[static_cast<std::size_t>(i) % 128] = v;
}
void BoardSimulator::set_analog_input(int i, std::optional<std::int16_t> v) {
    std::lock_guard<std::mutex> g(mu_);
    forced_ai_[static_cast<std::size_t>(i) % 64] = v;
}
void BoardSimulator::set_analog_mode(AnalogMode m) {
    std::lock_guard<std::mutex> g(mu_);
    analog_mode_ = m;
}
void BoardSimulator::set_error_count(std::uint8_t n) {
    std::lock_guard<std::mutex> g(mu_);
    errors_ = n;
}
void BoardSimulator::set_counter(int i, std::uint16_t v) {
    std::lock_guard<std::mutex> g(mu_);
    counters_[static_cast<std::size_t>(i) % 8] = v;
}
void BoardSimulator::set_counting(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    counting_ = on;
}
void BoardSimulator::set_next_sequence(std::uint8_t s) {
    std::lock_guard<std::mutex> g(mu_);
    next_sequence_ = s;
}

std::optional<std::vector<std::uint8_t>> BoardSimulator::last_output() const {
    std::lock_guard<std::mutex> g(mu_);
    return last_output_;
}

Stats BoardSimulator::stats() const {
    std::lock_guard<std::mutex> g(mu_);
    return stats_;
}

void BoardSimulator::on_output(std::function<void(std::span<const std::uint8_t>)> f) {
    std::lock_guard<std::mutex> g(mu_);
    on_output_ = std::move(f);
}

void BoardSimulator::on_datagram(std::function<void(const WireDatagram&)> f) {
    std::lock_guard<std::mutex> g(mu_);
    on_datagram_ = std::move(f);
}

bool BoardSimulator::wait_until(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> g(mu_);
    // The predicate is evaluated under mu_ each time handle_datagram notifies. At the deadline the
    // last result of the predicate is returned.
    return changed_.wait_for(g, deadline, [&] { return pred(stats_); });
}

std::string BoardSimulator::status_line() const {
    std::lock_guard<std::mutex> g(mu_);
    std::string s =
        kel::format("%s port %u: in %llu, out %llu, invalid %llu, errors %u, caused %llu%s",
                    device_name(device_), port_, static_cast<unsigned long long>(stats_.packets_in),
                    static_cast<unsigned long long>(stats_.packets_out),
                    static_cast<unsigned long long>(stats_.invalid_in), errors_,
                    static_cast<unsigned long long>(stats_.errors_caused), silent_ ? ", silent" : "");
    if (!last_output_) return s + "; no output yet";
    // The stored bytes are read into a fresh record so that out_, the receive record, is left as
    // it is.
    std::unique_ptr<kel::OutputPacket> out = kind_.make_output();
    out->from_buffer(*last_output_);
    s += kel::format("; last: seq %u relay 0x%02x reset 0x%02x offset %u DO %s", out->sequence(), out->relay(),
                     out->counters_reset(), out->counters_offset(),
                     hex({last_output_->data() + kel::OutputPacket::digital_offset, kel::OutputPacket::digital_bytes}).c_str());
    if (out->analog_count() > 0) {
        s += " AO";
        // Shows the first eight channels as " AO a,b,...,h,...".
        for (std::size_t i = 0; i < 8; ++i) s += kel::format("%c%d", i ? ',' : ' ', out->analog(i));
        s += ",...";
    }
    return s;
}

// A pending one-shot count wins and is used up first. Otherwise the fault recurs on answer numbers
// that are multiples of the period. answers_ is already incremented when this runs, so a period of
// 3 fires on answers 3, 6, 9.
bool BoardSimulator::due(int& pending, Fault f) {
    if (pending > 0) {
        --pending;
        return true;
    }
    int period = every_[static_cast<int>(f)];
    return period > 0 && answers_ % static_cast<std::uint64_t>(period) == 0;
}

void BoardSimulator::handle_datagram(std::span<const std::uint8_t> data, const sockaddr_storage& from,
                                     socklen_t from_len) {
    // The datagram callback runs under this lock, which is why it must not call back into the
    // simulator.
    std::lock_guard<std::mutex> g(mu_);
    if (on_datagram_)
        on_datagram_({data, reinterpret_cast<const sockaddr&>(from), reinterpret_cast<const sockaddr&>(local_)});
    ++stats_.datagrams_in;
    const std::size_t n = out_->size();
    std::size_t pos = 0;
    // Whole packet-sized pieces are taken in order. For example, a datagram 2.5 packets long
    // yields two pieces, and the half-packet rest is counted once as invalid below.
    while (data.size() - pos >= n) {
        auto piece = data.subspan(pos, n);
        pos += n;
        if (on_output_) on_output_(piece);
        out_->from_buffer(piece);
        // The board takes what has the right framing, and checks the checksum where its kind has one.
        if (!out_->verify(kind_.checksum_verified)) {
            ++stats_.invalid_in;
            ++errors_;
            continue;
        }
        ++stats_.packets_in;
        // Only valid pieces update last_output_ and the router's address. They do so even while
        // silent, so send_junk still knows where to send. Each valid piece gets its own answer, so
        // two joined outputs get two answers.
        last_output_.emplace(piece.begin(), piece.end());
        router_ = from;
        router_len_ = from_len;
        if (!silent_) answer(*out_, from, from_len);
    }
    if (pos < data.size()) {  // a short datagram or a short rest
        if (on_output_) on_output_(data.subspan(pos));
        ++stats_.invalid_in;
        ++errors_;
    }
    changed_.notify_all();
}

int BoardSimulator::send_junk(int datagrams, std::size_t bytes) {
    std::lock_guard<std::mutex> g(mu_);
    // Nothing can be sent before a valid output packet has shown where the router is.
    if (router_len_ == 0) return 0;
    const std::vector<std::uint8_t> junk(bytes, 0xA5);
    int sent = 0;
    for (int i = 0; i < datagrams; ++i) {
        const auto before = stats_.datagrams_out;
        send_datagram(fd_, local_, junk, router_, router_len_);
        // send_datagram increments datagrams_out only when sendto succeeded, so the difference
        // counts the datagrams actually sent.
        if (stats_.datagrams_out != before) ++sent;
    }
    return sent;
}

void BoardSimulator::fill_inputs(kel::InputPacket& in, const kel::OutputPacket& out) {
    // Order matters here: defaults first, then the error count, counters, digital bits and analog
    // values on top.
    in.fill_default();
    in.set_errors(errors_);
    for (std::size_t i = 0; i < 8; ++i) {
        // Counters wrap at 16 bits, and counter i gains i+1 per answer. For example, counter 2
        // goes 0, 3, 6.
        if (out.counters_reset() & (1U << i))
            counters_[i] = 0;  // held at 0 while the router asks for the reset
        else if (counting_)
            counters_[i] = static_cast<std::uint16_t>(counters_[i] + i + 1);
        in.set_counter(i, counters_[i]);
    }
    for (std::size_t i = 0; i < 128; ++i)
        in.set_digital_bit(i, forced_di_[i] ? *forced_di_[i] : (loop_ && out.digital_bit(i)));
    for (std::size_t i = 0; i < in.analog_count(); ++i) {
        std::int16_t v;
        // The wave has a period of 700 answers, and channel i leads by i/64 of a period. For
        // example, answers_=175 on channel 0 gives sin(pi/2), so 10000, and channel 16 is a
        // quarter period ahead.
        if (forced_ai_[i])
            v = *forced_ai_[i];
        else if (analog_mode_ == AnalogMode::follow && i < out.analog_count())
            v = out.analog(i);
        else  // about ten seconds a period at the router's pace, a phase of its own per channel
            v = static_cast<std::int16_t>(std::lround(
                10000.0 * std::sin(2.0 * std::numbers::pi * (static_cast<double>(answers_) / 700.0 + static_cast<double>(i) / 64.0))));
        in.set_analog(i, v);
    }
}

// Mirrors the router's counting for bytes sent from the board's own socket. A piece that fails
// verification counts once. A valid packet counts when its sequence does not follow the last valid
// one. The uint8 cast makes 255 followed by 0 count as in order. Trailing bytes shorter than a
// packet are not examined.
void BoardSimulator::count_caused(std::span<const std::uint8_t> bytes) {
    const std::size_t n = check_->size();
    for (std::size_t pos = 0; bytes.size() - pos >= n; pos += n) {
        check_->from_buffer(bytes.subspan(pos, n));
        if (!check_->verify(kind_.checksum_verified)) {
            ++stats_.errors_caused;
            continue;
        }
        const std::uint8_t seq = check_->sequence();
        if (caused_last_ && seq != static_cast<std::uint8_t>(*caused_last_ + 1)) ++stats_.errors_caused;
        caused_last_ = seq;
    }
}

void BoardSimulator::send_datagram(int fd, const sockaddr_storage& from, std::span<const std::uint8_t> bytes,
                                   const sockaddr_storage& to, socklen_t to_len) {
    // A failed send is neither reported to the callback nor counted.
    if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), to_len) < 0)
        return;
    if (on_datagram_)
        on_datagram_({bytes, reinterpret_cast<const sockaddr&>(from), reinterpret_cast<const sockaddr&>(to)});
    ++stats_.datagrams_out;
    // Only the board's own socket feeds errors_caused. Answers from the other or the copying
    // socket come from a different host, and the router does not count them.
    if (fd == fd_) count_caused(bytes);
}

void BoardSimulator::answer(const kel::OutputPacket& out, const sockaddr_storage& to, socklen_t to_len) {
    // With a 200 ms window, answers go out only while the millisecond within the current
    // wall-clock second is below 200.
    if (brief_.count() > 0) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()) %
                        std::chrono::seconds(1);
        if (ms >= brief_) return;  // quiet for the rest of the second
    }
    // Suppressed answers above do not advance answers_, so periodic faults count only answers that
    // were built.
    ++answers_;
    int packets = 1;
    if (pending_.join > 0) {
        packets = pending_.join;
        pending_.join = 0;
    } else if (every_[static_cast<int>(Fault::join)] > 0 &&
               answers_ % static_cast<std::uint64_t>(every_[static_cast<int>(Fault::join)]) == 0) {
        packets = 2;
    }
    if (pending_.skip > 0) {
        // The skip is applied before the packets are numbered. For example, skip_sequence(3) with
        // next 10 sends 13.
        next_sequence_ = static_cast<std::uint8_t>(next_sequence_ + pending_.skip);
        pending_.skip = 0;
    } else if (every_[static_cast<int>(Fault::skip_sequence)] > 0 &&
               answers_ % static_cast<std::uint64_t>(every_[static_cast<int>(Fault::skip_sequence)]) == 0) {
        ++next_sequence_;
    }
    const bool bad_framing = due(pending_.framing, Fault::framing);
    const bool bad_checksum = due(pending_.checksum, Fault::checksum);
    const bool cut_short = due(pending_.short_dg, Fault::short_datagram);
    const bool corrupt = due(pending_.corrupt, Fault::corrupt_bytes);
    const bool split_up = due(pending_.split, Fault::split);
    const bool twice = due(pending_.duplicate, Fault::duplicate);
    const bool hold = due(pending_.reorder, Fault::reorder);
    // The loss draw runs only when a percentage is set. A lost answer still uses up its sequence
    // numbers and counter steps but adds nothing to packets_out.
    bool lost = due(pending_.lose, Fault::lose);
    // Xorshift from a fixed seed gives the same loss pattern on every run with the same settings.
    if (loss_percent_ > 0) {  // xorshift: cheap, and the same run for the same faults
        random_ ^= random_ << 13;
        random_ ^= random_ >> 7;
        random_ ^= random_ << 17;
        lost = lost || static_cast<int>(random_ % 100) < loss_percent_;
    }

    std::vector<std::uint8_t> datagram;
    datagram.reserve(in_->size() * static_cast<std::size_t>(packets));
    for (int k = 0; k < packets; ++k) {
        // Every joined packet runs fill_inputs again, so counters and the wave advance per packet.
        // Packets carry consecutive sequence numbers, for example s, s+1, s+2 for a join of three.
        fill_inputs(*in_, out);
        in_->set_sequence(next_sequence_++);
        in_->fill_checksum();
        // The checksum is made wrong after it has been filled in correctly. Framing is broken
        // afterwards by clearing head2.
        if (bad_checksum) in_->set_checksum(static_cast<std::uint8_t>(in_->checksum() + 1));
        if (bad_framing) in_->set_head2(0);
        auto b = in_->bytes();
        datagram.insert(datagram.end(), b.begin(), b.end());
    }
    // The cut and the flip act on the whole datagram. With a join, only the last packet is
    // shortened, and the flipped byte sits at the datagram's midpoint.
    if (cut_short) datagram.pop_back();
    if (corrupt) datagram[datagram.size() / 2] ^= 0x5A;
    if (lost) return;
    stats_.packets_out += static_cast<std::uint64_t>(packets);

    const int fd = other_fd_ >= 0 ? other_fd_ : fd_;
    const sockaddr_storage& from = other_fd_ >= 0 ? other_local_ : local_;
    std::vector<std::uint8_t> held;
    // An answer held earlier is taken out now, so it is sent after the current one. If the current
    // answer is held as well, it takes the earlier one's place.
    if (!held_.empty()) held.swap(held_);
    if (hold) {
        held_ = datagram;
    } else if (split_up) {
        // With an odd size the second part is one byte longer. For example, 11 bytes go out as 5
        // and 6.
        const std::size_t half = datagram.size() / 2;
        send_datagram(fd, from, std::span<const std::uint8_t>(datagram).first(half), to, to_len);
        send_datagram(fd, from, std::span<const std::uint8_t>(datagram).subspan(half), to, to_len);
    } else {
        send_datagram(fd, from, datagram, to, to_len);
        if (twice) send_datagram(fd, from, datagram, to, to_len);
    }
    if (!held.empty()) send_datagram(fd, from, held, to, to_len);
    // The copy is the current datagram only, sent as a single datagram even when it was held back,
    // split or duplicated.
    if (copy_fd_ >= 0) send_datagram(copy_fd_, copy_local_, datagram, to, to_len);
}

}  // namespace boardsim
