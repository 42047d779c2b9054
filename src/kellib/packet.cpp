/*
 * Carries out the operations shared by all packet records on the bytes each layout stores: copying
 * in and out, framing and checksum checks, and setting the framing bytes and checksum.
 * fill_checksum has to run after every other byte is set, since the checksum covers them. The file
 * also holds the table of device kinds, which pairs each board name with its packet sizes, analog
 * counts, checksum use and factories for fresh records.
 */
#include "kellib/packet.hpp"

#include <algorithm>
#include <stdexcept>

#include "kellib/errors.hpp"

namespace kel {

std::uint8_t checksum(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    // The mask keeps the low byte: bytes 0xFF and 0x02 sum to 0x101, giving 0x01.
    return static_cast<std::uint8_t>(sum & 0xFFU);
}

std::string Packet::describe() const { return std::string("<") + layout() + ">"; }

void Packet::from_buffer(std::span<const std::uint8_t> buf) {
    // Checked before copying, so a short buffer leaves the record untouched; any extra bytes are
    // ignored.
    if (buf.size() < size_)
        throw ValueError(format("%s needs %zu bytes, got %zu", layout(), size_, buf.size()));
    std::copy_n(buf.begin(), size_, data_);
}

std::vector<std::uint8_t> Packet::to_buffer() const { return {data_, data_ + size_}; }

// The range runs from the sequence byte up to just before the checksum, leaving out head, checksum
// and tail; for a 24-byte OutPacket that is 21 bytes from offset 1.
std::uint8_t Packet::compute_checksum() const { return kel::checksum({data_ + 1, size_ - 3}); }

bool Packet::verify(bool test_checksum) const {
    // The framing is checked first, so no checksum is computed for a packet with wrong framing.
    if (head() != HEAD || head2() != HEAD2 || tail() != TAIL) return false;
    return !test_checksum || checksum() == compute_checksum();
}

void Packet::fill_default() {
    set_head(HEAD);
    set_head2(HEAD2);
    set_tail(TAIL);
}

void Packet::fill_checksum() { set_checksum(compute_checksum()); }

void Packet::index_error(const char* field, std::size_t i, std::size_t n) {
    throw std::out_of_range(format("%s index %zu out of range (%zu)", field, i, n));
}

void SignalPacket::set_digital_bit(std::size_t i, bool on) {
    check_index(digital_name_, i, 8 * digital_bytes);
    // Example: i = 13 selects byte digital_offset_ + 1 and mask 1 << 5, that is 0x20; the range
    // check above names the digital input or output field.
    auto mask = static_cast<std::uint8_t>(1U << (i % 8));
    std::uint8_t& b = data_[digital_offset_ + i / 8];
    b = on ? static_cast<std::uint8_t>(b | mask) : static_cast<std::uint8_t>(b & ~mask);
}

namespace {

template <class Record, class Base>
std::unique_ptr<Base> make_record() {
    return std::make_unique<Record>();
}

// The small boards ("net", "nut") send 16 analog inputs, take no analog outputs and never fill in a
// usable checksum; "nif" carries 64 of each and a checksum both ways.
const DeviceKind kinds[] = {
    {"net", InPacket::SIZE, OutPacket::SIZE, 16, 0, false, make_record<InPacket, InputPacket>,
     make_record<OutPacket, OutputPacket>},
    {"nut", InPacket::SIZE, OutPacket::SIZE, 16, 0, false, make_record<InPacket, InputPacket>,
     make_record<OutPacket, OutputPacket>},
    {"nif", InPacket2::SIZE, OutPacket2::SIZE, 64, 64, true, make_record<InPacket2, InputPacket>,
     make_record<OutPacket2, OutputPacket>},
};

}  // namespace

std::span<const DeviceKind> device_kinds() { return kinds; }

// A linear search through the three entries, with names compared exactly.
const DeviceKind* find_device_kind(std::string_view name) {
    for (const auto& k : kinds)
        if (name == k.name) return &k;
    return nullptr;
}

}  // namespace kel
