#include "kellib/json_lines.hpp"
#include "kellib/utf8.hpp"

// Let RapidJSON scan strings and blanks sixteen bytes at a time where the processor can.
#if defined(__SSE4_2__)
#define RAPIDJSON_SSE42
#elif defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <limits>
#include <vector>

namespace kel {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
    char buf[6] = {'\\', 'u', hex_digits[(unit >> 12) & 15], hex_digits[(unit >> 8) & 15],
                   hex_digits[(unit >> 4) & 15], hex_digits[unit & 15]};
    out.append(buf, sizeof buf);
}

void append_json_text(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of printable ASCII that need no escape go in one piece.
        std::size_t j = i;
        while (j < s.size() && s[j] >= 0x20 && s[j] < 0x7F && s[j] != '"' && s[j] != '\\') ++j;
        out.append(s.data() + i, j - i);
        if (j == s.size()) break;
        i = j;
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        case '\b': out += "\\b"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        default: break;
        }
        char32_t cp = 0;
        std::size_t n = utf8_sequence_length(s, i, &cp);
        if (n == 0) throw ValueError("text is not valid UTF-8: " + Value(std::string(s)).repr());
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
        i += n;
    }
    out += '"';
}

void append_real(std::string& out, double d) {
    if (std::isnan(d))
        out += "NaN";
    else if (std::isinf(d))
        out += d < 0 ? "-Infinity" : "Infinity";
    else
        out += format_real(d);
}

}  // namespace

void append_json(std::string& out, const Value& v) {
    switch (v.kind()) {
    case Value::Kind::None: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.as_int()); return;
    case Value::Kind::Real: append_real(out, v.as_real()); return;
    case Value::Kind::Text: append_json_text(out, v.as_text()); return;
    case Value::Kind::Seq: {
        out += '[';
        bool first = true;
        for (const Value& e : v.as_seq()) {
            if (!first) out += ", ";
            first = false;
            append_json(out, e);
        }
        out += ']';
        return;
    }
    case Value::Kind::Map: {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v.as_map()) {
            if (!first) out += ", ";
            first = false;
            if (k.is_int()) {
                out += '"';
                out += std::to_string(k.as_int());
                out += '"';
            } else {
                append_json_text(out, k.as_text());
            }
            out += ": ";
            append_json(out, e);
        }
        out += '}';
        return;
    }
    case Value::Kind::Bytes:
    case Value::Kind::Object: break;
    }
    throw TypeError("not JSON serializable: " + v.describe());
}

std::string to_json(const Value& v) {
    std::string out;
    append_json(out, v);
    return out;
}


namespace {

}  // namespace

// Builds values from RapidJSON's events on an explicit stack, so nesting costs no recursion.
class JsonParser::Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonParser::Builder> {
public:
    bool too_deep = false;

    void clear() {
        values_.clear();
        keys_.clear();
        depth_ = 0;
        too_deep = false;
    }
    Value take() { return std::move(values_.back()); }

    bool Null() { return push(Value()); }
    bool Bool(bool b) { return push(Value(b)); }
    bool Int(int i) { return push(Value(i)); }
    bool Uint(unsigned u) { return push(Value(u)); }
    bool Int64(std::int64_t i) { return push(Value(i)); }
    bool Uint64(std::uint64_t u) {
        // Beyond the signed 64-bit range a whole number becomes a real, as larger ones already do.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return push(Value(static_cast<double>(u)));
        return push(Value(static_cast<std::int64_t>(u)));
    }
    bool Double(double d) { return push(Value(d)); }
    // Numbers come as their text and are converted here by std::from_chars, which is exact (the
    // shortest text that the writer gives reads back to the same double) and fast.
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        const char* end = s + n;
        char last = s[n - 1];
        if (last == 'N') return push(Value(std::numeric_limits<double>::quiet_NaN()));
        if (last == 'f' || last == 'y')
            return push(Value(s[0] == '-' ? -std::numeric_limits<double>::infinity()
                                          : std::numeric_limits<double>::infinity()));
        if (std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
            std::int64_t i;
            auto r = std::from_chars(s, end, i);
            if (r.ec == std::errc() && r.ptr == end) return push(Value(i));
            // Beyond the signed 64-bit range a whole number becomes a real.
        }
        double d;
        auto r = std::from_chars(s, end, d);
        if (r.ec == std::errc::result_out_of_range)
            d = std::strtod(s, nullptr);  // infinite when too large, zero when too small; stops at the number's end
        return push(Value(d));
    }
    bool String(const char* s, rapidjson::SizeType n, bool) { return push(Value(std::string(s, n))); }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        // Records repeat the same few keys line after line: a small cache saves interning each one
        // (a lock and a hash table lookup) again.
        std::string_view text(s, n);
        std::uint32_t h = 2166136261u;
        for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        KeySlot& slot = key_cache_[h % key_cache_size];
        if (!slot.key || slot.text != text) {
            slot.text.assign(text);
            slot.key = kel::Key(text);
        }
        keys_.push_back(*slot.key);
        return true;
    }
    bool StartObject() { return enter(); }
    bool StartArray() { return enter(); }
    bool EndObject(rapidjson::SizeType n) {
        Map m;
        m.reserve(n);
        auto v0 = values_.size() - n, k0 = keys_.size() - n;
        for (std::size_t i = 0; i < n; ++i) m.put(keys_[k0 + i], std::move(values_[v0 + i]));
        values_.resize(v0);
        keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(k0), keys_.end());
        --depth_;
        return push(Value(std::move(m)));
    }
    bool EndArray(rapidjson::SizeType n) {
        auto v0 = values_.size() - n;
        Value::Seq seq(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(v0)),
                       std::make_move_iterator(values_.end()));
        values_.resize(v0);
        --depth_;
        return push(Value(std::move(seq)));
    }

private:
    bool push(Value v) {
        values_.push_back(std::move(v));
        return true;
    }
    bool enter() {
        if (++depth_ > max_json_depth) too_deep = true;
        return !too_deep;
    }

    struct KeySlot {
        std::string text;
        std::optional<kel::Key> key;
    };
    static constexpr std::size_t key_cache_size = 256;

    std::vector<Value> values_;
    std::vector<kel::Key> keys_;
    int depth_ = 0;
    std::vector<KeySlot> key_cache_ = std::vector<KeySlot>(key_cache_size);
};

namespace {

constexpr unsigned parse_flags = rapidjson::kParseInsituFlag | rapidjson::kParseNanAndInfFlag |
                                 rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

// True when every byte is ASCII: eight bytes per step, as the lines that the writer makes are.
bool all_ascii(const char* s, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) & 0x80) return false;
    return true;
}

}  // namespace

JsonParser::JsonParser() : builder_(std::make_unique<Builder>()) {}
JsonParser::~JsonParser() = default;

Value parse_json_in_place(char* text, std::size_t size, std::string_view source, std::size_t line) {
    JsonParser parser;
    return parser.parse_in_place(text, size, source, line);
}

Value JsonParser::parse_in_place(char* text, std::size_t size, std::string_view source, std::size_t line) {
    // The whole line is checked as UTF-8 before parsing (cheaply when it is ASCII): bytes outside
    // texts would be refused by the parser anyway, so this is the same judgement as checking texts.
    if (!all_ascii(text, size) && !valid_utf8(std::string_view(text, size))) {
        std::string where(source);
        if (line) where += format(", line %zu", line);
        throw RecordFormatError(format("%s: not valid UTF-8", where.c_str()));
    }
    Builder& builder = *builder_;
    builder.clear();
    text[size] = '\0';
    rapidjson::InsituStringStream stream(text);
    rapidjson::Reader reader;
    rapidjson::ParseResult ok = reader.Parse<parse_flags>(stream, builder);
    std::string reason;
    if (!ok)
        reason = builder.too_deep ? format("nested deeper than %d levels", max_json_depth)
                                  : rapidjson::GetParseError_En(ok.Code());
    else if (stream.Tell() != size)  // a zero byte inside the line ended the text early
        reason = "unexpected zero byte";
    if (!reason.empty()) {
        std::size_t at = ok ? stream.Tell() : ok.Offset();
        std::string where(source);
        if (line) where += format(", line %zu", line);
        throw RecordFormatError(format("%s: not valid JSON: %s (column %zu)", where.c_str(), reason.c_str(), at + 1));
    }
    return builder.take();
}

Value parse_json(std::string_view text, std::string_view source) {
    std::string copy(text);
    copy.resize(text.size() + json_scan_room);
    return parse_json_in_place(copy.data(), text.size(), source);
}

}  // namespace kel
