// The board's packet records and the router's packet codec.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kellib/errors.hpp"
#include "kellib/packet.hpp"
#include "router/codec.hpp"
#include "router/router.hpp"
#include "router/signal_names.hpp"
#include "test_support.hpp"

using testing_support::Bytes;
using testing_support::input_packet;
using kel::Key;
using kel::Map;
using kel::Value;
using router::RouterState;

namespace {

// The part of the router state that the codec reads, for one device kind.
// The state as the router builds it; the codec needs no process image.
RouterState codec_state(const std::string& device) {
    // Each call builds a fresh state, so no test inherits another's sequence number, error total
    // or overrides.
    return router::router_init(nullptr, device, 0.014, 0.05, 1.0, 0, 1, AF_INET, Value::seq({"127.0.0.1", 2000}),
                               Map{}, Map{});
}

// A read of the send list with every variable 0.
Map zero_values() {
    // Keys are added in send-list order, all 194 of them, so the encoder finds every variable;
    // append_new suits this because the list holds no name twice.
    Map m;
    for (const Key& k : router::get_list()) m.append_new(k, 0);
    return m;
}

// put replaces any earlier override for the same name, so a test can set a name again and only the
// last value counts.
void set_override(RouterState& st, const Key& name, Value v) { st.overrides.mut_map().put(name, std::move(v)); }

// The span is copied into owned bytes, so the result can be compared after further calls on the
// same state.
Bytes generate(const RouterState& st, const Map& values) {
    auto span = router::router_generate_packet(st, values);
    return {span.begin(), span.end()};
}

// InPacket2 is the input record of the "nif" device, the one with 64 analog inputs; the error
// count defaults to 0.
Bytes nif_packet(std::uint8_t sequence, std::uint8_t errors = 0) { return input_packet<kel::InPacket2>(sequence, errors); }

// Captures the default logger's lines for the life of the fixture.
class DecodeLogged : public ::testing::Test {
protected:
    // The lines since the last call, as "warning: message".
    std::vector<std::string> lines() {
        // Clearing after reading means each assertion sees only the lines logged since the
        // previous check.
        auto out = log_.lines();
        log_.clear();
        return out;
    }
    void drain() { log_.clear(); }

    testing_support::LogCapture log_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Signal names

TEST(SignalNames, ListsAreBuiltFromTheirPatterns) {
    // The list is held by pointer because each name list is a shared, built-once object and is not
    // copied per case.
    struct Case { const std::vector<Key>* list; std::size_t size; const char* first; const char* last; };
    const Case cases[] = {
        {&router::counter_names(), 8, "IORSH_Count_0", "IORSH_Count_7"},
        {&router::di_names(), 128, "IORSH_DI_000", "IORSH_DI_127"},
        {&router::ai_names(), 64, "IORSH_AI_00", "IORSH_AI_63"},
        {&router::ai_names_val(), 64, "IORSH_AI_VAL_00", "IORSH_AI_VAL_63"},
        {&router::do_names(), 128, "IORSH_DO_000", "IORSH_DO_127"},
        {&router::ao_names(), 64, "IORSH_AO_00", "IORSH_AO_63"},
        {&router::get_list(), 194, "IORSH_IORSetOutputRelay", "IORSH_AO_63"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        ASSERT_EQ(c.list->size(), c.size);
        EXPECT_EQ(c.list->front().as_text(), c.first);
        EXPECT_EQ(c.list->back().as_text(), c.last);
    }
    // Digital names are padded to three digits and analog names to two, as the ninth and seventh
    // entries show.
    EXPECT_EQ(router::di_names()[9].as_text(), "IORSH_DI_009");
    EXPECT_EQ(router::ai_names()[7].as_text(), "IORSH_AI_07");
    const auto& g = router::get_list();
    // Send-list layout: 0 is the relay, 1 the counter reset, 2 to 129 the 128 digital outputs, and
    // 130 to 193 the 64 analog outputs, which makes 2 + 128 + 64 = 194 entries.
    EXPECT_EQ(g[1].as_text(), "IORSH_IORZeroCounter");
    EXPECT_EQ(g[2].as_text(), "IORSH_DO_000");
    EXPECT_EQ(g[129].as_text(), "IORSH_DO_127");
    EXPECT_EQ(g[130].as_text(), "IORSH_AO_00");
    EXPECT_EQ(router::counters, 8);
    EXPECT_EQ(router::digitals, 128);
    EXPECT_EQ(router::analogs, 64);
    // Built once: every call gives the same list.
    EXPECT_EQ(&router::get_list(), &g);
}

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(Generate, AllZeroOutPacketAndTwoOutputsOn) {
    // On "net" the out packet is 24 bytes: six fixed leading bytes, zeros up to index 22, then
    // 0xAB and 0xCC.
    RouterState st = codec_state("net");
    Map values = zero_values();
    Bytes expected{0x55, 0x00, 0xAA, 0x00, 0x01, 0x00};
    expected.resize(22, 0);
    expected.push_back(0xAB);
    expected.push_back(0xCC);
    EXPECT_EQ(generate(st, values), expected);

    // Output 0 sets bit 0 of byte 6, and output 9 (8 + 1) sets bit 1 of the next byte, giving 0x02
    // at byte 7; byte 22 goes up by the sum of the changed bytes, 0xAB + 0x01 + 0x02 = 0xAE.
    values.put(router::do_names()[0], 1);
    values.put(router::do_names()[9], 1);
    expected[6] = 0x01;
    expected[7] = 0x02;
    expected[22] = 0xAE;
    EXPECT_EQ(generate(st, values), expected);
}

TEST(Generate, FieldsComeFromStateValuesAndOverrides) {
    // "nif" uses the 152-byte OutPacket2 and carries analog outputs; the sequence number and
    // counter offset are read from the state, not from the values.
    RouterState st = codec_state("nif");
    st.seq = 77;
    st.counters_offset = 3;
    Map values = zero_values();
    values.put(router::set_output_relay_name(), 5);
    values.put(router::zero_counter_name(), 0x81);
    values.put(router::do_names()[1], 1);
    values.put(router::do_names()[2], 1);
    // Digital outputs accept text and take its truth, so "x" sets the top bit of the last digital
    // byte, which is 0x80 at digital(15).
    values.put(router::do_names()[127], "x");
    values.put(router::ao_names()[0], 1000);
    values.put(router::ao_names()[63], -2);
    values.put(router::ao_names()[5], 111);
    // Overrides win in both directions; none leaves the image's value.
    set_override(st, router::do_names()[1], 0);
    set_override(st, router::do_names()[3], "0");  // a non-empty text is true
    set_override(st, router::do_names()[2], Value());
    set_override(st, router::ao_names()[5], -7);

    const Bytes b = generate(st, values);
    ASSERT_EQ(b.size(), 152u);
    kel::OutPacket2 p;
    p.from_buffer(b);
    EXPECT_TRUE(p.verify());
    EXPECT_EQ(p.sequence(), 77);
    EXPECT_EQ(p.relay(), 5);
    EXPECT_EQ(p.counters_offset(), 3);
    EXPECT_EQ(p.counters_reset(), 0x81);
    // 0b1100 traced: output 1 is forced off by its override, output 2 keeps the image's 1 because
    // its override is None, and output 3 is on from the text "0".
    EXPECT_EQ(p.digital(0), 0b1100);
    EXPECT_EQ(p.digital(15), 0x80);
    EXPECT_EQ(p.analog(0), 1000);
    EXPECT_EQ(p.analog(5), -7);
    EXPECT_EQ(p.analog(63), -2);
}

// "nut" and "net" packets have no analog field, so neither the analog values nor their overrides
// are read; even an override that "nif" would refuse raises nothing here.
TEST(Generate, AnalogOutputsAndTheirOverridesDoNotReachNetOrNut) {
    RouterState st = codec_state("nut");
    Map values = zero_values();
    const Bytes plain = generate(st, values);
    values.put(router::ao_names()[0], 1234);
    set_override(st, router::ao_names()[1], 99);
    set_override(st, router::ao_names()[2], "not even a number");
    EXPECT_EQ(generate(st, values), plain);
}

TEST(Generate, WholeNumbersSendTheirLowBits) {
    // One case feeds the relay and counter-reset fields from the same value, so each case checks
    // both bytes against relay_out.
    struct Case { const char* name; Value relay; Value ao; std::int64_t offset; std::uint8_t relay_out; std::int16_t ao_out; std::uint8_t offset_out; };
    // Worked examples: -1 keeps its low byte 0xFF = 255, 40000 - 65536 = -25536 in 16 bits, the
    // largest int64 has a low byte of 255, and the smallest int64 has low 16 bits of 0.
    const Case cases[] = {
        {"plain", 7, 1000, 1, 7, 1000, 1},
        {"256 is 0", 256, 0, 256, 0, 0, 0},
        {"-1 is 255", -1, -1, -1, 255, -1, 255},
        {"40000 wraps", 0, 40000, 0, 0, -25536, 0},
        {"65536 is 0", 0, 65536, 0, 0, 0, 0},
        {"truth values", true, true, 0, 1, 1, 0},
        {"huge", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 0, 255, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RouterState st = codec_state("nif");
        st.counters_offset = c.offset;
        Map values = zero_values();
        values.put(router::set_output_relay_name(), c.relay);
        values.put(router::zero_counter_name(), c.relay);
        values.put(router::ao_names()[0], c.ao);
        kel::OutPacket2 p;
        p.from_buffer(generate(st, values));
        EXPECT_EQ(p.relay(), c.relay_out);
        EXPECT_EQ(p.counters_reset(), c.relay_out);
        EXPECT_EQ(p.counters_offset(), c.offset_out);
        EXPECT_EQ(p.analog(0), c.ao_out);
    }
}

TEST(Generate, FiniteRealsAreRoundedHalfAwayFromZero) {
    struct Case { double in; std::int16_t out; };
    // Reals are rounded before truncation: 2.5 gives 3, -2.5 gives -3, -0.4 gives 0, and 40000.2
    // gives 40000, which wraps to -25536. 1e300 is an exact multiple of 65536, so its low bits are
    // 0.
    const Case cases[] = {{1234.6, 1235}, {1234.4, 1234}, {2.5, 3}, {-2.5, -3}, {-0.4, 0},
                          {40000.2, -25536}, {-1.0, -1}, {1e300, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        RouterState st = codec_state("nif");
        Map values = zero_values();
        values.put(router::ao_names()[3], c.in);
        values.put(router::set_output_relay_name(), c.in);
        kel::OutPacket2 p;
        p.from_buffer(generate(st, values));
        EXPECT_EQ(p.analog(3), c.out);
        // The relay gets the low byte of the same rounded number; for example -25536 is 0x9C40 as
        // 16 bits, so the relay byte is 0x40.
        EXPECT_EQ(p.relay(), static_cast<std::uint8_t>(static_cast<std::uint16_t>(c.out) & 0xFF));
    }
}

TEST(Generate, ValuesThatAreNoWholeNumberAreRefusedAndNothingIsWritten) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { const char* name; Key where; bool as_override; Value v; const char* message; };
    // Messages have the form "<name>: <repr> cannot be sent as a whole number". Texts are quoted,
    // and None, nan and -inf appear as written.
    const Case cases[] = {
        {"text relay", router::set_output_relay_name(), false, "1",
         "IORSH_IORSetOutputRelay: '1' cannot be sent as a whole number"},
        {"none counter reset", router::zero_counter_name(), false, Value(),
         "IORSH_IORZeroCounter: None cannot be sent as a whole number"},
        {"nan analog", router::ao_names()[4], false, nan, "IORSH_AO_04: nan cannot be sent as a whole number"},
        {"inf analog override", router::ao_names()[4], true, -inf, "IORSH_AO_04: -inf cannot be sent as a whole number"},
        {"text analog override", router::ao_names()[63], true, "12", "IORSH_AO_63: '12' cannot be sent as a whole number"},
        {"list analog", router::ao_names()[0], false, Value::seq({1}), nullptr},
        {"bytes analog", router::ao_names()[0], false, Value::bytes("\x01"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RouterState st = codec_state("nif");
        Map values = zero_values();
        // The output record is captured before the refused call, so the check after it can show a
        // refusal writes nothing, not even the fields that precede the bad one.
        const Bytes before = st.packet_out->to_buffer();
        if (c.as_override)
            set_override(st, c.where, c.v);
        else
            values.put(c.where, c.v);
        try {
            router::router_generate_packet(st, values);
            ADD_FAILURE() << "accepted";
        } catch (const kel::TypeError& e) {
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message);
            }
            // Even the cases with no pinned message must name the variable that was refused.
            EXPECT_NE(std::string(e.what()).find(c.where.as_text()), std::string::npos) << e.what();
        }
        EXPECT_EQ(st.packet_out->to_buffer(), before);
    }
}

// The value map lacks only analog output 10; the KeyError's text is the bare variable name.
TEST(Generate, MissingVariableIsAnErrorNamingIt) {
    RouterState st = codec_state("nif");
    Map values = zero_values();
    Map partial;
    for (const auto& [k, v] : values)
        if (!(k == router::ao_names()[10])) partial.append_new(k, v);
    try {
        router::router_generate_packet(st, partial);
        FAIL() << "accepted";
    } catch (const kel::KeyError& e) {
        EXPECT_STREQ(e.what(), "IORSH_AO_10");
    }
    // An overridden output needs no image value.
    set_override(st, router::ao_names()[10], 5);
    // An override is taken before the value map is consulted, so the missing entry no longer
    // matters.
    EXPECT_NO_THROW(router::router_generate_packet(st, partial));
}

// ---------------------------------------------------------------------------------------------
// Decoding

TEST_F(DecodeLogged, DecodesCountersAnalogsAndDigitalBits) {
    RouterState st = codec_state("net");
    // router_init logs one line on start-up; it is drained so the final check sees only decoder
    // output.
    drain();  // the state's own start-up line
    kel::InPacket p;
    p.fill_default();
    Bytes b = p.to_buffer();
    // Little-endian fields: bytes 4 and 5 give counter 0 = 0x1234 = 4660, and bytes 36 and 37 give
    // 0xFC18, which is -1000 as a signed 16-bit value.
    b[4] = 0x34;
    b[5] = 0x12;
    b[36] = 0x18;
    b[37] = 0xFC;
    // Digital bits start at byte 20, lowest bit first: 0x05 sets inputs 0 and 2, and 0x80 at byte
    // 35 (20 + 15) sets input 127.
    b[20] = 0x05;
    b[35] = 0x80;
    b[68] = 0x13;  // any checksum: "net" does not look at it
    auto r = router::router_parse_packet(st, b);
    EXPECT_EQ(r.error_flag, 0);
    // 153 entries = 1 error total + 8 counters + 128 digital inputs + 16 analog inputs; "net" has
    // no analog input 16.
    ASSERT_EQ(r.values.size(), 153u);
    EXPECT_EQ(r.values.at("IORSH_Count_0"), Value(4660));
    EXPECT_EQ(r.values.at("IORSH_AI_00"), Value(-1000));
    const int first_byte[8] = {1, 0, 1, 0, 0, 0, 0, 0};
    for (int j = 0; j < 8; ++j) EXPECT_TRUE(r.values.at(router::di_names()[j]).same(Value(first_byte[j]))) << j;
    EXPECT_TRUE(r.values.at("IORSH_DI_127").same(Value(1)));
    EXPECT_TRUE(r.values.at("IORSH_DI_126").same(Value(0)));
    EXPECT_EQ(r.values.find(router::ai_names()[16]), nullptr);
    EXPECT_TRUE(lines().empty());
}

TEST(Decode, MapHoldsErrorsCountersDigitalsAndAnalogsInOrder) {
    struct Case { const char* device; std::size_t entries; std::size_t analogs; };
    // "nif" has 64 analog inputs, so it yields 1 + 8 + 128 + 64 = 201 entries.
    for (const Case& c : {Case{"net", 153, 16}, Case{"nut", 153, 16}, Case{"nif", 201, 64}}) {
        SCOPED_TRACE(c.device);
        RouterState st = codec_state(c.device);
        Bytes b = c.analogs == 64 ? nif_packet(0, 4) : input_packet<kel::InPacket>(0, 4);
        auto r = router::router_parse_packet(st, b);
        ASSERT_EQ(r.values.size(), c.entries);
        std::vector<Key> expected{router::errors_out_name()};
        expected.insert(expected.end(), router::counter_names().begin(), router::counter_names().end());
        expected.insert(expected.end(), router::di_names().begin(), router::di_names().end());
        expected.insert(expected.end(), router::ai_names().begin(), router::ai_names().begin() + c.analogs);
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r.values.entry(i).first, expected[i]) << i;
        // The first entry is the running error total; on a fresh state the first packet adds its
        // whole count, here 4.
        EXPECT_TRUE(r.values.entry(0).second.same(Value(4)));
        // Lookups by name work on the fresh map.
        EXPECT_NE(r.values.find(router::ai_names()[c.analogs - 1]), nullptr);
    }
}

TEST_F(DecodeLogged, RejectedPacketLeavesTheStateAsItWas) {
    struct Case { const char* name; const char* device; std::size_t offset; bool rejected; };
    // "nif" checks its checksum at byte 164, while "net" and "nut" ignore byte 68. The lead bytes
    // 0 and 2 and the tail byte are checked on every device.
    const Case cases[] = {
        {"nif wrong checksum", "nif", 164, true},
        {"net wrong checksum", "net", 68, false},
        {"nut wrong checksum", "nut", 68, false},
        {"nif wrong head2", "nif", 2, true},
        {"net wrong head2", "net", 2, true},
        {"net wrong head", "net", 0, true},
        {"nif wrong tail", "nif", 165, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RouterState st = codec_state(c.device);
        const bool nif = std::string(c.device) == "nif";
        // The first, good packet sets sequence 10 and error count 7; a rejected second packet must
        // leave those values, log one warning and return an empty map with flag 1.
        Bytes first = nif ? nif_packet(10, 7) : input_packet<kel::InPacket>(10, 7);
        ASSERT_FALSE(router::router_parse_packet(st, first).values.empty());
        Bytes b = nif ? nif_packet(11, 9) : input_packet<kel::InPacket>(11, 9);
        b[c.offset] ^= 0x01;
        drain();
        auto r = router::router_parse_packet(st, b);
        if (c.rejected) {
            EXPECT_TRUE(r.values.empty());
            EXPECT_EQ(r.error_flag, 1);
            EXPECT_EQ(st.sequence_last, 10);
            EXPECT_EQ(st.errors_out, 7);
            EXPECT_EQ(st.errors_out_last, 7);
            EXPECT_EQ(lines(), std::vector<std::string>{"warning: err: header, tail or checksum"});
        } else {
            EXPECT_FALSE(r.values.empty());
            EXPECT_EQ(r.error_flag, 0);
            EXPECT_EQ(st.sequence_last, 11);
            EXPECT_EQ(st.errors_out, 9);
            EXPECT_TRUE(lines().empty());
        }
    }
}

TEST(Decode, EveryCorruptedByteIsCaughtWhereTheDeviceChecks) {
    // "nif" checks its checksum, so any single changed byte is rejected; "net" looks at the framing
    // bytes alone.
    for (const char* device : {"nif", "net"}) {
        const bool nif = std::string(device) == "nif";
        const Bytes good = nif ? nif_packet(1, 2) : input_packet<kel::InPacket>(1, 2);
        for (std::size_t i = 0; i < good.size(); ++i) {
            SCOPED_TRACE(std::string(device) + " byte " + std::to_string(i));
            RouterState st = codec_state(device);
            Bytes b = good;
            // Adding 0x40 changes every byte, whatever its value. On "net" only bytes 0, 2 and the
            // last one make the packet fail.
            b[i] = static_cast<std::uint8_t>(b[i] + 0x40);
            const bool framing = i == 0 || i == 2 || i == good.size() - 1;
            auto r = router::router_parse_packet(st, b);
            EXPECT_EQ(r.values.empty(), nif || framing);
        }
    }
}

TEST(Decode, EveryPrefixOfAPacketIsRejectedCleanly) {
    for (const char* device : {"nif", "net"}) {
        RouterState st = codec_state(device);
        const bool nif = std::string(device) == "nif";
        // A good packet is decoded first, so the checks below can show that a short buffer changes
        // neither the counters nor the stored input record.
        ASSERT_FALSE(router::router_parse_packet(st, nif ? nif_packet(5, 3) : input_packet<kel::InPacket>(5, 3)).values.empty());
        const Bytes record_before = st.packet_in->to_buffer();
        const Bytes good = nif ? nif_packet(6, 4) : input_packet<kel::InPacket>(6, 4);
        for (std::size_t n = 0; n < good.size(); ++n) {
            SCOPED_TRACE(std::string(device) + " prefix " + std::to_string(n));
            // Every length below the packet size, including 0, raises ValueError before any state
            // is touched.
            EXPECT_THROW(router::router_parse_packet(st, std::span<const std::uint8_t>(good.data(), n)), kel::ValueError);
            EXPECT_EQ(st.sequence_last, 5);
            EXPECT_EQ(st.errors_out, 3);
            EXPECT_EQ(st.packet_in->to_buffer(), record_before);
        }
        // A longer buffer is read up to the packet's size.
        Bytes longer = good;
        // Nine extra bytes are ignored; sequence 6 follows 5, so the flag stays 0.
        longer.resize(good.size() + 9, 0xEE);
        EXPECT_EQ(router::router_parse_packet(st, longer).error_flag, 0);
        EXPECT_EQ(st.sequence_last, 6);
    }
}

TEST_F(DecodeLogged, SequenceNumbersAreTracked) {
    struct Step { int sequence; int flag; const char* warning; };
    struct Case { const char* name; std::vector<Step> steps; };
    // A packet is in order when its number is the last number plus 1, modulo 256. Otherwise the
    // flag is 1 and "seq <last> <new>" is logged, but the new number is still stored, so 3 after 7
    // is flagged and 4 then follows cleanly.
    const Case cases[] = {
        {"first packet takes any number", {{200, 0, nullptr}, {201, 0, nullptr}}},
        {"255 then 0 is in order", {{254, 0, nullptr}, {255, 0, nullptr}, {0, 0, nullptr}, {1, 0, nullptr}}},
        {"255 then 1 is out of order, 2 follows", {{255, 0, nullptr}, {1, 1, "warning: err: seq 255 1"}, {2, 0, nullptr}}},
        {"repeat", {{7, 0, nullptr}, {7, 1, "warning: err: seq 7 7"}, {8, 0, nullptr}}},
        {"backwards", {{7, 0, nullptr}, {3, 1, "warning: err: seq 7 3"}, {4, 0, nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RouterState st = codec_state("nif");
        // A new state has no last sequence number, which is why the first packet accepts any
        // number.
        EXPECT_FALSE(st.sequence_last.has_value());
        drain();
        for (const auto& s : c.steps) {
            SCOPED_TRACE(s.sequence);
            auto r = router::router_parse_packet(st, nif_packet(static_cast<std::uint8_t>(s.sequence)));
            EXPECT_EQ(r.error_flag, s.flag);
            EXPECT_EQ(r.values.size(), 201u);  // an out-of-sequence packet is still used
            EXPECT_EQ(st.sequence_last, s.sequence);
            auto l = lines();
            if (s.warning)
                EXPECT_EQ(l, std::vector<std::string>{s.warning});
            else
                EXPECT_TRUE(l.empty());
        }
    }
}

TEST(Decode, BoardErrorCountIsAccumulatedAcrossWraps) {
    struct Case { const char* name; std::int64_t start_out; std::int64_t start_last; std::vector<int> counts; std::vector<std::int64_t> totals; };
    // Each packet adds (count - last count) mod 256: 250 to 5 adds 11, 10 to 3 adds 249, and 255
    // to 0 adds 1. The last count starts at 0, so the first packet adds its whole count.
    const Case cases[] = {
        {"first packet adds its whole count", 0, 0, {3}, {3}},
        {"rising, wrap from 250 to 5 adds 11", 0, 0, {3, 250, 5}, {3, 250, 261}},
        {"fall from 10 to 3 adds 249", 0, 0, {10, 3}, {10, 259}},
        {"unchanged adds nothing", 0, 0, {9, 9, 9}, {9, 9, 9}},
        {"255 to 0 adds 1", 0, 0, {255, 0}, {255, 256}},
        {"continues from the state", 1000, 200, {210}, {1010}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RouterState st = codec_state("nif");
        st.errors_out = c.start_out;
        st.errors_out_last = c.start_last;
        for (std::size_t i = 0; i < c.counts.size(); ++i) {
            auto r = router::router_parse_packet(st, nif_packet(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(c.counts[i])));
            EXPECT_EQ(st.errors_out, c.totals[i]);
            // errors_out_last stores the raw byte from the board, while the map entry carries the
            // accumulated total.
            EXPECT_EQ(st.errors_out_last, c.counts[i]);
            EXPECT_TRUE(r.values.at(router::errors_out_name()).same(Value(c.totals[i])));
        }
    }
}

TEST(Decode, WrongRecordOrAnalogCountIsRefused) {
    RouterState st = codec_state("net");
    // A count that disagrees with the record's analog count is a ValueError. Putting the wrong
    // record kind on either side is a TypeError.
    st.analog_count = 64;  // an InPacket has 16
    EXPECT_THROW(router::router_parse_packet(st, input_packet<kel::InPacket>(0)), kel::ValueError);
    st = codec_state("net");
    st.packet_in = st.packet_out;
    EXPECT_THROW(router::router_parse_packet(st, input_packet<kel::InPacket>(0)), kel::TypeError);
    st = codec_state("nif");
    st.packet_out = st.packet_in;
    EXPECT_THROW(router::router_generate_packet(st, zero_values()), kel::TypeError);
}

// ---------------------------------------------------------------------------------------------
// Round trips

TEST(RoundTrip, InputRecordThroughDecoder) {
    // Fixed seeds make the random records the same on each run.
    std::mt19937 rng(12345);
    for (const char* device : {"net", "nif"}) {
        SCOPED_TRACE(device);
        RouterState st = codec_state(device);
        const bool nif = std::string(device) == "nif";
        for (int round = 0; round < 20; ++round) {
            std::unique_ptr<kel::InputPacket> p;
            if (nif)
                p = std::make_unique<kel::InPacket2>();
            else
                p = std::make_unique<kel::InPacket>();
            p->fill_default();
            // The sequence equals the round number, so each packet is in order and the flag stays
            // 0.
            p->set_sequence(static_cast<std::uint8_t>(round));
            for (std::size_t i = 0; i < 8; ++i) p->set_counter(i, static_cast<std::uint16_t>(rng()));
            for (std::size_t i = 0; i < 128; ++i) p->set_digital_bit(i, rng() & 1U);
            for (std::size_t i = 0; i < p->analog_count(); ++i) p->set_analog(i, static_cast<std::int16_t>(rng()));
            // The checksum is filled after all fields are set, so "nif" accepts the record.
            p->fill_checksum();
            auto r = router::router_parse_packet(st, p->to_buffer());
            ASSERT_EQ(r.error_flag, 0);
            for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(r.values.at(router::counter_names()[i]), Value(p->counter(i)));
            for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(r.values.at(router::di_names()[i]), Value(p->digital_bit(i) ? 1 : 0));
            for (std::size_t i = 0; i < p->analog_count(); ++i) EXPECT_EQ(r.values.at(router::ai_names()[i]), Value(p->analog(i)));
        }
    }
}

TEST(RoundTrip, ValuesThroughEncoderIntoOutputRecord) {
    std::mt19937 rng(777);
    for (const char* device : {"nut", "nif"}) {
        SCOPED_TRACE(device);
        RouterState st = codec_state(device);
        const bool nif = std::string(device) == "nif";
        for (int round = 0; round < 20; ++round) {
            Map values;
            // Values are drawn inside each field's range (bytes 0 to 255, bits 0 or 1, int16
            // analogs), so the encoder's wrapping never changes them and the decoded record must
            // match exactly.
            values.append_new(router::set_output_relay_name(), static_cast<int>(rng() % 256));
            values.append_new(router::zero_counter_name(), static_cast<int>(rng() % 256));
            for (const Key& k : router::do_names()) values.append_new(k, static_cast<int>(rng() % 2));
            for (const Key& k : router::ao_names()) values.append_new(k, static_cast<std::int16_t>(rng()));
            // 13 * round modulo 256 gives the encoder a different sequence number each round.
            st.seq = round * 13 % 256;
            const Bytes b = generate(st, values);
            std::unique_ptr<kel::OutputPacket> p;
            if (nif)
                p = std::make_unique<kel::OutPacket2>();
            else
                p = std::make_unique<kel::OutPacket>();
            p->from_buffer(b);
            ASSERT_TRUE(p->verify());
            EXPECT_EQ(p->sequence(), st.seq);
            EXPECT_EQ(Value(p->relay()), values.at(router::set_output_relay_name()));
            EXPECT_EQ(Value(p->counters_reset()), values.at(router::zero_counter_name()));
            for (std::size_t i = 0; i < 128; ++i)
                EXPECT_EQ(Value(p->digital_bit(i) ? 1 : 0), values.at(router::do_names()[i])) << i;
            // The loop bound is the record's own analog count, so "nut" compares none, as its
            // packet carries no analog outputs.
            for (std::size_t i = 0; i < p->analog_count(); ++i) EXPECT_EQ(Value(p->analog(i)), values.at(router::ao_names()[i]));
        }
    }
}
