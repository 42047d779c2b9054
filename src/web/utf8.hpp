#pragma once
// UTF-8 helpers for URL and JSON text: texts may hold any bytes, so every reader copes with
// sequences that are not valid.
#include <cstddef>
#include <string>
#include <string_view>

namespace web {

// The length of the valid UTF-8 sequence that starts at `i` (its code point in `cp`), or 0 when
// none starts there: overlong forms, surrogates and code points beyond U+10FFFF are not valid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, char32_t* cp = nullptr);

// The text with every byte that starts no valid sequence replaced by U+FFFD.
std::string utf8_repaired(std::string_view s);

}  // namespace web
