/*
 * Builds JSON-ready copies of values and walks a value along a path of steps. get_info copies
 * sequences and maps recursively and replaces byte strings and objects with their descriptive
 * text. lookup_path applies step_into once per step, and each step indexes a map, a sequence, a
 * text or an object. try_retype turns URL segments into the integer, real or text steps that
 * lookup_path takes.
 */
#include "web/json_view.hpp"

#include <optional>
#include <string>

#include "kellib/text_number.hpp"
#include "kellib/utf8.hpp"

namespace web {
namespace {

// The start of every code point in `s`; a byte that starts no valid sequence counts as one.
std::vector<std::size_t> code_point_starts(const std::string& s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < s.size();) {
        starts.push_back(i);
        std::size_t n = kel::utf8_sequence_length(s, i);
        i += n ? n : 1;
    }
    return starts;
}

// Yields the part of `v` that one step names, or nothing; a kind it cannot index, such as a
// number, none or bytes, yields nothing.
std::optional<kel::Value> step_into(const kel::Value& v, const kel::Value& step) {
    switch (v.kind()) {
    case kel::Value::Kind::Map: {
        const kel::Map& m = v.as_map();
        // A text step finds text keys only; looking up without interning keeps URL texts out of
        // the symbol table.
        const kel::Value* found = step.is_text()  ? m.find_text(step.as_text())
                                  : step.is_int() ? m.find(kel::Key(step.as_int()))
                                                  : nullptr;
        if (found) return *found;
        return std::nullopt;
    }
    case kel::Value::Kind::Seq: {
        if (!step.is_int()) return std::nullopt;
        const auto& seq = v.as_seq();
        auto n = static_cast<std::int64_t>(seq.size());
        std::int64_t i = step.as_int();
        // Negative indexes count from the end: -1 on three items is index 2, while -4 is still out
        // of range.
        if (i < 0) i += n;
        if (i < 0 || i >= n) return std::nullopt;
        return seq[static_cast<std::size_t>(i)];
    }
    case kel::Value::Kind::Text: {
        if (!step.is_int()) return std::nullopt;
        const std::string& s = v.as_text();
        // Text is indexed by code point, not by byte: on "aé" (bytes 61 C3 A9), step 1 and step -1
        // both give "é", the bytes from 1 to 3.
        auto starts = code_point_starts(s);
        auto n = static_cast<std::int64_t>(starts.size());
        std::int64_t i = step.as_int();
        if (i < 0) i += n;
        if (i < 0 || i >= n) return std::nullopt;
        std::size_t from = starts[static_cast<std::size_t>(i)];
        std::size_t to = static_cast<std::size_t>(i) + 1 < starts.size() ? starts[static_cast<std::size_t>(i) + 1] : s.size();
        return kel::Value(s.substr(from, to - from));
    }
    case kel::Value::Kind::Object:
        try {
            return v.as_object().step(step);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    default: return std::nullopt;
    }
}

}  // namespace

kel::Value get_info(const kel::Value& v) {
    switch (v.kind()) {
    case kel::Value::Kind::Seq: {
        kel::Value::Seq out;
        out.reserve(v.as_seq().size());
        for (const auto& e : v.as_seq()) out.push_back(get_info(e));
        return kel::Value(std::move(out));
    }
    case kel::Value::Kind::Map: {
        kel::Map out;
        out.reserve(v.as_map().size());
        for (const auto& [k, e] : v.as_map()) out.append_new(k, get_info(e));
        return kel::Value(std::move(out));
    }
    case kel::Value::Kind::Bytes:
    case kel::Value::Kind::Object: return kel::Value(v.describe());
    default: return v;
    }
}

kel::Value lookup_path(const kel::Value& root, std::span<const kel::Value> path) {
    kel::Value cur = root;
    for (const auto& step : path) {
        auto next = step_into(cur, step);
        // A failed step yields the default value, so a path that ends on a stored none reads the
        // same as a missing one.
        if (!next) return {};
        cur = std::move(*next);
    }
    return cur;
}

kel::Value try_retype(std::string_view segment) {
    // Integer parsing comes first, so "7" becomes Int 7 and not Real 7.0.
    if (auto i = kel::parse_int(segment)) return kel::Value(*i);
    if (auto d = kel::parse_real(segment)) return kel::Value(*d);
    // "1,5" fails as a real and is retried as "1.5"; "a,b" still fails after the swap and stays
    // text with its comma.
    if (segment.find(',') != std::string_view::npos) {
        std::string dotted(segment);
        for (char& c : dotted)
            if (c == ',') c = '.';
        if (auto d = kel::parse_real(dotted)) return kel::Value(*d);
    }
    return kel::Value(std::string(segment));
}

}  // namespace web
