/*
 * Implements the dynamic value's number conversion, truth, equality, sameness and readable text,
 * and the insertion-ordered map behind map values. Containers sit behind shared pointers to const,
 * and mut_seq and mut_map copy one that anyone else holds before handing out a writable reference.
 * A Map stays a plain vector searched linearly until it passes linear_limit entries. After that it
 * keeps by_symbol_ and by_int_ in step with entries_ on each append and rebuilds them after an
 * erase. format_real gives reals their text in repr.
 */
#include "kellib/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace kel {

// The default object has no path steps, so every key gives nothing.
std::optional<Value> Object::step(const Value&) const { return std::nullopt; }

Symbol Key::as_symbol() const { return Symbol(symbol_id()); }

// Integer keys come back as integer values and text keys as text values, so repr prints them as 3
// or 'name'.
Value Key::to_value() const { return is_int_ ? Value(v_) : Value(as_text()); }

// ---------------------------------------------------------------------------------------------

Value::Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}

const Map& Value::as_map() const { return *std::get<std::shared_ptr<const Map>>(v_); }

double Value::to_real() const {
    switch (kind()) {
    case Kind::Bool: return as_bool() ? 1.0 : 0.0;
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::Real: return as_real();
    // None, texts, byte strings, containers and objects have no numeric value; the message carries
    // the value's repr.
    default: throw std::invalid_argument("not a number: " + repr());
    }
}

Value::Seq& Value::mut_seq() {
    auto& p = std::get<std::shared_ptr<const Seq>>(v_);
    // A shared container is copied first, so other values holding it keep the old contents; a sole
    // owner is written in place.
    if (p.use_count() != 1) p = std::make_shared<const Seq>(*p);
    return const_cast<Seq&>(*p);
}

Map& Value::mut_map() {
    auto& p = std::get<std::shared_ptr<const Map>>(v_);
    if (p.use_count() != 1) p = std::make_shared<const Map>(*p);
    return const_cast<Map&>(*p);
}

bool Value::truth() const {
    switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return as_bool();
    case Kind::Int: return as_int() != 0;
    case Kind::Real: return as_real() != 0.0;
    case Kind::Text: return !as_text().empty();
    case Kind::Bytes: return !as_bytes().empty();
    case Kind::Seq: return !as_seq().empty();
    case Kind::Map: return !as_map().empty();
    case Kind::Object: return true;
    }
    return true;
}

bool operator==(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) {
        // A real on either side compares both as doubles; otherwise both are integers or truth
        // values, so true == 1.
        if (a.is_real() || b.is_real()) return a.to_real() == b.to_real();
        return a.to_int() == b.to_int();
    }
    // Past this point the kinds must match exactly, so 1 and '1' differ.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case Value::Kind::None: return true;
    case Value::Kind::Text: return a.as_text() == b.as_text();
    case Value::Kind::Bytes: return a.as_bytes() == b.as_bytes();
    case Value::Kind::Seq: return a.as_seq() == b.as_seq();
    case Value::Kind::Map: return a.as_map() == b.as_map();
    case Value::Kind::Object: return a.object_ptr() == b.object_ptr();
    // Bool, Int and Real never reach the switch, having been handled as numbers above.
    default: return false;
    }
}

bool Value::same(const Value& other) const {
    if (kind() != other.kind()) return false;
    switch (kind()) {
    case Kind::None: return true;
    case Kind::Bool: return as_bool() == other.as_bool();
    case Kind::Int: return as_int() == other.as_int();
    case Kind::Real: {
        double x = as_real(), y = other.as_real();
        // Reals are the same when equal and of the same sign, so 0.0 and -0.0 differ, while any
        // NaN is the same as any NaN.
        return x == y ? std::signbit(x) == std::signbit(y) : (std::isnan(x) && std::isnan(y));
    }
    case Kind::Text:
        // Sharing one string is a quick yes; otherwise the characters decide.
        return std::get<Text>(v_).p == std::get<Text>(other.v_).p || as_text() == other.as_text();
    case Kind::Bytes: return as_bytes() == other.as_bytes();
    case Kind::Seq: {
        const Seq &x = as_seq(), &y = other.as_seq();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!x[i].same(y[i])) return false;
        return true;
    }
    case Kind::Map: {
        const Map &x = as_map(), &y = other.as_map();
        // A map object is the same as itself; otherwise entries must match in order, so maps with
        // the same entries in another order are not the same, unlike under ==.
        if (&x == &y) return true;
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!(x.entry(i).first == y.entry(i).first) || !x.entry(i).second.same(y.entry(i).second))
                return false;
        return true;
    }
    case Kind::Object: return object_ptr() == other.object_ptr();
    }
    return false;
}

namespace {

// Texts keep bytes from 0x80 up as they are, so UTF-8 shows as written, while byte strings print
// them as \xNN; control bytes other than newline, return and tab, and 0x7f, are escaped in both.
std::string quote(const std::string& s, bool bytes) {
    // Single quotes like the installation's other tools print them; bytes outside printable
    // ASCII as \xNN.
    std::string out = bytes ? "b'" : "'";
    for (unsigned char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f || (bytes && c >= 0x80)) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '\'';
    return out;
}

}  // namespace

std::string Value::repr() const {
    switch (kind()) {
    case Kind::None: return "None";
    case Kind::Bool: return as_bool() ? "True" : "False";
    case Kind::Int: return std::to_string(as_int());
    case Kind::Real: return format_real(as_real());
    case Kind::Text: return quote(as_text(), false);
    case Kind::Bytes: return quote(as_bytes(), true);
    case Kind::Seq: {
        std::string out = "[";
        for (std::size_t i = 0; i < as_seq().size(); ++i) {
            if (i) out += ", ";
            out += as_seq()[i].repr();
        }
        return out + "]";
    }
    case Kind::Map: {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, v] : as_map()) {
            if (!first) out += ", ";
            first = false;
            // Keys go through to_value, so a text key is quoted and an integer key is bare: {'a':
            // 1, 2: 'b'}.
            out += k.to_value().repr();
            out += ": ";
            out += v.repr();
        }
        return out + "}";
    }
    case Kind::Object: return as_object().describe();
    }
    return {};
}

std::string Value::describe() const {
    // Byte strings and objects take the same forms as in repr; every other kind uses repr.
    if (is_bytes()) return quote(as_bytes(), true);
    if (kind() == Kind::Object) return as_object().describe();
    return repr();
}

// ---------------------------------------------------------------------------------------------

Map::Map(std::initializer_list<Entry> entries) {
    // Going through put means a key repeated in the list keeps its first place and takes its last
    // value.
    for (const auto& [k, v] : entries) put(k, v);
}

void Map::clear() {
    entries_.clear();
    by_symbol_.clear();
    by_int_.clear();
    // Back to linear search; the index is built again once the map grows past linear_limit.
    indexed_ = false;
}

std::ptrdiff_t Map::position(const Key& k) const {
    // Unindexed maps compare keys one by one; Key equality needs the same number or symbol id and
    // the same key type.
    if (!indexed_) {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].first == k) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    if (k.is_int()) {
        auto it = by_int_.find(k.as_int());
        return it == by_int_.end() ? -1 : it->second;
    }
    std::size_t id = k.symbol_id();
    // by_symbol_ holds position + 1 so that 0 means absent; a symbol interned after the table was
    // last sized has an id past its end and is absent as well.
    return id < by_symbol_.size() ? by_symbol_[id] - 1 : -1;
}

void Map::index(const Key& k, std::size_t pos) {
    if (k.is_int()) {
        by_int_[k.as_int()] = static_cast<std::int32_t>(pos);
        return;
    }
    std::size_t id = k.symbol_id();
    // Growing to at least Symbol::count() leaves a slot for every symbol interned so far, so other
    // known names need no further resize.
    if (id >= by_symbol_.size()) by_symbol_.resize(std::max<std::size_t>(id + 1, Symbol::count()), 0);
    by_symbol_[id] = static_cast<std::int32_t>(pos + 1);
}

void Map::rebuild_index() {
    indexed_ = true;
    // Every slot starts at 0, meaning absent, before the entries are entered in order.
    by_symbol_.assign(Symbol::count(), 0);
    by_int_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index(entries_[i].first, i);
}

const Value* Map::find(const Key& k) const {
    auto p = position(k);
    return p < 0 ? nullptr : &entries_[static_cast<std::size_t>(p)].second;
}

const Value* Map::find_text(std::string_view text) const {
    // Symbol::find does not intern, so an unknown text finds nothing without growing the symbol
    // table.
    auto s = Symbol::find(text);
    return s ? find(Key(*s)) : nullptr;
}

const Value& Map::at(const Key& k) const {
    if (const Value* v = find(k)) return *v;
    // The exception's message is the key's repr, such as 'name' or 3.
    throw std::out_of_range(k.to_value().repr());
}

void Map::append_new(const Key& k, Value v) {
    entries_.emplace_back(k, std::move(v));
    // Once indexed, each append adds its own slot; the 9th entry of an unindexed map takes it past
    // linear_limit 8 and builds the whole table.
    if (indexed_)
        index(k, entries_.size() - 1);
    else if (entries_.size() > linear_limit)
        rebuild_index();
}

void Map::put(const Key& k, Value v) {
    auto p = position(k);
    if (p >= 0)
        entries_[static_cast<std::size_t>(p)].second = std::move(v);
    else
        append_new(k, std::move(v));
}

bool Map::put_if_changed(const Key& k, const Value& v) {
    auto p = position(k);
    if (p < 0) {
        append_new(k, v);
        return true;
    }
    Value& cur = entries_[static_cast<std::size_t>(p)].second;
    // Compared with same, so replacing 1 by 1.0 counts as a change and is stored.
    if (cur.same(v)) return false;
    cur = v;
    return true;
}

Value& Map::operator[](const Key& k) {
    auto p = position(k);
    if (p < 0) {
        // A missing key is appended as none and its slot returned; the reference points into
        // entries_, so a later append can move it.
        append_new(k, Value());
        return entries_.back().second;
    }
    return entries_[static_cast<std::size_t>(p)].second;
}

bool Map::erase(const Key& k) {
    auto p = position(k);
    if (p < 0) return false;
    entries_.erase(entries_.begin() + p);
    // Erasing shifts every later entry down one place, so the stored positions are rebuilt rather
    // than patched; the map stays indexed even when it shrinks.
    if (indexed_) rebuild_index();
    return true;
}

std::vector<Key> Map::keys() const {
    std::vector<Key> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}

bool operator==(const Map& a, const Map& b) {
    if (a.size() != b.size()) return false;
    // Order does not matter here and values compare with Value ==, so {'a': 1} equals {'a': 1.0}.
    for (const auto& [k, v] : a) {
        const Value* w = b.find(k);
        if (!w || !(*w == v)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

std::string format_real(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in scientific form, then laid out by the magnitude rules.
    char buf[64];
    // to_chars without a precision gives the shortest digits that read back exactly, such as
    // 1.4e-02 for 0.014.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    auto e = sci.find('e');
    std::string mant = sci.substr(0, e);
    int exp = std::stoi(sci.substr(e + 1));
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    // Exponent form outside [1e-4, 1e16): 1e16 has digits '1' and exponent 16 and prints 1e+16.
    if (exp < -4 || exp >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        return out + eb;
    }
    // Below 1, -exp - 1 zeros go between the point and the digits: 0.014 has exponent -2, so one
    // zero, giving 0.014.
    if (exp < 0) return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    auto int_len = static_cast<std::size_t>(exp + 1);
    // When every digit falls in the integer part, zeros pad it and .0 follows: 1200.0 has digits
    // '12' and exponent 3, giving 1200.0.
    if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0') + ".0";
    // Otherwise the point goes after exp + 1 digits: 1234.5 has digits '12345' and exponent 3,
    // giving 1234.5.
    return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

}  // namespace kel
