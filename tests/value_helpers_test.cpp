/*
 * Checks the generic Value helpers: text forms, lazy flattening of nested lists, key paths of
 * nested maps, deep merging, time-span text, lenient number conversion, clamping, search by field
 * and mapping over map values. Each test lists cases with expected results, pinning down edges
 * such as None, bools, infinities, negative spans and crossed bounds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kellib/errors.hpp"
#include "kellib/value_helpers.hpp"

using kel::Key;
using kel::Map;
using kel::Value;

namespace {

Value list(std::initializer_list<Value> items) { return Value::seq(items); }
Value map_of(std::initializer_list<Map::Entry> entries) { return Value(Map(entries)); }

// Drains the generator; its body runs only as elements are pulled.
std::vector<Value> collect(kel::Generator<Value> g) {
    std::vector<Value> out;
    for (Value& v : g) out.push_back(v);
    return out;
}

}  // namespace

TEST(Str2, OrdinaryTextForms) {
    struct Case { Value in; const char* out; };
    const Case cases[] = {
        {Value(), ""}, {Value(0), "0"}, {Value(-12), "-12"}, {Value(2.5), "2.5"}, {Value(1.0), "1.0"},
        {Value(1e-05), "1e-05"}, {Value(true), "True"}, {Value(false), "False"}, {Value("ab"), "ab"},
        {list({1, "a"}), "[1, 'a']"},
    };
    for (const auto& c : cases) EXPECT_EQ(kel::str2(c.in), c.out) << c.out;
}

TEST(Flatten, OpensNestedListsDepthFirstAndPassesOtherValuesWhole) {
    Value m = map_of({{"k", 1}});
    // Lists open depth first to 1, 2, 3; the empty innermost list adds nothing, and the map and
    // the text count as single leaves, five in all.
    auto leaves = collect(kel::flatten(list({1, list({2, list({3, list({})})}), m, "ab"})));
    ASSERT_EQ(leaves.size(), 5u);
    EXPECT_EQ(leaves[0], Value(1));
    EXPECT_EQ(leaves[2], Value(3));
    EXPECT_EQ(leaves[3], m);
    EXPECT_EQ(leaves[4], Value("ab"));
    EXPECT_THROW(collect(kel::flatten(Value(5))), kel::TypeError);
}

TEST(Flatten, DoesItsWorkOnlyWhenAskedForElements) {
    auto g = kel::flatten(Value(5));  // nothing runs yet, so nothing fails yet
    EXPECT_THROW(g.begin(), kel::TypeError);
}

TEST(ExpandDict, GivesKeyPathsOfLeavesAndLeavesKsPrevAlone) {
    Value d = map_of({{"a", map_of({{"b", 1}, {"c", map_of({})}})}, {"d", 2}});
    // prev is the path prefix; leaves come out as root/a/b and root/d, and the empty map under c
    // yields no entry.
    kel::KeyPath prev{Value("root")};
    std::vector<std::pair<kel::KeyPath, Value>> got;
    for (auto& item : kel::expand_dict(d, prev)) got.push_back(item);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(Value(got[0].first), list({"root", "a", "b"}));
    EXPECT_EQ(got[0].second, Value(1));
    EXPECT_EQ(Value(got[1].first), list({"root", "d"}));
    EXPECT_EQ(prev.size(), 1u);
}

TEST(MergeDeep, LaterLeavesWinAndEmptyMapsVanish) {
    Map a{{"a", map_of({{"b", 1}, {"c", 2}})}, {"e", map_of({})}};
    Map b{{"a", map_of({{"b", 3}})}, {Key(7), "seven"}};
    // a.b becomes 3 from the later map, a.c stays 2 and keeps its place after b, and e vanishes as
    // an empty map.
    Map merged = kel::merge_deep({a, b});
    EXPECT_EQ(Value(merged), map_of({{"a", map_of({{"b", 3}, {"c", 2}})}, {Key(7), "seven"}}));
    EXPECT_EQ(merged.entry(0).second.as_map().entry(0).first.as_text(), "b");
    EXPECT_EQ(Value(a), map_of({{"a", map_of({{"b", 1}, {"c", 2}})}, {"e", map_of({})}}));  // unchanged

    // A later scalar may replace a map, but a map arriving over a scalar or None raises TypeError.
    EXPECT_EQ(Value(kel::merge_deep({Map{{"a", map_of({{"b", 1}})}}, Map{{"a", 5}}})), map_of({{"a", 5}}));
    EXPECT_THROW(kel::merge_deep({Map{{"a", 5}}, Map{{"a", map_of({{"b", 1}})}}}), kel::TypeError);
    EXPECT_THROW(kel::merge_deep({Map{{"a", Value()}}, Map{{"a", map_of({{"b", 1}})}}}), kel::TypeError);
    EXPECT_TRUE(kel::merge_deep({}).empty());
}

TEST(HumanizeDt, FloorArithmeticOnTheArgumentsOwnKind) {
    struct Case { Value in; const char* out; };
    const Case cases[] = {
        {Value(3725.5), "1:02:05.500"}, {Value(90061), "25:01:01.000"}, {Value(59.9996), "0:00:59.999"},
        {Value(0), "0:00:00.000"}, {Value(-1), "-1:59:59.000"}, {Value(1.001), "0:00:01.000"},
        {Value(-0.5), "-1:59:59.500"}, {Value(-0.0), "0:00:00.000"}, {Value(true), "0:00:01.000"},
        {Value(36000000.25), "10000:00:00.250"},
    };
    // Floor division splits the seconds: 3725.5 is 1 h, 2 min, 5.5 s, and -1 floors to -1 h plus
    // 3599 s. Hours never roll into days (90061 gives 25 h), milliseconds are cut rather than
    // rounded (59.9996 gives .999), and True counts as 1.
    for (const auto& c : cases) EXPECT_EQ(kel::humanize_dt(c.in), c.out) << c.in.repr();
    EXPECT_THROW(kel::humanize_dt(Value("60")), kel::TypeError);
    EXPECT_THROW(kel::humanize_dt(Value(std::numeric_limits<double>::infinity())), kel::ValueError);
}

TEST(TryFloatAndTryInt, ConvertOrGiveTheFallback) {
    const Value fb("fallback");
    struct Case { Value in; Value as_float; Value as_int; };
    const Case cases[] = {
        {Value("12"), Value(12.0), Value(12)},
        {Value("  -4 "), Value(-4.0), Value(-4)},
        {Value("1e3"), Value(1000.0), fb},
        {Value("3.7"), Value(3.7), fb},
        {Value("abc"), fb, fb},
        {Value(""), fb, fb},
        {Value(), fb, fb},
        {Value(3.7), Value(3.7), Value(3)},
        {Value(-3.7), Value(-3.7), Value(-3)},
        {Value(true), Value(1.0), Value(1)},
        {Value(std::numeric_limits<double>::infinity()), Value(std::numeric_limits<double>::infinity()), fb},
        {Value(1e300), Value(1e300), fb},
        {Value("99999999999999999999"), Value(1e20), fb},
        {list({1}), fb, fb},
    };
    // Text becomes an int only when written as a plain integer ("1e3" and "3.7" fall back), reals
    // are cut toward zero (-3.7 gives -3), and infinity and 1e300 fall back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.repr());
        // same, unlike ==, also tells 12 from 12.0; == counts 2 and 2.0 as equal, as find_by
        // shows.
        EXPECT_TRUE(kel::try_float(c.in, fb).same(c.as_float));
        EXPECT_TRUE(kel::try_int(c.in, fb).same(c.as_int));
    }
    EXPECT_TRUE(std::isnan(kel::try_float(Value(" NaN ")).as_real()));
    EXPECT_EQ(kel::try_float(Value("-Infinity")), Value(-std::numeric_limits<double>::infinity()));
    // With no fallback given, the fallback is None.
    EXPECT_TRUE(kel::try_int(Value("x")).is_none());
}

TEST(Limit, LowerBoundFirstAndEqualValuesUnchanged) {
    struct Case { Value v, lo, hi, out; };
    const Case cases[] = {
        {5, 0, 10, 5}, {-1, 0, 10, 0}, {11, 0, 10, 10}, {5, 10, 0, 10}, {0.5, 0, 1, 0.5}, {7, Value(), 3, 3},
        {-7, Value(), 3, -7}, {-7, 0, Value(), 0}, {"b", "a", "c", "b"},
    };
    // Crossed bounds, lo 10 and hi 0, give 10, so the lower bound is applied last; a None bound is
    // skipped.
    for (const auto& c : cases) EXPECT_TRUE(kel::limit(c.v, c.lo, c.hi).same(c.out)) << c.v.repr();
    EXPECT_TRUE(kel::limit(Value(1.0), Value(1), Value(2)).is_real());  // equal to a bound: as it came
    EXPECT_THROW(kel::limit(Value("a"), Value(0), Value(1)), kel::TypeError);
}

TEST(FindBy, FirstMatchByValueAndFailureOnlyBeforeIt) {
    Value::Seq l{map_of({{"id", 1}, {"n", "a"}}), map_of({{"id", 2}, {"n", "b"}}), map_of({{"n", "c"}})};
    EXPECT_EQ(kel::find_by(l, "id", Value(2.0)), l[1]);  // 2 == 2.0
    // Nothing matches 3, so the scan reaches the third element, which lacks "id", and raises
    // KeyError; the search for 2 stopped before it.
    EXPECT_THROW(kel::find_by(l, "id", Value(3)), kel::KeyError);
    EXPECT_TRUE(kel::find_by({}, "id", Value(1)).is_none());
    EXPECT_TRUE(kel::find_by({l[0]}, "id", Value(9)).is_none());
}

TEST(MapDictValues, NewMapInOrderWithOneCallPerEntry) {
    Map d{{"b", 1}, {"a", 2}, {Key(3), 3}};
    int calls = 0;
    // The function runs once per entry, keys keep their order, and d is left unchanged.
    Map out = kel::map_dict_values([&](const Value& v) { ++calls; return Value(v.as_int() * 10); }, d);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(Value(out), Value(Map{{"b", 10}, {"a", 20}, {Key(3), 30}}));
    EXPECT_EQ(out.entry(0).first.as_text(), "b");
    EXPECT_EQ(*d.find("b"), Value(1));
}
