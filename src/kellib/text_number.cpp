/*
 * Parses and compares text. trim strips isspace characters at both ends, and iequals compares byte
 * for byte after tolower. parse_int reads a signed 64-bit decimal with overflow checks. parse_real
 * checks a decimal literal, or an inf, infinity or nan word, before converting it.
 */
#include "kellib/text_number.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace kel {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
    s = trim(s);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // Rejects an empty body or one that starts or ends in a non-digit, such as "+" or "12a". Inner
    // characters are checked in the loop.
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front())) ||
        !std::isdigit(static_cast<unsigned char>(s.back())))
        return std::nullopt;
    unsigned long long v = 0;
    // The negative limit is one larger because int64 reaches -9223372036854775808 but only
    // +9223372036854775807.
    const unsigned long long limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Stops before overflow: v*10+d fits under limit L exactly when v <= (L-d)/10. For a
        // positive "9223372036854775808", the last digit 8 fails because 922337203685477580 >
        // 922337203685477579.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // The minimum cannot be made by negating a positive int64, so it is returned directly.
    if (neg) return v == 9223372036854775808ull ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(v);
    return static_cast<std::int64_t>(v);
}

std::optional<double> parse_real(std::string_view s) {
    s = trim(s);
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        neg = body.front() == '-';
        body.remove_prefix(1);
    }
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // A sign on nan is accepted and dropped.
    if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // digits [. digits] [e [sign] digits], at least one digit in the mantissa
    std::size_t i = 0, mant_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mant_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mant_digits;
    }
    // A digit is required before or after the point: "1." and ".5" pass, while "." and "e5" fail.
    if (mant_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    // The sign stays in the text handed to strtod, and the grammar check above means strtod
    // consumes the whole text.
    std::string text(s);
    errno = 0;
    double v = std::strtod(text.c_str(), nullptr);  // overflow gives inf, as a reader of reals expects
    return v;
}

}  // namespace kel
