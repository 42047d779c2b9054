// The board's packet records and the table of board kinds.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kellib/errors.hpp"
#include "kellib/packet.hpp"

using Bytes = std::vector<std::uint8_t>;
using kel::Value;

// 0xFF + 0x02 + 0x10 is 273, and 273 modulo 256 is 17, which is 0x11. An empty buffer gives 0.
TEST(Checksum, SumOfBytesModulo256) {
    EXPECT_EQ(kel::checksum({}), 0);
    const Bytes b{0xFF, 0x02, 0x10};
    EXPECT_EQ(kel::checksum(b), 0x11);
}

// Each of the four layouts has a fixed size, starts as all zeros, and describes itself by its type
// name whatever its bytes hold.
TEST(PacketRecord, LayoutsHaveTheirSizesAndStartAsZeros) {
    struct Case { std::shared_ptr<kel::Packet> p; std::size_t size; const char* text; };
    const Case cases[] = {
        {std::make_shared<kel::InPacket>(), 70, "<InPacket>"},
        {std::make_shared<kel::InPacket2>(), 166, "<InPacket2>"},
        {std::make_shared<kel::OutPacket>(), 24, "<OutPacket>"},
        {std::make_shared<kel::OutPacket2>(), 152, "<OutPacket2>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.p->size(), c.size);
        EXPECT_EQ(c.p->to_buffer(), Bytes(c.size, 0));
        EXPECT_EQ(c.p->describe(), c.text);
        // The descriptive text does not depend on the bytes, and a record is a dynamic value.
        c.p->fill_default();
        EXPECT_EQ(Value(std::shared_ptr<const kel::Object>(c.p)).describe(), c.text);
        // fill_default touches the three framing bytes alone.
        Bytes expected(c.size, 0);
        expected[0] = 0x55;
        expected[2] = 0xAA;
        expected[c.size - 1] = 0xCC;
        EXPECT_EQ(c.p->to_buffer(), expected);
        c.p->fill_checksum();
        // With only the framing bytes set, the checksum that fill_checksum stores comes out as
        // 0xAA for every layout.
        EXPECT_EQ(c.p->checksum(), 0xAA);
    }
}

// from_buffer copies the first size() bytes of a longer buffer (24 of 30 here). It throws
// ValueError on a shorter one and leaves the old bytes in place.
TEST(PacketRecord, FromBufferTakesTheFirstSizeBytesAndRefusesFewer) {
    kel::OutPacket p;
    Bytes long_buf(30);
    for (std::size_t i = 0; i < long_buf.size(); ++i) long_buf[i] = static_cast<std::uint8_t>(i + 1);
    p.from_buffer(long_buf);
    EXPECT_EQ(p.to_buffer(), Bytes(long_buf.begin(), long_buf.begin() + 24));

    const Bytes before = p.to_buffer();
    try {
        p.from_buffer(Bytes(23, 0));
        FAIL() << "23 bytes accepted";
    } catch (const kel::ValueError& e) {
        EXPECT_STREQ(e.what(), "OutPacket needs 24 bytes, got 23");
    }
    EXPECT_EQ(p.to_buffer(), before);
}

TEST(PacketRecord, SixteenBitFieldsAreLittleEndianAtTheirOffsets) {
    kel::InPacket2 in;
    in.set_counter(0, 0x1234);
    in.set_counter(7, 0xFFFE);
    in.set_analog(0, -1000);
    in.set_analog(63, 0x0102);
    in.set_digital_bit(127, true);
    in.set_errors(9);
    // The reads fix InPacket2's layout. Errors sit at byte 3 and counter i at 4+2i, so counter 7
    // is at 18–19. Sixteen digital bytes start at 20, so bit 127 is bit 7 of byte 35. Analog i
    // sits at 36+2i, so -1000 = 0xFC18 lands as 0x18, 0xFC and analog 63 lands at 162–163.
    const Bytes b = in.to_buffer();
    EXPECT_EQ(b[3], 9);
    EXPECT_EQ(b[4], 0x34);
    EXPECT_EQ(b[5], 0x12);
    EXPECT_EQ(b[18], 0xFE);
    EXPECT_EQ(b[19], 0xFF);
    EXPECT_EQ(b[35], 0x80);
    EXPECT_EQ(b[36], 0x18);
    EXPECT_EQ(b[37], 0xFC);
    EXPECT_EQ(b[162], 0x02);
    EXPECT_EQ(b[163], 0x01);
    EXPECT_EQ(in.counter(7), 0xFFFE);
    EXPECT_EQ(in.analog(0), -1000);
    EXPECT_TRUE(in.digital_bit(127));
    EXPECT_EQ(in.digital(15), 0x80);

    kel::OutPacket2 out;
    out.set_relay(1);
    out.set_counters_offset(2);
    out.set_counters_reset(3);
    out.set_digital_bit(9, true);
    out.set_analog(63, -25536);
    // OutPacket2 keeps relay, counters offset and counters reset in bytes 3–5, and its digital
    // bytes start at 6, so bit 9 sets 0x02 in byte 7. Analog 63 is at 148–149, where -25536 is
    // 40000 = 0x9C40, stored low byte first.
    const Bytes o = out.to_buffer();
    EXPECT_EQ(o[3], 1);
    EXPECT_EQ(o[4], 2);
    EXPECT_EQ(o[5], 3);
    EXPECT_EQ(o[7], 0x02);
    EXPECT_EQ(o[148], 0x40);
    EXPECT_EQ(o[149], 0x9C);

    // Indexes past the layout's fields are refused, not written past the record.
    kel::InPacket small;
    // Index 16 is past InPacket's analog fields and 8 is past its counters, and OutPacket has no
    // analog field at all, so each of these throws std::out_of_range.
    EXPECT_THROW(small.analog(16), std::out_of_range);
    EXPECT_THROW(small.set_counter(8, 1), std::out_of_range);
    kel::OutPacket no_analog;
    EXPECT_THROW(no_analog.set_analog(0, 1), std::out_of_range);
}

// Copy construction and assignment give independent bytes: changing one record leaves the other
// alone.
TEST(PacketRecord, CopiesOwnTheirBytes) {
    kel::InPacket2 a;
    a.set_sequence(5);
    kel::InPacket2 b(a);
    b.set_sequence(6);
    EXPECT_EQ(a.sequence(), 5);
    EXPECT_EQ(b.sequence(), 6);
    a = b;
    b.set_sequence(7);
    EXPECT_EQ(a.sequence(), 6);
}

// Each case corrupts one byte of a valid packet. Framing faults fail verify either way, while a
// changed checksum or payload byte fails only when the checksum is checked, and verify() checks it
// by default.
TEST(PacketRecord, VerifyChecksFramingFirstThenChecksum) {
    struct Case { const char* name; std::size_t offset; std::uint8_t value; bool with_checksum; bool without_checksum; };
    // Offsets from the end when >= 1000 (1000 = last byte).
    const Case cases[] = {
        {"intact", 0, 0x55, true, true},
        {"head", 0, 0x54, false, false},
        {"head2", 2, 0xAB, false, false},
        {"tail", 1000, 0xCD, false, false},
        {"checksum", 1001, 0x00, false, true},
        {"payload", 10, 0x77, false, true},
    };
    for (const auto& make : {+[]() -> std::shared_ptr<kel::Packet> { return std::make_shared<kel::InPacket>(); },
                             +[]() -> std::shared_ptr<kel::Packet> { return std::make_shared<kel::InPacket2>(); },
                             +[]() -> std::shared_ptr<kel::Packet> { return std::make_shared<kel::OutPacket>(); },
                             +[]() -> std::shared_ptr<kel::Packet> { return std::make_shared<kel::OutPacket2>(); }}) {
        for (const auto& c : cases) {
            auto p = make();
            SCOPED_TRACE(p->describe() + " " + c.name);
            p->fill_default();
            p->set_sequence(200);
            // A non-zero sequence and payload byte make the checksum depend on real content, not
            // only on the framing.
            p->bytes()[5] = 0x33;
            p->fill_checksum();
            // An offset of 1000 maps to size()-1, the tail byte, and 1001 maps to size()-2, the
            // checksum byte. Smaller offsets are used as they are.
            std::size_t at = c.offset >= 1000 ? p->size() - 1 - (c.offset - 1000) : c.offset;
            p->bytes()[at] = c.value;
            EXPECT_EQ(p->verify(), c.with_checksum);
            EXPECT_EQ(p->verify(true), c.with_checksum);
            EXPECT_EQ(p->verify(false), c.without_checksum);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Name lists

TEST(DeviceKinds, EachRowAgreesWithItsRecords) {
    struct Case {
        const char* name;
        const char* in_layout;
        const char* out_layout;
    };
    const Case cases[] = {{"net", "InPacket", "OutPacket"}, {"nut", "InPacket", "OutPacket"}, {"nif", "InPacket2", "OutPacket2"}};
    // The table holds exactly the three kinds listed here. Each kind's factories must build
    // records whose layout, size and analog input count match its row, and only nif has
    // checksum_verified set.
    ASSERT_EQ(kel::device_kinds().size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kel::DeviceKind* k = kel::find_device_kind(c.name);
        ASSERT_NE(k, nullptr);
        EXPECT_STREQ(k->name, c.name);
        auto in = k->make_input();
        auto out = k->make_output();
        EXPECT_STREQ(in->layout(), c.in_layout);
        EXPECT_STREQ(out->layout(), c.out_layout);
        EXPECT_EQ(in->size(), k->in_size);
        EXPECT_EQ(out->size(), k->out_size);
        EXPECT_EQ(in->analog_count(), k->analog_inputs);
        // An output layout may have more analog fields than the kind uses, so only "at least" is
        // required.
        EXPECT_GE(out->analog_count(), k->analog_outputs);
        EXPECT_EQ(k->checksum_verified, std::string(c.name) == "nif");
    }
    // Unknown and empty names give nullptr rather than an exception.
    EXPECT_EQ(kel::find_device_kind("nix"), nullptr);
    EXPECT_EQ(kel::find_device_kind(""), nullptr);
}
