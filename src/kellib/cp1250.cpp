/*
 * Converts text between UTF-8 and other encodings through iconv, handling code page 1250 and UTF-8
 * by name before the general path. Each direction first checks its input (undefined code page
 * bytes, or invalid UTF-8), then runs run_iconv over the whole text. On failure it turns the
 * failing input position into an EncodingError naming the source, the line found by line_of, and
 * the byte or character at fault. Nothing is returned until the whole text has converted, so a
 * caller never receives a partial result.
 */
#include "kellib/cp1250.hpp"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "kellib/utf8.hpp"

namespace kel {
namespace {

// The line (from 1) that holds byte `pos`; CR LF, LF and CR each end a line.
std::size_t line_of(std::string_view s, std::size_t pos) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < pos && i < s.size(); ++i) {
        // A CR counts only when no LF follows it, so CR LF ends one line, not two; a CR as the
        // last byte still counts.
        if (s[i] == '\n' || (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n'))) ++line;
    }
    return line;
}

// "U+017D 'Ž'" for the character at `i` of a valid UTF-8 text.
std::string describe_char(std::string_view s, std::size_t i) {
    char32_t cp = 0;
    std::size_t n = utf8_sequence_length(s, i, &cp);
    // A zero length means no valid sequence starts at i, so the raw byte is shown instead.
    if (n == 0) return format("byte 0x%02x", static_cast<unsigned char>(s[i]));
    return format("character U+%04X '%.*s'", static_cast<std::uint32_t>(cp), static_cast<int>(n), s.data() + i);
}

struct IconvResult {
    std::string out;
    int err = 0;          // 0, EILSEQ or EINVAL
    std::size_t pos = 0;  // input position of the failure
};

IconvResult run_iconv(std::string_view in, const char* to, const char* from) {
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw EncodingError(format("unknown text encoding %s", std::strcmp(to, "UTF-8") == 0 ? from : to));
    IconvResult r;
    // Four output bytes per input byte plus a margin is a first guess; E2BIG below doubles the
    // buffer as often as needed.
    r.out.resize(in.size() * 4 + 16);
    char* inp = const_cast<char*>(in.data());
    std::size_t inleft = in.size();
    char* outp = r.out.data();
    std::size_t outleft = r.out.size();
    while (inleft > 0) {
        std::size_t rc = ::iconv(cd, &inp, &inleft, &outp, &outleft);
        // Any return other than -1 means iconv consumed all remaining input.
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) {
            std::size_t used = static_cast<std::size_t>(outp - r.out.data());
            r.out.resize(r.out.size() * 2);
            // Resizing may move the buffer, so the output pointer is rebuilt from the count of
            // bytes already written.
            outp = r.out.data() + used;
            outleft = r.out.size() - used;
            continue;
        }
        // EILSEQ (a sequence that cannot be converted) or EINVAL (input ending inside a sequence)
        // stops the loop; pos is where iconv stopped.
        r.err = errno;
        r.pos = static_cast<std::size_t>(inp - in.data());
        break;
    }
    // The flush call writes any closing shift sequence of a stateful encoding; it is skipped after
    // a failure.
    if (r.err == 0) ::iconv(cd, nullptr, nullptr, &outp, &outleft);
    r.out.resize(static_cast<std::size_t>(outp - r.out.data()));
    ::iconv_close(cd);
    return r;
}

bool is_utf8_name(std::string_view e) {
    std::string l;
    for (char c : e) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l == "utf-8" || l == "utf8" || l == "utf_8";
}

}  // namespace

bool is_cp1250(std::string_view encoding) {
    std::string l;
    for (char c : encoding) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l == "cp1250" || l == "windows-1250" || l == "windows1250" || l == "cp-1250" || l == "1250";
}

std::string cp1250_to_utf8(std::string_view bytes, std::string_view source) {
    // The code page leaves five bytes undefined; refuse them before conversion, whatever iconv
    // would make of them.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x81 || c == 0x83 || c == 0x88 || c == 0x90 || c == 0x98)
            throw EncodingError(format("%.*s, line %zu: byte 0x%02x at position %zu is undefined in code page 1250",
                                       static_cast<int>(source.size()), source.data(), line_of(bytes, i), c, i));
    }
    IconvResult r = run_iconv(bytes, "UTF-8", "CP1250");
    // r.pos can equal bytes.size() when the input ends inside a sequence; the byte is then shown
    // as 0x00.
    if (r.err != 0)
        throw EncodingError(format("%.*s, line %zu: byte 0x%02x at position %zu cannot be decoded from code page 1250",
                                   static_cast<int>(source.size()), source.data(), line_of(bytes, r.pos),
                                   r.pos < bytes.size() ? static_cast<unsigned char>(bytes[r.pos]) : 0u, r.pos));
    return std::move(r.out);
}

std::string utf8_to_cp1250(std::string_view text, std::string_view source) {
    // Validating first means a failure below can be reported as an unwritable character, which
    // describe_char decodes at r.pos.
    if (auto bad = first_invalid_utf8(text))
        throw EncodingError(format("%.*s, line %zu: byte 0x%02x at position %zu is not valid UTF-8",
                                   static_cast<int>(source.size()), source.data(), line_of(text, *bad),
                                   static_cast<unsigned char>(text[*bad]), *bad));
    IconvResult r = run_iconv(text, "CP1250", "UTF-8");
    if (r.err != 0)
        throw EncodingError(format("%.*s, line %zu: %s at position %zu cannot be written in code page 1250",
                                   static_cast<int>(source.size()), source.data(), line_of(text, r.pos),
                                   describe_char(text, r.pos).c_str(), r.pos));
    return std::move(r.out);
}

std::string decode_text(std::string_view bytes, std::string_view encoding, std::string_view source) {
    if (is_cp1250(encoding)) return cp1250_to_utf8(bytes, source);
    if (is_utf8_name(encoding)) {
        if (auto bad = first_invalid_utf8(bytes))
            throw EncodingError(format("%.*s, line %zu: byte 0x%02x at position %zu is not valid UTF-8",
                                       static_cast<int>(source.size()), source.data(), line_of(bytes, *bad),
                                       static_cast<unsigned char>(bytes[*bad]), *bad));
        return std::string(bytes);
    }
    // iconv_open needs a NUL-terminated name, which a string_view does not guarantee.
    std::string enc(encoding);
    IconvResult r = run_iconv(bytes, "UTF-8", enc.c_str());
    if (r.err != 0)
        throw EncodingError(format("%.*s, line %zu: byte 0x%02x at position %zu cannot be decoded from %s",
                                   static_cast<int>(source.size()), source.data(), line_of(bytes, r.pos),
                                   r.pos < bytes.size() ? static_cast<unsigned char>(bytes[r.pos]) : 0u, r.pos,
                                   enc.c_str()));
    return std::move(r.out);
}

std::string encode_text(std::string_view text, std::string_view encoding, std::string_view source) {
    if (is_cp1250(encoding)) return utf8_to_cp1250(text, source);
    // The text is validated for every target, UTF-8 included, before it is copied or converted.
    if (auto bad = first_invalid_utf8(text))
        throw EncodingError(format("%.*s, line %zu: byte 0x%02x at position %zu is not valid UTF-8",
                                   static_cast<int>(source.size()), source.data(), line_of(text, *bad),
                                   static_cast<unsigned char>(text[*bad]), *bad));
    if (is_utf8_name(encoding)) return std::string(text);
    std::string enc(encoding);
    IconvResult r = run_iconv(text, enc.c_str(), "UTF-8");
    if (r.err != 0)
        throw EncodingError(format("%.*s, line %zu: %s at position %zu cannot be written in %s",
                                   static_cast<int>(source.size()), source.data(), line_of(text, r.pos),
                                   describe_char(text, r.pos).c_str(), r.pos, enc.c_str()));
    return std::move(r.out);
}

}  // namespace kel
