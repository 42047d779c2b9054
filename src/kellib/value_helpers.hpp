#pragma once
// Small helpers over the library's dynamic values, for the loosely typed data the installation's
// programs pass around: texts from INI files, numbers, lists and nested maps. None of them keeps
// state or changes its arguments.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>

#include "kellib/generator.hpp"
#include "kellib/value.hpp"

namespace kel {

// The ordinary text form: "" for none, a text unchanged, an integer in decimal, a real by
// format_real (1.0, 0.1, 1e-05), True / False; other kinds their readable form (Value::repr).
std::string str2(const Value& x);

// The leaves of a nested list, depth first, lazily: every sequence element is opened in place,
// every other element passed on whole. TypeError when `l` is not a sequence.
Generator<Value> flatten(Value l);

// One (key path, leaf) pair for every entry of a nested map whose value is not itself a map, in
// entry order, lazily; each key path is `ks_prev` followed by the keys down to the leaf. Nested
// maps without entries give nothing. TypeError when `d` is not a map.
using KeyPath = Value::Seq;
Generator<std::pair<KeyPath, Value>> expand_dict(Value d, KeyPath ks_prev = {});

// A new nested map holding every leaf of every argument, a later argument's leaf winning at the
// same key path (and replacing a whole nested map there). TypeError when a later argument needs a
// nested map where an earlier one left a leaf.
Map merge_deep(std::span<const Map> ds);
inline Map merge_deep(std::initializer_list<Map> ds) { return merge_deep(std::span<const Map>(ds.begin(), ds.size())); }

// "H:MM:SS.mmm" of a duration in seconds (integer, truth value or real), by floor division in the
// argument's own kind: -1 gives "-1:59:59.000", 1.001 gives "0:00:01.000" (doubles round down).
// TypeError for other kinds, ValueError for a real that is not finite.
std::string humanize_dt(const Value& s);

// The value as a real (integers and truth values by value, texts as parse_real reads them), or
// the fallback. Never fails.
Value try_float(const Value& v, const Value& fallback = Value());
// The value as an integer (reals cut toward zero, truth values 1 / 0, texts of optional sign and
// digits only), or the fallback; a result outside the 64-bit range also gives the fallback.
Value try_int(const Value& v, const Value& fallback = Value());

// `min_` when given (not none) and `v` is below it, else `max_` when given and `v` is above it,
// else `v`. TypeError for values that cannot be compared.
Value limit(const Value& v, const Value& min_ = Value(), const Value& max_ = Value());

// The first element of `l` whose entry under `k` equals `v` (numbers by value), or none. Elements
// after the match are not looked at; an element before it without the entry raises KeyError.
Value find_by(const Value::Seq& l, const Key& k, const Value& v);

// A new map with the keys of `d` in order, each value replaced by f(value); f runs once per entry.
template <class F>
    requires std::invocable<F&, const Value&>
Map map_dict_values(F&& f, const Map& d) {
    Map out;
    out.reserve(d.size());
    for (const auto& [k, v] : d) out.append_new(k, Value(f(v)));
    return out;
}

// a < b as the helpers compare values: numbers by value (a NaN is below nothing and nothing is
// below it), texts and byte strings by their bytes, sequences element by element. TypeError for
// values of kinds that have no order between them.
bool value_less(const Value& a, const Value& b);

}  // namespace kel
