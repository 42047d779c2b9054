/*
 * Checks the line form that kel::to_json writes and that kel::parse_json and parse_json_in_place
 * read. It pins the exact text for each kind of value and the refusals for what JSON cannot hold.
 * It also checks a round trip that keeps non-finite reals, and parse errors that carry the file
 * name, line and reason.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kellib/json_lines.hpp"

using kel::Key;
using kel::Map;
using kel::Value;

TEST(JsonWriting, TheInstallationsLineForm) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { Value in; const char* out; };
    // Key(3) is written as the string "3". The real 2.0 keeps its ".0" so it reads back as a real,
    // and the smallest 64-bit integer is written digit for digit.
    const Case cases[] = {
        {Value(Map{{"t", 1.5}, {"a", 1}, {"b", Value::seq({true, Value(), "x"})}}),
         R"({"t": 1.5, "a": 1, "b": [true, null, "x"]})"},
        {Value(Map{{Key(3), Value(Map())}, {"e", Value::seq({})}}), R"({"3": {}, "e": []})"},
        {Value(std::numeric_limits<double>::quiet_NaN()), "NaN"}, {Value(inf), "Infinity"}, {Value(-inf), "-Infinity"},
        {Value(1e-05), "1e-05"}, {Value(2.0), "2.0"}, {Value(-9223372036854775807LL - 1), "-9223372036854775808"},
        {Value("\xc5\xbelu\xc5\xa5"), R"("\u017elu\u0165")"},           // non-ASCII as \u escapes
        {Value("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},                // beyond the BMP: a surrogate pair
        {Value(std::string("q\"b\\n\n\r\t\b\f\x01\x7f/", 13)), R"("q\"b\\n\n\r\t\b\f\u0001\u007f/")"},
    };
    for (const auto& c : cases) EXPECT_EQ(kel::to_json(c.in), c.out) << c.out;
}

TEST(JsonWriting, RefusesWhatJsonCannotCarry) {
    // A bytes value has no JSON form and gives TypeError, while text that is not valid UTF-8 gives
    // ValueError.
    EXPECT_THROW(kel::to_json(Value(Map{{"b", Value::bytes("x")}})), kel::TypeError);
    EXPECT_THROW(kel::to_json(Value("\xff")), kel::ValueError);
}

TEST(JsonReading, ReadsBackWhatIsWrittenIncludingNonFiniteReals) {
    Value rec(Map{{"t", 1700000000.125}, {"n", -3}, {"x", std::numeric_limits<double>::infinity()},
                  {"s", "\xc5\xbe\xf0\x9f\x98\x80\"\n"}, {"l", Value::seq({Value(Map{{"k", Value()}}), 0.1})}});
    Value back = kel::parse_json(kel::to_json(rec));
    EXPECT_EQ(back, rec);
    // Writing the parsed value again must give the same text, so neither key order nor number form
    // drifts in a round trip.
    EXPECT_EQ(kel::to_json(back), kel::to_json(rec));
    EXPECT_TRUE(std::isnan(kel::parse_json("NaN").as_real()));
    EXPECT_EQ(kel::parse_json("-Infinity"), Value(-std::numeric_limits<double>::infinity()));
}

TEST(JsonReading, KindsAndKeyOrder) {
    Value v = kel::parse_json(R"( {"b": 1, "a": 2.0, "b": 3, "big": 18446744073709551615, "u": "\u00e9"} )");
    const Map& m = v.as_map();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m.entry(0).first.as_text(), "b");  // a repeated key keeps its first place, last value
    EXPECT_TRUE(m.entry(0).second.same(Value(3)));
    EXPECT_TRUE(m.entry(1).second.same(Value(2.0)));
    EXPECT_TRUE(m.entry(2).second.is_real());  // beyond 64 signed bits: a real
    EXPECT_EQ(m.entry(3).second, Value("\xc3\xa9"));
}

TEST(JsonReading, RejectsWithFileLineAndReason) {
    struct Case { std::string text; const char* reason; };
    const Case cases[] = {
        {R"({"t": 1,})", "not valid JSON"},
        {R"({"t": 1} {"t": 2})", "must not be followed"},
        {std::string("{\"t\": 1}\0x", 10), "zero byte"},
        {"\"\xff\"", "not valid UTF-8"},
        {std::string(600, '[') + std::string(600, ']'), "nested deeper"},
    };
    for (const auto& c : cases) {
        try {
            // parse_json_in_place works on a writable buffer that must have json_scan_room spare
            // bytes past the text. The copy is therefore padded with that many zeros, while only
            // c.text.size() is passed as the length.
            std::string copy = c.text + std::string(kel::json_scan_room, '\0');
            kel::parse_json_in_place(copy.data(), c.text.size(), "day.jsons", 7);
            ADD_FAILURE() << c.text;
        } catch (const kel::RecordFormatError& e) {
            EXPECT_NE(std::string(e.what()).find("day.jsons, line 7: "), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}
