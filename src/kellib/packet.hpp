#pragma once
// The I/O board's packet records. Every layout starts with the head byte, the sequence number and
// the second head byte, and ends with the checksum and the tail byte; in between lie the layout's
// own fields. 16-bit fields are little-endian on the wire and are put together byte by byte, so
// the records read the same on any host.
//
// Layouts (offset: field):
//   InPacket   70 bytes, board to router ("net", "nut"):
//     0 head, 1 sequence, 2 head2, 3 errors, 4 counters[8] u16, 20 digital[16], 36 analog[16] s16,
//     68 checksum, 69 tail
//   InPacket2 166 bytes, board to router ("nif"): as InPacket with analog[64] s16, 164 checksum,
//     165 tail
//   OutPacket  24 bytes, router to board ("net", "nut"):
//     0 head, 1 sequence, 2 head2, 3 relay, 4 counters_offset, 5 counters_reset, 6 digital[16],
//     22 checksum, 23 tail
//   OutPacket2 152 bytes, router to board ("nif"): as OutPacket with analog[64] s16 at 22,
//     150 checksum, 151 tail
// Digital signal 8k+j sits in bit j (bit 0 the least significant) of digital byte k.
// The checksum is the sum modulo 256 of bytes 1 to size-3.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kellib/value.hpp"

namespace kel {

// The sum of the bytes modulo 256; 0 for no bytes.
std::uint8_t checksum(std::span<const std::uint8_t> bytes);

class Packet : public Object {
public:
    static constexpr std::uint8_t HEAD = 0x55;
    static constexpr std::uint8_t HEAD2 = 0xAA;
    static constexpr std::uint8_t TAIL = 0xCC;

    // The layout's name ("InPacket2").
    virtual const char* layout() const = 0;
    // "<InPacket2>". Never reads the bytes: the router rewrites its records while web threads
    // describe them.
    std::string describe() const override;

    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    std::span<std::uint8_t> bytes() { return {data_, size_}; }

    // Copies the first size() bytes of `buf`; fewer bytes throw ValueError and leave the record
    // unchanged.
    void from_buffer(std::span<const std::uint8_t> buf);
    // The record's bytes, exactly size() of them.
    std::vector<std::uint8_t> to_buffer() const;
    // Framing (head, head2, tail) first; then, when asked, the stored checksum.
    bool verify(bool test_checksum = true) const;
    // Sets head, head2 and tail; no other byte changes.
    void fill_default();
    // Stores the checksum of bytes 1 to size-3.
    void fill_checksum();
    // The checksum that the bytes call for (bytes 1 to size-3).
    std::uint8_t compute_checksum() const;

    // Fields that every layout has.
    std::uint8_t head() const { return data_[0]; }
    void set_head(std::uint8_t v) { data_[0] = v; }
    std::uint8_t sequence() const { return data_[1]; }
    void set_sequence(std::uint8_t v) { data_[1] = v; }
    std::uint8_t head2() const { return data_[2]; }
    void set_head2(std::uint8_t v) { data_[2] = v; }
    std::uint8_t checksum() const { return data_[size_ - 2]; }
    void set_checksum(std::uint8_t v) { data_[size_ - 2] = v; }
    std::uint8_t tail() const { return data_[size_ - 1]; }
    void set_tail(std::uint8_t v) { data_[size_ - 1] = v; }

protected:
    // `data` is the derived record's own storage of `size` bytes; the base never owns it.
    Packet(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    std::uint16_t get_u16(std::size_t off) const {
        return static_cast<std::uint16_t>(data_[off] | (data_[off + 1] << 8));
    }
    void put_u16(std::size_t off, std::uint16_t v) {
        data_[off] = static_cast<std::uint8_t>(v & 0xFF);
        data_[off + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    // Throws std::out_of_range naming the field when i >= n.
    static void check_index(const char* field, std::size_t i, std::size_t n) {
        if (i >= n) [[unlikely]]
            index_error(field, i, n);
    }
    [[noreturn]] static void index_error(const char* field, std::size_t i, std::size_t n);

    std::uint8_t* data_;
    std::size_t size_;
};

// What both directions carry: 128 digital signals, eight to a byte (signal 8k+j in bit j of byte k),
// and the analog signals of the layout as signed 16-bit fields.
class SignalPacket : public Packet {
public:
    static constexpr std::size_t digital_bytes = 16;

    // Number of analog signals of the layout.
    std::size_t analog_count() const { return analog_count_; }

    // Byte k of `digital` (signals 8k to 8k+7).
    std::uint8_t digital(std::size_t k) const {
        check_index("digital", k, digital_bytes);
        return data_[digital_offset_ + k];
    }
    void set_digital(std::size_t k, std::uint8_t v) {
        check_index("digital", k, digital_bytes);
        data_[digital_offset_ + k] = v;
    }
    // Digital signal i (0 to 127).
    bool digital_bit(std::size_t i) const {
        check_index(digital_name_, i, 8 * digital_bytes);
        return (data_[digital_offset_ + i / 8] >> (i % 8)) & 1U;
    }
    void set_digital_bit(std::size_t i, bool on);
    std::int16_t analog(std::size_t i) const {
        check_index("analog", i, analog_count_);
        return static_cast<std::int16_t>(get_u16(analog_offset_ + 2 * i));
    }
    void set_analog(std::size_t i, std::int16_t v) {
        check_index("analog", i, analog_count_);
        put_u16(analog_offset_ + 2 * i, static_cast<std::uint16_t>(v));
    }

protected:
    SignalPacket(std::uint8_t* data, std::size_t size, std::size_t digital_offset, std::size_t analog_offset,
                 std::size_t analogs, const char* digital_name)
        : Packet(data, size),
          digital_offset_(digital_offset),
          analog_offset_(analog_offset),
          analog_count_(analogs),
          digital_name_(digital_name) {}

private:
    std::size_t digital_offset_;
    std::size_t analog_offset_;
    std::size_t analog_count_;
    const char* digital_name_;
};

// The board's input packets: InPacket and InPacket2.
class InputPacket : public SignalPacket {
public:
    static constexpr std::size_t counters_offset_in = 4;
    static constexpr std::size_t digital_offset = 20;
    static constexpr std::size_t analog_offset = 36;
    static constexpr std::size_t counter_count = 8;

    std::uint8_t errors() const { return data_[3]; }
    void set_errors(std::uint8_t v) { data_[3] = v; }
    std::uint16_t counter(std::size_t i) const {
        check_index("counters", i, counter_count);
        return get_u16(counters_offset_in + 2 * i);
    }
    void set_counter(std::size_t i, std::uint16_t v) {
        check_index("counters", i, counter_count);
        put_u16(counters_offset_in + 2 * i, v);
    }

protected:
    InputPacket(std::uint8_t* data, std::size_t size, std::size_t analogs)
        : SignalPacket(data, size, digital_offset, analog_offset, analogs, "digital input") {}
};

// The router's output packets: OutPacket and OutPacket2.
class OutputPacket : public SignalPacket {
public:
    static constexpr std::size_t digital_offset = 6;
    static constexpr std::size_t analog_offset = 22;

    std::uint8_t relay() const { return data_[3]; }
    void set_relay(std::uint8_t v) { data_[3] = v; }
    std::uint8_t counters_offset() const { return data_[4]; }
    void set_counters_offset(std::uint8_t v) { data_[4] = v; }
    std::uint8_t counters_reset() const { return data_[5]; }
    void set_counters_reset(std::uint8_t v) { data_[5] = v; }

protected:
    OutputPacket(std::uint8_t* data, std::size_t size, std::size_t analogs)
        : SignalPacket(data, size, digital_offset, analog_offset, analogs, "digital output") {}
};

namespace detail {
template <std::size_t Size>
struct Storage {
    std::array<std::uint8_t, Size> buf_{};
};

// Gives a layout its own storage (a base, so it exists before the record's view of it is set up)
// and keeps that view right across copies.
template <class Base, std::size_t Size, std::size_t Analogs>
class Layout : private Storage<Size>, public Base {
public:
    static constexpr std::size_t SIZE = Size;
    Layout() : Storage<Size>(), Base(this->buf_.data(), Size, Analogs) {}
    Layout(const Layout& o) : Storage<Size>(o), Base(this->buf_.data(), Size, Analogs) {}
    Layout& operator=(const Layout& o) {
        this->buf_ = o.buf_;
        return *this;
    }
};
}  // namespace detail

class InPacket final : public detail::Layout<InputPacket, 70, 16> {
public:
    const char* layout() const override { return "InPacket"; }
};

class InPacket2 final : public detail::Layout<InputPacket, 166, 64> {
public:
    const char* layout() const override { return "InPacket2"; }
};

class OutPacket final : public detail::Layout<OutputPacket, 24, 0> {
public:
    const char* layout() const override { return "OutPacket"; }
};

class OutPacket2 final : public detail::Layout<OutputPacket, 152, 64> {
public:
    const char* layout() const override { return "OutPacket2"; }
};

// One kind of I/O board: the packets it takes and sends and what they carry. Everything that
// differs between the kinds is read from here.
struct DeviceKind {
    const char* name;                               // "net", "nut", "nif"
    std::size_t in_size;                            // bytes of its input packet (board to router)
    std::size_t out_size;                           // bytes of its output packet (router to board)
    std::size_t analog_inputs;                      // analog signals in an input packet
    std::size_t analog_outputs;                     // analog signals in an output packet
    bool checksum_verified;                         // whether its packets carry a usable checksum
    std::unique_ptr<InputPacket> (*make_input)();   // a fresh input record of its layout
    std::unique_ptr<OutputPacket> (*make_output)();  // a fresh output record of its layout
};

// Every kind, in the order "net", "nut", "nif".
std::span<const DeviceKind> device_kinds();
// The kind of that name; nullptr for anything else.
const DeviceKind* find_device_kind(std::string_view name);

}  // namespace kel
