#pragma once
// Text codecs for the installation's files. The INI files are in Windows code page 1250; inside the
// program every text is UTF-8.
//
// Reading refuses the five bytes that code page 1250 leaves undefined (0x81, 0x83, 0x88, 0x90, 0x98).
// Writing refuses a character that code page 1250 cannot hold: the whole text is converted before
// anything is written, so a refused character leaves the destination untouched.
#include <string>
#include <string_view>

#include "kellib/errors.hpp"

namespace kel {

// A text that cannot be decoded from, or encoded into, the encoding asked for.
class EncodingError : public ValueError {
public:
    using ValueError::ValueError;
    const char* kind() const noexcept override { return "EncodingError"; }
};

// Code page 1250 bytes to UTF-8. `source` names the text in the error ("settings.ini"); the error
// names the byte, its position and line.
std::string cp1250_to_utf8(std::string_view bytes, std::string_view source = "<text>");

// UTF-8 to code page 1250. A character that the code page lacks, or a text that is not valid UTF-8,
// is an EncodingError naming the character and its position.
std::string utf8_to_cp1250(std::string_view text, std::string_view source = "<text>");

// True for the names under which the installation's files name code page 1250 ("cp1250",
// "windows-1250", any case).
bool is_cp1250(std::string_view encoding);

// Bytes in `encoding` to UTF-8: code page 1250 as above, "utf-8" checked for validity, any other
// name that iconv knows converted by iconv.
std::string decode_text(std::string_view bytes, std::string_view encoding, std::string_view source = "<text>");

// UTF-8 to `encoding`; the counterpart of decode_text.
std::string encode_text(std::string_view text, std::string_view encoding, std::string_view source = "<text>");

}  // namespace kel
