/*
 * Exercises kel::format_real, kel::Map and kel::Value through their public behaviour: how reals
 * are formatted, insertion order and lookup in maps, equality across kinds, copy-on-write sharing,
 * truth, and the repr text used in log lines. Each test builds its inputs inline and compares them
 * with literal expected values, so the strings here fix the exact output format.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kellib/value.hpp"

using kel::Key;
using kel::Map;
using kel::Value;

TEST(FormatReal, ShortestRoundTripWithPointOrExponent) {
    struct Case { double in; const char* out; };
    // Integral values keep a trailing ".0". 1e-05 and 1e16 switch to exponent form with a sign and
    // two digits, while 0.0001 and 1234567890123456.0 stay fixed. The shortest digits that
    // round-trip are chosen, which is why 0.1 + 0.2 shows all seventeen. The sign of -0.0 is kept.
    const Case cases[] = {
        {0.014, "0.014"}, {1.0, "1.0"}, {2.5, "2.5"}, {1e-05, "1e-05"}, {0.0001, "0.0001"},
        {1e16, "1e+16"}, {1234567890123456.0, "1234567890123456.0"}, {-0.5, "-0.5"}, {0.0, "0.0"},
        {-0.0, "-0.0"}, {0.1 + 0.2, "0.30000000000000004"}, {1.5e300, "1.5e+300"}, {123.0, "123.0"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"}, {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(kel::format_real(c.in), c.out);
    }
}

TEST(Map, KeepsInsertionOrderAndPlaceOfChangedKey) {
    Map m;
    for (int i = 0; i < 20; ++i) m.put(Key("k" + std::to_string(i)), i);  // crosses into the indexed form
    // Key(7) is new, so it goes last as entry 20. Putting "k3" again replaces its value but leaves
    // it at position 3.
    m.put(Key(7), "seven");
    m.put(Key("k3"), 33);
    ASSERT_EQ(m.size(), 21u);
    EXPECT_EQ(m.entry(3).first.as_text(), "k3");
    EXPECT_EQ(m.entry(3).second, Value(33));
    EXPECT_EQ(m.entry(20).first.as_int(), 7);
    EXPECT_EQ(*m.find(Key(7)), Value("seven"));
    EXPECT_EQ(m.find(Key("k99")), nullptr);
    EXPECT_EQ(m.find_text("never interned anywhere"), nullptr);
    // Erasing k0 moves every later entry down by one place, so k1 becomes entry 0, while lookup by
    // key still finds k19.
    EXPECT_TRUE(m.erase(Key("k0")));
    EXPECT_EQ(*m.find(Key("k19")), Value(19));
    EXPECT_EQ(m.entry(0).first.as_text(), "k1");
}

TEST(Map, TextKeyNeverMatchesIntegerKey) {
    Map m{{Key(3), 1.5}};
    EXPECT_EQ(m.find(Key("3")), nullptr);
    EXPECT_NE(m.find(Key(3)), nullptr);
}

TEST(Value, EqualityAcrossNumberKindsButNotSame) {
    // == compares numeric value across int, real and bool; same also requires the same kind. Text
    // and bytes differ even with equal content.
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(true), Value(1));
    EXPECT_FALSE(Value(1).same(Value(1.0)));
    EXPECT_NE(Value("1"), Value(1));
    EXPECT_NE(Value::bytes("a"), Value("a"));
}

TEST(Value, CopyOnWriteLeavesSharedCopyUntouched) {
    Value a = Map{{Key("x"), 1}};
    Value b = a;
    // b shares a's map until mut_map detaches it, so the put through b leaves a still holding 1.
    b.mut_map().put(Key("x"), 2);
    EXPECT_EQ(*a.as_map().find(Key("x")), Value(1));
    EXPECT_EQ(*b.as_map().find(Key("x")), Value(2));
}

TEST(Value, TruthFollowsTheCodecRule) {
    struct Case { Value v; bool truth; };
    // None, zero numbers, empty text and empty containers are false. The non-empty text "0" and a
    // sequence holding a zero are true.
    const Case cases[] = {{Value(), false}, {Value(0), false}, {Value(0.0), false}, {Value(""), false},
                          {Value("0"), true}, {Value(-1), true}, {Value(Value::Seq{}), false},
                          {Value(Map{}), false}, {Value::seq({0}), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v.repr());
        EXPECT_EQ(c.v.truth(), c.truth);
    }
}

TEST(Value, ReprForLogLines) {
    Map m{{Key("addr"), "127.0.0.1"}, {Key("port"), 2000}, {Key("device"), Value()},
          {Key("interval"), 0.014}, {Key(3), true}};
    // Entries appear in insertion order, text keys are quoted and integer keys are not, and None
    // and True are spelled out.
    EXPECT_EQ(Value(m).repr(), "{'addr': '127.0.0.1', 'port': 2000, 'device': None, 'interval': 0.014, 3: True}");
    // Bytes that are not printable appear as \xNN escapes, including the zero byte.
    EXPECT_EQ(Value::bytes(std::string("ab\0\xff", 4)).describe(), "b'ab\\x00\\xff'");
}
