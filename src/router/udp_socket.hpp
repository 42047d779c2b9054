#pragma once
// The router's datagram socket and its wait, the loop's edge to the network.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kellib/value.hpp"

namespace router {

// A socket address of either family, as the resolver gives it.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    // Host part equality (address only, port ignored).
    bool same_host(const SocketAddress& other) const;
    // The address as the router state shows it: host text and port; for IPv6 also the flow
    // information and the scope identifier.
    kel::Value to_value() const;
    // "('127.0.0.1', 2000)" or "('::1', 2000, 0, 0)".
    std::string to_text() const;
    // Builds the native address back from its state form (family and the sequence above).
    static SocketAddress from_value(int af, const kel::Value& v);
};

// The platform's name of an address family: "AF_INET", "AF_INET6".
std::string family_name(int af);

struct Received {
    std::span<const std::uint8_t> bytes;  // valid until the next receive
    SocketAddress sender;
};

struct WaitResult {
    bool readable = false;
    bool writable = false;
    bool exceptional = false;
};

class UdpSocket {
public:
    // A datagram socket of the family, neither bound nor connected: the system gives it a local
    // port at the first send.
    explicit UdpSocket(int af);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int family() const { return af_; }
    void close();

    // Waits at most `timeout` seconds until the socket is readable, writable (only when asked) or
    // in an exceptional condition. An interrupted wait finds nothing.
    WaitResult wait(bool want_write, double timeout) const;
    // Takes one datagram of at most `max_bytes`; nothing when the system reports the earlier
    // datagram refused (Windows' WSAECONNRESET) or nothing is pending. Other failures throw.
    std::optional<Received> receive(std::size_t max_bytes);
    void send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to);

private:
    int fd_ = -1;
    int af_ = 0;
    std::vector<std::uint8_t> buffer_;
};

// Receive as the loop needs it: the datagram's bytes and the sender, or nothing.
std::optional<Received> safe_recvfrom(UdpSocket& sock, std::size_t max_bytes);

}  // namespace router
