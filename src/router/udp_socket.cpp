/*
 * Wraps a POSIX datagram socket and converts socket addresses to and from the router state's value
 * form. SocketAddress holds raw storage and a length: from_value fills it for one family, and
 * to_value reads it back as host, port and, for IPv6, flow info and scope id. UdpSocket owns its
 * descriptor. wait polls for readiness; receive and send_to then run without blocking. The bytes
 * that receive returns point into a buffer that the next receive reuses.
 */
#include "router/udp_socket.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "kellib/errors.hpp"

namespace router {

// Compares only the address bytes within one family, so an IPv4 host and its IPv6 mapped form
// differ; other families never match.
bool SocketAddress::same_host(const SocketAddress& other) const {
    if (family() != other.family()) return false;
    if (family() == AF_INET) {
        auto a = reinterpret_cast<const sockaddr_in*>(&storage);
        auto b = reinterpret_cast<const sockaddr_in*>(&other.storage);
        return a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (family() == AF_INET6) {
        auto a = reinterpret_cast<const sockaddr_in6*>(&storage);
        auto b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
        return std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    }
    return false;
}

// Port and flow info are turned from network byte order, while the scope id is copied as stored;
// an unknown family gives an empty sequence.
kel::Value SocketAddress::to_value() const {
    char host[INET6_ADDRSTRLEN] = {0};
    if (family() == AF_INET) {
        auto a = reinterpret_cast<const sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return kel::Value::seq({std::string(host), static_cast<std::int64_t>(ntohs(a->sin_port))});
    }
    if (family() == AF_INET6) {
        auto a = reinterpret_cast<const sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return kel::Value::seq({std::string(host), static_cast<std::int64_t>(ntohs(a->sin6_port)),
                                static_cast<std::int64_t>(ntohl(a->sin6_flowinfo)),
                                static_cast<std::int64_t>(a->sin6_scope_id)});
    }
    return kel::Value::seq({});
}

// Joins the repr of each part, so an address of unknown family prints as "()".
std::string SocketAddress::to_text() const {
    std::string out = "(";
    kel::Value v = to_value();
    const auto& parts = v.as_seq();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ", ";
        out += parts[i].repr();
    }
    return out + ")";
}

// Needs at least host and port, since at() throws otherwise; a host that does not parse in the
// family, or any other family, throws ValueError.
SocketAddress SocketAddress::from_value(int af, const kel::Value& v) {
    SocketAddress out;
    const auto& parts = v.as_seq();
    const std::string& host = parts.at(0).as_text();
    // The cast keeps the low 16 bits, e.g. 65537 becomes port 1.
    auto port = static_cast<std::uint16_t>(parts.at(1).as_int());
    if (af == AF_INET) {
        auto a = reinterpret_cast<sockaddr_in*>(&out.storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) throw kel::ValueError("bad IPv4 address " + host);
        out.length = sizeof(sockaddr_in);
    } else if (af == AF_INET6) {
        auto a = reinterpret_cast<sockaddr_in6*>(&out.storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) throw kel::ValueError("bad IPv6 address " + host);
        // Flow info and scope id are optional; a two-part sequence leaves them zero from the
        // zeroed storage.
        if (parts.size() > 2) a->sin6_flowinfo = htonl(static_cast<std::uint32_t>(parts[2].as_int()));
        if (parts.size() > 3) a->sin6_scope_id = static_cast<std::uint32_t>(parts[3].as_int());
        out.length = sizeof(sockaddr_in6);
    } else {
        throw kel::ValueError(kel::format("unsupported address family %d", af));
    }
    return out;
}

std::string family_name(int af) {
    switch (af) {
    case AF_INET: return "AF_INET";
    case AF_INET6: return "AF_INET6";
    default: return "AF_" + std::to_string(af);
    }
}

UdpSocket::UdpSocket(int af) : af_(af) {
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
    fd_ = ::socket(af, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marking it closed makes any later close, the destructor's included, do nothing.
    fd_ = -1;
}

WaitResult UdpSocket::wait(bool want_write, double timeout) const {
    WaitResult r;
    // A closed socket reports nothing at once, just as a timeout does.
    if (fd_ < 0) return r;
    pollfd p{fd_, static_cast<short>(POLLIN | POLLPRI | (want_write ? POLLOUT : 0)), 0};
    timespec ts{};
    // Splits the timeout into whole seconds and nanoseconds, e.g. 0.014 gives 0 s and about
    // 14000000 ns.
    double whole = std::floor(timeout);
    ts.tv_sec = static_cast<time_t>(whole);
    ts.tv_nsec = static_cast<long>((timeout - whole) * 1e9);
    // ppoll waits with nanosecond resolution; poll's millisecond rounding would stretch every turn.
    int n = ::ppoll(&p, 1, &ts, nullptr);
    if (n <= 0) return r;  // timeout or interrupted by a signal
    // POLLOUT counts only when writing was asked for; POLLERR and POLLNVAL come from poll unasked
    // and are reported as exceptional.
    r.readable = p.revents & POLLIN;
    r.writable = want_write && (p.revents & POLLOUT);
    r.exceptional = p.revents & (POLLPRI | POLLERR | POLLNVAL);
    return r;
}

std::optional<Received> UdpSocket::receive(std::size_t max_bytes) {
    // The buffer only grows, and the returned span points into it, so the next receive overwrites
    // earlier bytes.
    if (buffer_.size() < max_bytes) buffer_.resize(max_bytes);
    Received r;
    // recvfrom needs the storage capacity on entry and writes back the sender's real address
    // length.
    r.sender.length = sizeof r.sender.storage;
    // MSG_DONTWAIT returns EAGAIN, not a stall, when readiness has gone; a longer datagram is cut
    // to max_bytes.
    ssize_t n = ::recvfrom(fd_, buffer_.data(), max_bytes, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&r.sender.storage), &r.sender.length);
    if (n < 0) {
        // ECONNREFUSED is how Linux reports a refused earlier datagram, as Windows does with
        // WSAECONNRESET; a spurious wake-up finds nothing pending.
        if (errno == ECONNREFUSED || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "recvfrom");
    }
    r.bytes = std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n));
    return r;
}

void UdpSocket::send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to) {
    // Without blocking, a full send buffer raises system_error with EAGAIN instead of holding up
    // the loop.
    ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT, to.get(), to.length);
    if (n < 0) {
        // A refusal of an earlier datagram may surface here as well; it is no fault of this send.
        if (errno == ECONNREFUSED) return;
        throw std::system_error(errno, std::generic_category(), "sendto");
    }
}

std::optional<Received> safe_recvfrom(UdpSocket& sock, std::size_t max_bytes) { return sock.receive(max_bytes); }

}  // namespace router
