/*
 * Walks a text one sequence at a time with utf8_sequence_length, either reporting the first byte
 * that starts no valid sequence or copying the text with each such byte replaced.
 */
#include "kellib/utf8.hpp"

namespace kel {

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) return i;
        i += n;
    }
    return std::nullopt;
}

std::string utf8_repaired(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s, i);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // Each bad byte gets its own U+FFFD and the scan goes on at the next byte, so a
            // cut-off four-byte sequence gives several replacements.
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

}  // namespace kel
