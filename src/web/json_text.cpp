/*
 * Turns a kel::Value into JSON text by a recursive walk. write_value dispatches on the value's
 * kind: it hands strings to write_string, reals to write_real and map keys to write_key, and
 * recurses into sequences and maps. A Layout carries the separators and whether map keys are
 * sorted, and the whole walk passes it unchanged, so one call yields one uniform form. The two
 * public functions differ only in the Layout they pass and in the trailing line feed.
 */
#include "web/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kellib/utf8.hpp"

namespace web {
namespace {

// The separators written between items and between a key and its value; sort_keys orders map
// entries with key_less instead of keeping the map's own order.
struct Layout {
    const char* item_sep;
    const char* key_sep;
    bool sort_keys;
};

void write_hex4(std::string& out, unsigned v) {
    char buf[8];
    // The mask keeps the value to four hex digits, so the buffer of eight holds the backslash, the
    // u, four digits and the terminating NUL.
    std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xffffu);
    out += buf;
}

void write_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t n = kel::utf8_sequence_length(s, i, &cp);
        if (n == 0) {  // a byte that is no valid UTF-8: the replacement character
            cp = 0xfffd;
            n = 1;
        }
        i += n;
        switch (cp) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
        }
        if (cp < 0x20) {
            write_hex4(out, static_cast<unsigned>(cp));
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            write_hex4(out, static_cast<unsigned>(cp));
        } else {
            char32_t v = cp - 0x10000;
            write_hex4(out, static_cast<unsigned>(0xd800 + (v >> 10)));
            write_hex4(out, static_cast<unsigned>(0xdc00 + (v & 0x3ff)));
        }
    }
    out += '"';
}

void write_real(std::string& out, double d) {
    // NaN and the infinities go out as the bare words NaN, Infinity and -Infinity, without quotes.
    if (std::isnan(d))
        out += "NaN";
    else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
    else
        out += kel::format_real(d);
}

void write_key(std::string& out, const kel::Key& k) {
    // JSON keys are strings, so an integer key 3 goes out as "3".
    if (k.is_int())
        write_string(out, std::to_string(k.as_int()));
    else
        write_string(out, k.as_text());
}

// Integer keys by value, before text keys; text keys by code point (the byte order of UTF-8).
bool key_less(const kel::Key& a, const kel::Key& b) {
    if (a.is_int() != b.is_int()) return a.is_int();
    if (a.is_int()) return a.as_int() < b.as_int();
    return a.as_text() < b.as_text();
}

void write_value(std::string& out, const kel::Value& v, const Layout& layout) {
    switch (v.kind()) {
    case kel::Value::Kind::None: out += "null"; return;
    case kel::Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case kel::Value::Kind::Int: out += std::to_string(v.as_int()); return;
    case kel::Value::Kind::Real: write_real(out, v.as_real()); return;
    case kel::Value::Kind::Text: write_string(out, v.as_text()); return;
    case kel::Value::Kind::Seq: {
        out += '[';
        bool first = true;
        for (const auto& e : v.as_seq()) {
            if (!first) out += layout.item_sep;
            first = false;
            write_value(out, e, layout);
        }
        out += ']';
        return;
    }
    case kel::Value::Kind::Map: {
        const kel::Map& m = v.as_map();
        std::vector<const kel::Map::Entry*> entries;
        entries.reserve(m.size());
        // Entries are sorted through pointers, so the map itself stays as it is and no entry is
        // copied.
        for (const auto& e : m) entries.push_back(&e);
        if (layout.sort_keys)
            std::stable_sort(entries.begin(), entries.end(),
                             [](const auto* a, const auto* b) { return key_less(a->first, b->first); });
        out += '{';
        bool first = true;
        for (const auto* e : entries) {
            if (!first) out += layout.item_sep;
            first = false;
            write_key(out, e->first);
            out += layout.key_sep;
            write_value(out, e->second, layout);
        }
        out += '}';
        return;
    }
    case kel::Value::Kind::Bytes:
    case kel::Value::Kind::Object:
        // A view holds no objects; should one come here anyway, its descriptive text goes out.
        write_string(out, v.describe());
        return;
    }
}

}  // namespace

std::string reply_form(const kel::Value& view) {
    std::string out;
    write_value(out, view, Layout{",", ":", true});
    out += '\n';
    return out;
}

std::string event_form(const kel::Value& view) {
    std::string out;
    write_value(out, view, Layout{", ", ": ", false});
    return out;
}

}  // namespace web
