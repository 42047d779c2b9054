#pragma once
// UTF-8 checks for texts that may hold any bytes: names from the process image, INI files, record
// lines, URL and JSON texts. Overlong forms, surrogates and code points beyond U+10FFFF are not
// valid.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kel {

// The length of the valid UTF-8 sequence that starts at `i` (its code point in `cp`), or 0 when
// none starts there.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i, char32_t* cp = nullptr) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    std::size_t n;
    char32_t c;
    if (b0 < 0x80) {
        n = 1;
        c = b0;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2;
        c = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        c = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        c = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        c = (c << 6) | (byte(i + k) & 0x3f);
    }
    if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10ffff)) || (c >= 0xd800 && c <= 0xdfff)) return 0;
    if (cp) *cp = c;
    return n;
}

// The position of the first byte that starts no valid sequence, or nothing for a valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);

// Whether the whole text is valid UTF-8.
inline bool valid_utf8(std::string_view s) { return !first_invalid_utf8(s); }

// The text with every byte that starts no valid sequence replaced by U+FFFD.
std::string utf8_repaired(std::string_view s);

}  // namespace kel
