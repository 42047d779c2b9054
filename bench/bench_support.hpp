#pragma once
// Small pieces the bench programs share.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "router/udp_socket.hpp"

namespace bench {

// A datagram socket bound to 127.0.0.1 and a port the system picks; `where` receives the address.
inline int bind_loopback_udp(router::SocketAddress& where) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::memcpy(&where.storage, &a, sizeof a);
    where.length = sizeof a;
    return fd;
}

inline int port_of(const router::SocketAddress& a) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
}

}  // namespace bench
