/*
 * Decodes percent escapes and checks UTF-8 for a request target. The target's path and its query
 * arguments both go through percent_decode, and paths are split into segments.
 */
#include "web/url_text.hpp"

#include "kellib/utf8.hpp"

namespace web {
namespace {

// Returns -1 for any character that is not a hex digit, which callers use as the "no escape" test.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string raw;
    raw.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            // For example "%2F" gives 2*16+15 = 47, a slash. A lone "%4" at the end fails the
            // check above and is kept as is.
            raw += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            raw += ' ';
        } else {
            raw += s[i];
        }
    }
    // Escapes can produce any byte, so the raw result is repaired to valid UTF-8 only after all of
    // them are decoded.
    return kel::utf8_repaired(raw);
}

// The split at "?" comes before decoding, so an encoded "%3F" stays inside the path. In a path,
// "+" is kept as is.
std::string target_path(std::string_view target) { return percent_decode(target.substr(0, target.find('?'))); }

std::optional<std::string> query_argument(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // The last pair has no "&" after it, so the rest of the query becomes empty and the loop
        // stops.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = pair.find('=');
        // Names are compared after decoding, so "a%62=1" matches "ab". A pair with no "=" yields
        // an empty string.
        if (percent_decode(pair.substr(0, eq), true) != name) continue;
        return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    }
    return std::nullopt;
}

std::vector<std::string> split_segments(std::string_view s) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        auto slash = s.find('/', from);
        // When no slash is left, npos minus `from` is huge and substr stops at the end. Empty
        // input therefore gives one empty segment.
        out.emplace_back(s.substr(from, slash - from));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    return out;
}

}  // namespace web
