/*
 * Implements the value helpers: text forms, lazy walks over nested lists and maps, deep merging,
 * duration text, lenient number conversion, ordering and record search. flatten and expand_dict
 * are recursive generators that open one nested generator per level. merge_deep feeds the key
 * paths from expand_dict into set_at to build maps again. The floor-division helpers give
 * humanize_dt its results for negative durations.
 */
#include "kellib/value_helpers.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "kellib/errors.hpp"
#include "kellib/text_number.hpp"

namespace kel {

std::string str2(const Value& x) {
    switch (x.kind()) {
    case Value::Kind::None: return {};
    case Value::Kind::Text: return x.as_text();
    default: return x.repr();  // True/False, decimal integers, format_real, [..], {..}
    }
}

// Taken by value, so the generator holds its own Value for as long as it is walked.
Generator<Value> flatten(Value l) {
    if (!l.is_seq()) throw TypeError("flatten needs a list, not " + l.repr());
    for (const Value& e : l.as_seq()) {
        if (e.is_seq()) {
            // Each nested list opens a further generator, so the depth of nesting is the depth of
            // generators.
            for (Value& leaf : flatten(e)) co_yield std::move(leaf);
        } else {
            co_yield e;
        }
    }
}

Generator<std::pair<KeyPath, Value>> expand_dict(Value d, KeyPath ks_prev) {
    if (!d.is_map()) throw TypeError("expand_dict needs a map, not " + d.repr());
    for (const auto& [k, v] : d.as_map()) {
        // Each entry starts from its own copy of the prefix, so siblings never see each other's
        // keys.
        KeyPath path = ks_prev;
        path.push_back(k.to_value());
        if (v.is_map()) {
            // A nested map with no entries yields nothing and so leaves no trace in the pairs.
            for (auto& item : expand_dict(v, std::move(path))) co_yield std::move(item);
        } else {
            co_yield std::pair<KeyPath, Value>(std::move(path), v);
        }
    }
}

namespace {

// Path elements come from Key::to_value, so each one is an integer or a text.
Key key_of(const Value& v) { return v.is_int() ? Key(v.as_int()) : Key(v.as_text()); }

// Sets the leaf at `path` below `m`, creating the nested maps on the way.
void set_at(Map& m, const KeyPath& path, std::size_t i, const Value& leaf) {
    Key k = key_of(path[i]);
    if (i + 1 == path.size()) {
        m.put(k, leaf);
        return;
    }
    // A missing level is created as an empty map; a leaf already there cannot take children, so
    // the merge stops with TypeError.
    if (const Value* existing = m.find(k); !existing)
        m.append_new(k, Value(Map()));
    else if (!existing->is_map())
        throw TypeError(format("cannot merge a map into the leaf %s under %s", existing->repr().c_str(),
                               path[i].repr().c_str()));
    // mut_map copies the nested map first if it is shared.
    set_at(m[k].mut_map(), path, i + 1, leaf);
}

}  // namespace

Map merge_deep(std::span<const Map> ds) {
    Map out;
    for (const Map& d : ds)
        for (auto& [path, leaf] : expand_dict(Value(d))) set_at(out, path, 0, leaf);
    return out;
}

namespace {

// Floor division and a remainder with the divisor's sign, for doubles as Python's divmod does it.
std::pair<double, double> floor_divmod(double x, double y) {
    // fmod keeps the dividend's sign: for x = -7, y = 2 it gives -1 and div -3, which the sign
    // correction turns into remainder 1 and quotient -4.
    double mod = std::fmod(x, y);
    double div = (x - mod) / y;
    if (mod != 0.0) {
        if ((y < 0) != (mod < 0)) {
            mod += y;
            div -= 1.0;
        }
    } else {
        // A zero remainder takes the divisor's sign.
        mod = std::copysign(0.0, y);
    }
    double floordiv;
    if (div != 0.0) {
        floordiv = std::floor(div);
        // The subtraction and division can leave div just off a whole number; a value more than
        // half above its floor is taken as the next one up.
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        // A zero quotient takes the sign of x / y.
        floordiv = std::copysign(0.0, x / y);
    }
    return {floordiv, mod};
}

std::int64_t floor_div(std::int64_t x, std::int64_t y) {
    std::int64_t q = x / y;
    // C++ division truncates toward zero; when a nonzero remainder and the divisor differ in sign,
    // one is taken off, so -7 / 2 gives -3, corrected to -4.
    return (x % y != 0 && ((x % y < 0) != (y < 0))) ? q - 1 : q;
}
std::int64_t floor_mod(std::int64_t x, std::int64_t y) {
    std::int64_t r = x % y;
    // The remainder moves into the divisor's sign: -1 mod 3600 gives 3599.
    return (r != 0 && ((r < 0) != (y < 0))) ? r + y : r;
}

}  // namespace

std::string humanize_dt(const Value& s) {
    if (s.is_integral()) {
        std::int64_t v = s.to_int();
        // (s * 1000) mod 1000 is 0 for every whole number.
        return format("%lld:%02lld:%02lld.000", static_cast<long long>(floor_div(v, 3600)),
                      static_cast<long long>(floor_div(floor_mod(v, 3600), 60)),
                      static_cast<long long>(floor_mod(v, 60)));
    }
    if (!s.is_real()) throw TypeError("humanize_dt needs a number, not " + s.repr());
    double v = s.as_real();
    if (!std::isfinite(v)) throw ValueError("cannot humanize " + s.repr());
    // Hours floor-divide the whole value, minutes come from the remainder within the hour, seconds
    // from the remainder within the minute.
    double hours = floor_divmod(v, 3600).first;
    double minutes = floor_divmod(floor_divmod(v, 3600).second, 60).first;
    double seconds = floor_divmod(v, 60).second;
    // Milliseconds come from v * 1000, whose rounding can fall short: 1.001 * 1000 is just under
    // 1001, so the remainder is just under 1 and prints 000.
    double millis = floor_divmod(v * 1000, 1000).second;
    // Each field cut to a whole number; hours may exceed any integer type, so they stay a double.
    return format("%.0f:%02d:%02d.%03d", std::trunc(hours) + 0.0, static_cast<int>(minutes),
                  static_cast<int>(seconds), static_cast<int>(millis));
}

Value try_float(const Value& v, const Value& fallback) {
    // Truth values become 1.0 or 0.0.
    if (v.is_number()) return Value(v.to_real());
    if (v.is_text())
        if (auto d = parse_real(v.as_text())) return Value(*d);
    return fallback;
}

Value try_int(const Value& v, const Value& fallback) {
    if (v.is_integral()) return Value(v.to_int());
    if (v.is_real()) {
        // Cut toward zero before the range check, so 2.9 becomes 2 and -2.9 becomes -2.
        double d = std::trunc(v.as_real());
        // 2^63 is the first double beyond the range; -2^63 itself fits.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return fallback;
        return Value(static_cast<std::int64_t>(d));
    }
    if (v.is_text())
        if (auto i = parse_int(v.as_text())) return Value(*i);
    return fallback;
}

bool value_less(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) {
        // Any real makes this a comparison of doubles; a NaN on either side makes it false.
        if (a.is_real() || b.is_real()) return a.to_real() < b.to_real();
        return a.to_int() < b.to_int();
    }
    if (a.is_text() && b.is_text()) return a.as_text() < b.as_text();
    if (a.is_bytes() && b.is_bytes()) return a.as_bytes() < b.as_bytes();
    if (a.is_seq() && b.is_seq()) {
        const auto &x = a.as_seq(), &y = b.as_seq();
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
            if (!(x[i] == y[i])) return value_less(x[i], y[i]);
        // An equal prefix leaves the shorter sequence below: [1] < [1, 0].
        return x.size() < y.size();
    }
    // Two nones, maps, objects, and mixed kinds other than two numbers have no order.
    throw TypeError(format("cannot compare %s with %s", a.repr().c_str(), b.repr().c_str()));
}

Value limit(const Value& v, const Value& min_, const Value& max_) {
    // The minimum is checked first, so with min_ above max_ a low v gives min_.
    if (!min_.is_none() && value_less(v, min_)) return min_;
    if (!max_.is_none() && value_less(max_, v)) return max_;
    return v;
}

Value find_by(const Value::Seq& l, const Key& k, const Value& v) {
    for (const Value& e : l) {
        const Value* entry = nullptr;
        if (e.is_map()) {
            entry = e.as_map().find(k);
        } else if (e.is_seq() && k.is_int()) {
            const auto& s = e.as_seq();
            // A negative index counts from the end: -1 in a three-element list is index 2.
            std::int64_t i = k.as_int() < 0 ? k.as_int() + static_cast<std::int64_t>(s.size()) : k.as_int();
            if (i >= 0 && i < static_cast<std::int64_t>(s.size())) entry = &s[static_cast<std::size_t>(i)];
        } else {
            throw TypeError("find_by needs keyed records, not " + e.repr());
        }
        // A map without the key, or an index outside the list, stops the search with KeyError.
        if (!entry) throw KeyError(k.to_value().repr());
        if (*entry == v) return e;
    }
    // No match gives none.
    return Value();
}

}  // namespace kel
