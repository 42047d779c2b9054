#pragma once
// The JSON-lines text of the installation's record files: one record per line.
//
// Written: ", " between items and ": " between key and value, keys in the record's own order,
// every character outside printable ASCII as a \uXXXX escape (so a line is pure ASCII), non-finite
// reals as the bare words NaN, Infinity and -Infinity, integer keys as their decimal text.
// Read: one JSON value per (trimmed, non-empty) line, by RapidJSON, with NaN and Infinity
// accepted, so everything written reads back.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kellib/errors.hpp"
#include "kellib/value.hpp"

namespace kel {

// A record file that cannot be read as its form says; the message names the file and, for the
// line forms, the line ("day.jsons, line 3: not valid JSON: ...").
class RecordFormatError : public ValueError {
public:
    using ValueError::ValueError;
    const char* kind() const noexcept override { return "RecordFormatError"; }
};

// The platform's text line end: "\r\n" on Windows, "\n" elsewhere.
#if defined(_WIN32)
inline constexpr std::string_view text_line_end = "\r\n";
#else
inline constexpr std::string_view text_line_end = "\n";
#endif

// Appends the JSON text of `v` (no line end). TypeError for a byte string or an object, which JSON
// cannot carry; ValueError for a text that is not valid UTF-8. On failure `out` may hold a part.
void append_json(std::string& out, const Value& v);
std::string to_json(const Value& v);

// Bytes a text parsed in place needs from its end on: text[size] is overwritten with the end
// marker, and the string scan reads whole aligned 16-byte blocks, up to 15 bytes beyond it.
inline constexpr std::size_t json_scan_room = 16;

// Reads one JSON value from `text`, which must hold exactly one value (white space around it
// aside). `text` is parsed in place and left changed; the buffer must hold json_scan_room bytes
// from text[size] on, the first of them writable (it is overwritten). Nesting deeper than
// max_json_depth is refused. On failure throws RecordFormatError naming `source` and, when not
// 0, the line ("day.jsons, line 3: ...").
inline constexpr int max_json_depth = 512;
Value parse_json_in_place(char* text, std::size_t size, std::string_view source, std::size_t line = 0);

// The same, keeping its working memory from one value to the next: what a reader of many lines uses.
class JsonParser {
public:
    JsonParser();
    ~JsonParser();
    JsonParser(const JsonParser&) = delete;
    JsonParser& operator=(const JsonParser&) = delete;
    Value parse_in_place(char* text, std::size_t size, std::string_view source, std::size_t line = 0);

private:
    class Builder;
    std::unique_ptr<Builder> builder_;
};
// The same on a copy of `text`.
Value parse_json(std::string_view text, std::string_view source = "<text>");

}  // namespace kel
