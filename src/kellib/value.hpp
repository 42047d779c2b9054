#pragma once
// The dynamic value that the router state, command messages, the web views and the library's
// helpers carry: none, truth value, integer, real, text, sequence, map, byte string and object.
// Containers are shared and immutable once shared; the mutating accessors copy on write, so a
// value is cheap to copy (24 bytes, no allocation) and a published value never changes.
#include <compare>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kellib/symbol.hpp"

namespace kel {

class Value;
class Map;

// Anything that is not one of the plain kinds: the process-image accessor, a packet record.
// Web clients see its descriptive text; a path may step into it where `step` says so.
class Object {
public:
    virtual ~Object() = default;
    virtual std::string describe() const = 0;
    // The value found one step further down a path, or nothing.
    virtual std::optional<Value> step(const Value& key) const;
};

// A map key: a text (always interned) or an integer.
class Key {
public:
    Key(Symbol s) : v_(s.id()), is_int_(false) {}  // NOLINT(google-explicit-constructor)
    Key(std::string_view text) : Key(Symbol::intern(text)) {}  // NOLINT
    Key(const char* text) : Key(Symbol::intern(text)) {}  // NOLINT
    Key(const std::string& text) : Key(Symbol::intern(text)) {}  // NOLINT
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Key(I i) : v_(static_cast<std::int64_t>(i)), is_int_(true) {}  // NOLINT

    bool is_int() const { return is_int_; }
    bool is_text() const { return !is_int_; }
    std::int64_t as_int() const { return v_; }
    // The interned id of a text key: the index of by-symbol tables.
    std::uint32_t symbol_id() const { return static_cast<std::uint32_t>(v_); }
    Symbol as_symbol() const;
    const std::string& as_text() const { return as_symbol().str(); }
    // The key as messages and files name it: the text, or the integer in decimal.
    std::string name() const { return is_int_ ? std::to_string(v_) : as_text(); }
    // The key as a value: a text or an integer.
    Value to_value() const;

    friend bool operator==(const Key& a, const Key& b) { return a.v_ == b.v_ && a.is_int_ == b.is_int_; }

private:
    std::int64_t v_;
    bool is_int_;
};

class Value {
public:
    enum class Kind : std::uint8_t { None, Bool, Int, Real, Text, Seq, Map, Bytes, Object };
    using Seq = std::vector<Value>;

    Value() = default;
    Value(std::nullptr_t) {}  // NOLINT
    Value(bool b) : v_(b) {}  // NOLINT
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Value(I i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
    Value(double d) : v_(d) {}  // NOLINT
    Value(const char* s) : Value(std::string(s)) {}  // NOLINT
    Value(std::string_view s) : Value(std::string(s)) {}  // NOLINT
    Value(std::string s) : v_(Text{std::make_shared<const std::string>(std::move(s))}) {}  // NOLINT
    Value(Seq s) : v_(std::make_shared<const Seq>(std::move(s))) {}  // NOLINT
    Value(Map m);  // NOLINT
    Value(std::shared_ptr<const Object> o) : v_(std::move(o)) {}  // NOLINT
    static Value bytes(std::string raw) { Value v; v.v_ = Bytes{std::make_shared<const std::string>(std::move(raw))}; return v; }
    static Value seq(std::initializer_list<Value> items) { return Value(Seq(items)); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_none() const { return kind() == Kind::None; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_real() const { return kind() == Kind::Real; }
    bool is_text() const { return kind() == Kind::Text; }
    bool is_seq() const { return kind() == Kind::Seq; }
    bool is_map() const { return kind() == Kind::Map; }
    bool is_bytes() const { return kind() == Kind::Bytes; }
    bool is_object() const { return kind() == Kind::Object || kind() == Kind::Bytes; }
    // Integer or truth value: what an integer field or variable takes.
    bool is_integral() const { return is_int() || is_bool(); }
    bool is_number() const { return is_int() || is_bool() || is_real(); }

    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    double as_real() const { return std::get<double>(v_); }
    // An integer, truth value or real as a double.
    double to_real() const;
    // An integer or truth value as an integer.
    std::int64_t to_int() const { return is_bool() ? (as_bool() ? 1 : 0) : as_int(); }
    const std::string& as_text() const { return *std::get<Text>(v_).p; }
    const std::string& as_bytes() const { return *std::get<Bytes>(v_).p; }
    const Seq& as_seq() const { return *std::get<std::shared_ptr<const Seq>>(v_); }
    const Map& as_map() const;
    const Object& as_object() const { return *std::get<std::shared_ptr<const Object>>(v_); }
    const std::shared_ptr<const Object>& object_ptr() const { return std::get<std::shared_ptr<const Object>>(v_); }

    // Writable access to a container, copied first when it is shared.
    Seq& mut_seq();
    Map& mut_map();

    // The truth of a value: numbers when not zero, texts, byte strings and containers when not
    // empty, none false, objects true.
    bool truth() const;

    // Equality of values: numbers compare by value across kinds (1 == 1.0 == true), containers
    // element by element, objects by identity.
    friend bool operator==(const Value& a, const Value& b);
    // The same kind and the same value: 1 and 1.0 differ here.
    bool same(const Value& other) const;

    // A readable text form for log lines: None, True, 12, 0.014, 'text', [..], {..}.
    std::string repr() const;
    // The descriptive text of an object or a byte string: b'...' for bytes.
    std::string describe() const;

private:
    struct Text { std::shared_ptr<const std::string> p; };
    struct Bytes { std::shared_ptr<const std::string> p; };
    std::variant<std::monostate, bool, std::int64_t, double, Text, std::shared_ptr<const Seq>,
                 std::shared_ptr<const Map>, Bytes, std::shared_ptr<const Object>>
        v_;
};

// Insertion-ordered map with text (symbol) or integer keys. A changed key keeps its place.
// Small maps search linearly; larger ones keep a position table indexed by symbol id, so a
// lookup by a known name is one array access.
class Map {
public:
    using Entry = std::pair<Key, Value>;
    using const_iterator = std::vector<Entry>::const_iterator;

    Map() = default;
    Map(std::initializer_list<Entry> entries);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    const Entry& entry(std::size_t i) const { return entries_[i]; }
    void reserve(std::size_t n) { entries_.reserve(n); }
    void clear();

    const Value* find(const Key& k) const;
    // Looks a text up without interning it: an unknown text is in no map.
    const Value* find_text(std::string_view text) const;
    bool contains(const Key& k) const { return find(k) != nullptr; }
    // The value under `k`; throws std::out_of_range naming the key when absent.
    const Value& at(const Key& k) const;

    // Sets `k` to `v`: replaces in place or appends.
    void put(const Key& k, Value v);
    // Sets `k` only when it is absent or holds a different value (by `same`); tells whether it
    // changed anything.
    bool put_if_changed(const Key& k, const Value& v);
    // Appends without looking for an existing entry: the caller knows the key is new.
    void append_new(const Key& k, Value v);
    Value& operator[](const Key& k);
    bool erase(const Key& k);

    std::vector<Key> keys() const;

    friend bool operator==(const Map& a, const Map& b);

private:
    std::ptrdiff_t position(const Key& k) const;
    void index(const Key& k, std::size_t pos);
    void rebuild_index();

    static constexpr std::size_t linear_limit = 8;
    std::vector<Entry> entries_;
    std::vector<std::int32_t> by_symbol_;                    // symbol id -> position + 1
    std::unordered_map<std::int64_t, std::int32_t> by_int_;  // integer key -> position
    bool indexed_ = false;
};

// Shortest decimal text that reads back to the same double, always with a decimal point or an
// exponent; exponent form below 1e-4 and from 1e16 on, with a signed two-digit exponent
// (0.014, 1.0, 1e-05, 1e+16). Non-finite values give "nan", "inf", "-inf".
std::string format_real(double d);

}  // namespace kel
