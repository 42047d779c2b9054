/*
 * Resolves a host and numeric port through getaddrinfo, then copies the first answer's family and
 * raw address into a Resolved before freeing the list.
 */
#include "app/resolver.hpp"

#include <netdb.h>

#include <cstring>

#include "kellib/log.hpp"

namespace router {

std::optional<Resolved> resolve(const std::string& host, std::int64_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
    int count = 0;
    for (addrinfo* p = res; p; p = p->ai_next) ++count;
    if (count > 1) kel::log::warn("resolver returned {} results, using first one", count);
    Resolved r{res->ai_family, {}};
    // The address bytes are copied out because freeaddrinfo below releases the list they live in.
    std::memcpy(&r.addr.storage, res->ai_addr, res->ai_addrlen);
    r.addr.length = res->ai_addrlen;
    freeaddrinfo(res);
    return r;
}

}  // namespace router
