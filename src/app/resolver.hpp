#pragma once
// Turns the configured board address into a socket address through the system's resolver.
#include <cstdint>
#include <optional>
#include <string>

#include "router/udp_socket.hpp"

namespace router {

struct Resolved {
    int af;
    SocketAddress addr;
};

// Asks the system's resolver without restricting family or socket kind and takes the first answer
// (warning "resolver returned <n> results, using first one" when there are several); nothing when it
// cannot resolve.
std::optional<Resolved> resolve(const std::string& host, std::int64_t port);

}  // namespace router
