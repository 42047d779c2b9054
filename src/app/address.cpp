/*
 * Splits an optional "host:port" text into an optional host and an optional whole-number port, and
 * throws kel::ValueError for extra colons or a port that does not parse.
 */
#include "app/address.hpp"

#include <algorithm>

#include "kellib/errors.hpp"
#include "kellib/text_number.hpp"

namespace router {

HostPort parse_addr(const std::optional<std::string>& s) {
    if (!s || s->empty()) return {std::nullopt, std::nullopt};
    auto colons = std::count(s->begin(), s->end(), ':');
    if (colons == 0) return {*s, std::nullopt};
    if (colons > 1) throw kel::ValueError(kel::format("too many values to unpack (expected 2): '%s'", s->c_str()));
    auto at = s->find(':');
    std::string port_text = s->substr(at + 1);
    auto port = kel::parse_int(port_text);
    if (!port) throw kel::ValueError(kel::format("invalid literal for int() with base 10: '%s'", port_text.c_str()));
    return {s->substr(0, at), *port};
}

}  // namespace router
