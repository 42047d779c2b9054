// JSON views, path lookup, URL segments and the two text forms, as tables of values and texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "web/state_view.hpp"
#include "web/json_text.hpp"
#include "web/json_view.hpp"
#include "web/override_literal.hpp"
#include "web/url_text.hpp"
#include "web_test_state.hpp"

using kel::Value;
using namespace web;

namespace {

// Publishes a copy of the given state into a fresh PublishedState and returns
// router::published_view of it, so each test reads the state as a plain Value.
kel::Value stru_of(const router::RouterState& st) {
    router::PublishedState stru;
    web_test::publish(stru, st);
    return router::published_view(stru);
}

// Lets a case list its steps as a brace list of mixed Values: texts, integers and reals.
Path path(std::initializer_list<Value> steps) { return Path(steps); }

}  // namespace

// A segment becomes an integer if it can, then a real, then a real with the comma as decimal
// point, and otherwise stays text. So "2,5" gives 2.5 and "1,000" gives 1.0, but "1,2,3" stays
// text. Blanks around a number are dropped, and hex, underscores, "1e" and "e3" stay text.
TEST(WebViews, RetypeReadsIntegersThenRealsThenCommaRealsElseText) {
    struct Case {
        std::string segment;
        Value expected;
    };
    const Case cases[] = {
        {"3", 3},         {"-2", -2},          {" 7 ", 7},      {"+4", 4},
        {"2.5", 2.5},     {"1e3", 1000.0},     {".5", 0.5},     {"5.", 5.0},
        {"2,5", 2.5},     {"1,000", 1.0},      {"1,2,3", "1,2,3"}, {"router", "router"},
        {"", ""},         {"inf", HUGE_VAL},   {"-Infinity", -HUGE_VAL}, {"1_000", "1_000"},
        {"0x10", "0x10"}, {"1e", "1e"},        {"e3", "e3"},
        // Beyond the 64-bit integers a whole number reads as a real.
        {"99999999999999999999", 1e20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("segment '" + c.segment + "'");
        Value v = try_retype(c.segment);
        EXPECT_TRUE(v.same(c.expected)) << v.repr();
    }
    // NaN is checked by kind and std::isnan rather than in the table, since a NaN never equals
    // itself.
    Value nan = try_retype("NaN");
    ASSERT_TRUE(nan.is_real());
    EXPECT_TRUE(std::isnan(nan.as_real()));
}

// An override literal is one integer, one real, true or false, or None, with any letter case and
// surrounding blanks allowed. Everything else gives nullopt, including inf, nan, hex, quoted text,
// lists, names, expressions and two numbers.
TEST(WebViews, OverrideLiteralIsOneLiteralAndNothingElse) {
    struct Case {
        std::string text;
        std::optional<Value> expected;
    };
    const Case cases[] = {
        {"1", Value(1)},          {"-3", Value(-3)},        {" 12 ", Value(12)},     {"2.5", Value(2.5)},
        {"1e3", Value(1000.0)},   {"TRUE", Value(true)},    {"false", Value(false)}, {"None", Value()},
        {"nOnE", Value()},        {"abc", std::nullopt},    {"1+1", std::nullopt},   {"", std::nullopt},
        {"inf", std::nullopt},    {"nan", std::nullopt},    {"[1]", std::nullopt},   {"__import__", std::nullopt},
        {"0x1", std::nullopt},    {"'1'", std::nullopt},    {"1 1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("literal '" + c.text + "'");
        auto v = read_override_literal(c.text);
        // Presence is asserted first, so *c.expected is only dereferenced when both sides hold a
        // value.
        ASSERT_EQ(v.has_value(), c.expected.has_value());
        if (v) {
            EXPECT_TRUE(v->same(*c.expected)) << v->repr();
        }
    }
}

// The reply form is compact and ends in a newline. The event form uses ", " and ": " and has no
// newline. Both print whole reals with ".0", use the shortest round-trip digits and write NaN and
// Infinity bare. In the reply form, map keys come out sorted: integer keys by value (1, 3, 10) and
// text keys as text. In the event form they keep insertion order.
TEST(WebViews, TextFormsOfViews) {
    kel::Map ints;
    ints.put(10, "a");
    ints.put(3, "b");
    ints.put(1, "c");
    kel::Map texts;
    texts.put("b", 1);
    texts.put("a", Value::seq({1, 2.0, nullptr, true}));
    struct Case {
        const char* name;
        Value view;
        std::string reply, event;
    };
    const Case cases[] = {
        {"none", Value(), "null\n", "null"},
        {"truth", Value(false), "false\n", "false"},
        {"integer", Value(-12), "-12\n", "-12"},
        {"whole real", Value(2.0), "2.0\n", "2.0"},
        {"large real", Value(1e16), "1e+16\n", "1e+16"},
        {"small real", Value(0.00001), "1e-05\n", "1e-05"},
        {"shortest real", Value(0.1 + 0.2), "0.30000000000000004\n", "0.30000000000000004"},
        {"nan", Value(std::nan("")), "NaN\n", "NaN"},
        {"infinities", Value::seq({HUGE_VAL, -HUGE_VAL}), "[Infinity,-Infinity]\n", "[Infinity, -Infinity]"},
        {"integer keys", Value(ints), "{\"1\":\"c\",\"3\":\"b\",\"10\":\"a\"}\n", "{\"10\": \"a\", \"3\": \"b\", \"1\": \"c\"}"},
        {"text keys", Value(texts), "{\"a\":[1,2.0,null,true],\"b\":1}\n", "{\"b\": 1, \"a\": [1, 2.0, null, true]}"},
        {"empty containers", Value::seq({Value(kel::Map{}), Value(Value::Seq{})}), "[{},[]]\n", "[{}, []]"},
        {"escapes", Value("q\"b\\\n\r\t\b\f\x01/"), "\"q\\\"b\\\\\\n\\r\\t\\b\\f\\u0001/\"\n",
         "\"q\\\"b\\\\\\n\\r\\t\\b\\f\\u0001/\""},
        {"non-ASCII", Value("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), "\"\\u00e9\\u20ac\\ud83d\\ude00\"\n",
         "\"\\u00e9\\u20ac\\ud83d\\ude00\""},
        {"invalid UTF-8", Value("a\xff"), "\"a\\ufffd\"\n", "\"a\\ufffd\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reply_form(c.view), c.reply);
        EXPECT_EQ(event_form(c.view), c.event);
    }
}

// get_info turns objects into their text: the image's own description and the packet layouts as
// "<InPacket2>" and "<OutPacket2>". Integer map keys become JSON texts.
TEST(WebViews, ViewOfTheRouterStateShowsObjectsAsTextsAndIsStable) {
    Value stru = stru_of(web_test::test_state());
    Value view = get_info(stru);
    const kel::Map& r = view.as_map().at("router").as_map();
    EXPECT_EQ(r.at("mem").as_text(), "<KelVazUd>");
    EXPECT_EQ(r.at("packet_in").as_text(), "<InPacket2>");
    EXPECT_EQ(r.at("packet_out").as_text(), "<OutPacket2>");
    EXPECT_EQ(reply_form(r.at("sockaddr")), "[\"127.0.0.1\",2000]\n");
    EXPECT_EQ(reply_form(r.at("analog_coeffs")), "{\"0\":1.0,\"3\":0.5}\n");
    // A view of a view is the same view.
    EXPECT_EQ(reply_form(get_info(view)), reply_form(view));
    EXPECT_EQ(event_form(get_info(view)), event_form(view));
    EXPECT_EQ(event_form(get_info(Value::bytes("ab\x01"))), "\"b'ab\\\\x01'\"");
}

// Integer keys are found only by integer steps. Negative indices count from the end: -1 is the
// last of two items, and -3 falls before the start. Texts index characters. The image is reached
// only by variable name. Any step that misses gives null rather than an error.
TEST(WebViews, PathLookup) {
    auto image = web_test::small_image();
    Value stru = stru_of(web_test::test_state(image));
    struct Case {
        const char* name;
        Path steps;
        std::string reply;  // reply form of the view of what is found
    };
    const Case cases[] = {
        {"coefficient by integer key", path({"router", "analog_coeffs", 3}), "0.5\n"},
        {"text never finds an integer key", path({"router", "analog_coeffs", "3"}), "null\n"},
        {"missing key", path({"router", "analog_coeffs", "x"}), "null\n"},
        {"last of a sequence", path({"router", "sockaddr", -1}), "2000\n"},
        {"first of a sequence", path({"router", "sockaddr", 0}), "\"127.0.0.1\"\n"},
        {"beyond a sequence", path({"router", "sockaddr", 5}), "null\n"},
        {"before a sequence", path({"router", "sockaddr", -3}), "null\n"},
        {"text step into a sequence", path({"router", "sockaddr", "0"}), "null\n"},
        {"real step into a sequence", path({"router", "sockaddr", 0.0}), "null\n"},
        {"character of a text", path({"router", "device", 0}), "\"n\"\n"},
        {"last character", path({"router", "device", -1}), "\"f\"\n"},
        {"into a packet record", path({"router", "packet_in", "x"}), "null\n"},
        {"empty step", path({"router", ""}), "null\n"},
        {"into a number", path({"router", "interval", 0}), "null\n"},
        {"image variable", path({"router", "mem", "IORSH_X"}), "7\n"},
        {"image text variable", path({"router", "mem", "IORSH_TXT"}), "\"b'ab\\\\x01'\"\n"},
        {"name the image lacks", path({"router", "mem", "IORSH_NO_SUCH"}), "null\n"},
        {"integer step into the image", path({"router", "mem", 1}), "null\n"},
        {"override", path({"router", "overrides", "IORSH_DO_001"}), "null\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reply_form(get_info(lookup_path(stru, c.steps))), c.reply);
    }
    // The empty path gives the whole state; a path through the image reads it live.
    EXPECT_EQ(get_info(lookup_path(stru, {})).as_map().keys().size(), 1u);
    // The image changes after the state was published, and the lookup still sees 9, so the view
    // holds the image itself and not a snapshot of its values.
    image->put("IORSH_X", 9);
    EXPECT_EQ(reply_form(lookup_path(stru, path({"router", "mem", "IORSH_X"}))), "9\n");
}

// target_path drops the query and percent-decodes. Malformed escapes such as "%zz" and a trailing
// "%4" stay as written, and a byte that is not UTF-8 becomes U+FFFD.
TEST(WebViews, UrlTextDecodesAsUtf8AndSplits) {
    EXPECT_EQ(target_path("/router%2Fdevice?x=1"), "/router/device");
    EXPECT_EQ(target_path("/a%C3%A9%zz%4"), "/a\xc3\xa9%zz%4");
    EXPECT_EQ(target_path("/bad%FF"), "/bad\xef\xbf\xbd");
    // In a query, '+' is a space, the first of repeated keys wins, a key without '=' gives an
    // empty text, and an absent key gives nullopt.
    EXPECT_EQ(query_argument("/api2/router?a=1&msg=set_override,X%2C1,+1", "msg"), "set_override,X,1, 1");
    EXPECT_EQ(query_argument("/api2/router?msg=quit&msg=other", "msg"), "quit");
    EXPECT_EQ(query_argument("/api2/router?msg", "msg"), "");
    EXPECT_FALSE(query_argument("/api2/router", "msg").has_value());
    // Empty segments are kept, so the empty text splits into one empty segment.
    EXPECT_EQ(split_segments("a//b/"), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(split_segments(""), (std::vector<std::string>{""}));
}
