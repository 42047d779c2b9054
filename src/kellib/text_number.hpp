#pragma once
// Reading numbers from texts the way the installation's files and command lines write them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kel {

// The text without the blanks around it.
std::string_view trim(std::string_view s);
// Equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

// A whole number: optional blanks, an optional sign, decimal digits, optional blanks. Nothing else; out of the 64-bit range gives nothing.
std::optional<std::int64_t> parse_int(std::string_view s);

// A real number: optional blanks, an optional sign, then decimal digits with an optional point and
// exponent, or inf/infinity/nan in any case, optional blanks.
std::optional<double> parse_real(std::string_view s);

}  // namespace kel
