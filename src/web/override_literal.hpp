#pragma once
// The value of an override as the URL gives it: exactly one literal, never evaluated.
#include <optional>
#include <string_view>

#include "kellib/value.hpp"

namespace web {

// An integer, a real (with a point or an exponent), true/false or none in any case, white space
// around ignored; nothing for anything else (the empty text included).
std::optional<kel::Value> read_override_literal(std::string_view text);

}  // namespace web
