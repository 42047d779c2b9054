#include "web/override_literal.hpp"

#include "kellib/text_number.hpp"

namespace web {

std::optional<kel::Value> read_override_literal(std::string_view text) {
    std::string_view t = kel::trim(text);
    if (auto i = kel::parse_int(t)) return kel::Value(*i);
    // A real literal carries a point or an exponent, which also keeps out the words inf and nan.
    if (t.find_first_of(".eE") != std::string_view::npos)
        if (auto d = kel::parse_real(t)) return kel::Value(*d);
    if (kel::iequals(t, "true")) return kel::Value(true);
    if (kel::iequals(t, "false")) return kel::Value(false);
    if (kel::iequals(t, "none")) return kel::Value();
    return std::nullopt;
}

}  // namespace web
