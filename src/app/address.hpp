#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace router {

using HostPort = std::pair<std::optional<std::string>, std::optional<std::int64_t>>;

// Reads "<address[:port]>": empty or absent gives (none, none); "host:port" splits at the one colon
// (the host may be empty; the port must be a whole number); anything else is a host alone. More
// than one colon, or an empty or non-numeric port, throws kel::ValueError.
HostPort parse_addr(const std::optional<std::string>& s);

}  // namespace router
