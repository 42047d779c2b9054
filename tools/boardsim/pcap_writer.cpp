/*
 * Turns UDP datagrams into classic pcap bytes: a file header once, then for each datagram a record
 * holding a made-up IPv4 or IPv6 header, a UDP header with a real checksum, and the payload,
 * behind a time stamp and two lengths. PcapWriter writes the header when it opens the file, so
 * every record it appends follows it. Each write builds one record with pcap_record, appends it
 * and flushes. A failed write throws kel::Error naming the path. Multi-byte file fields are
 * little-endian; header fields are big-endian.
 */
#include "pcap_writer.hpp"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "kellib/errors.hpp"

namespace boardsim {

namespace {

// Raw IP link type, so records start straight at the IP header; the snap length is only declared
// in the header, and records are never cut to it.
constexpr std::uint32_t link_type_raw_ip = 101;
constexpr std::uint32_t snap_length = 262144;
constexpr std::uint8_t ip_protocol_udp = 17;

// The capture file is little-endian throughout (its magic number tells readers so); IP and UDP
// headers are in network order.
void le32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    // Least significant byte first: 0xA1B2C3D4 goes out as D4 C3 B2 A1.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void le16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void be16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
// Overwrites two bytes already in place, so a checksum can be filled in after summing over a zero
// placeholder.
void put_be16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// The Internet checksum's running sum of 16-bit big-endian words.
std::uint32_t ones_sum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
    // An odd last byte counts as a high byte with a zero low byte: {0x12, 0x34, 0x56} adds 0x1234
    // and 0x5600. Carries collect above bit 15 until fold.
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        sum += static_cast<std::uint32_t>(bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0U);
    return sum;
}
// Adds the carries back in and complements. Example: 0x1FFFE folds to 0xFFFF, whose complement is
// 0x0000.
std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// The address span points into the sockaddr it came from and is valid only while that sockaddr
// lives.
struct Endpoint {
    std::span<const std::uint8_t> address;  // 4 or 16 bytes, network order
    std::uint16_t port;                     // host order
};

// Picks the address bytes and port by sa_family; any family other than AF_INET or AF_INET6 throws.
Endpoint endpoint(const sockaddr& a) {
    if (a.sa_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        return {{reinterpret_cast<const std::uint8_t*>(&v4.sin_addr), 4}, ntohs(v4.sin_port)};
    }
    if (a.sa_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        return {{reinterpret_cast<const std::uint8_t*>(&v6.sin6_addr), 16}, ntohs(v6.sin6_port)};
    }
    throw kel::Error(kel::format("pcap: address family %d is neither IPv4 nor IPv6", a.sa_family));
}

}  // namespace

// Fields in order: magic, version 2.4, time zone, accuracy, snap length, link type; 24 bytes in
// all.
std::vector<std::uint8_t> pcap_file_header() {
    std::vector<std::uint8_t> b;
    le32(b, 0xA1B2C3D4);  // microsecond time stamps
    le16(b, 2);
    le16(b, 4);
    le32(b, 0);  // time zone
    le32(b, 0);  // time stamp accuracy
    le32(b, snap_length);
    le32(b, link_type_raw_ip);
    return b;
}

std::vector<std::uint8_t> pcap_record(const sockaddr& from, const sockaddr& to,
                                      std::span<const std::uint8_t> payload,
                                      std::chrono::system_clock::time_point when) {
    // One IP header carries both addresses, so their families must match; the byte counts, 4 or
    // 16, tell the family.
    const Endpoint src = endpoint(from), dst = endpoint(to);
    if (src.address.size() != dst.address.size())
        throw kel::Error("pcap: the two addresses are of different families");
    const bool v6 = src.address.size() == 16;
    const std::size_t udp_length = 8 + payload.size();
    // IPv4's 16-bit total length includes its 20-byte header, while IPv6's payload length counts
    // only UDP. So a 65508-byte payload (UDP length 65516) fails for IPv4 and passes for IPv6.
    if (udp_length > 0xFFFF - (v6 ? 0 : 20)) throw kel::Error("pcap: datagram too large for one IP packet");

    std::vector<std::uint8_t> ip;
    if (v6) {
        // Fixed IPv6 header: version 6, zero traffic class and flow label, payload length, next
        // header UDP, hop limit; the addresses follow.
        ip = {0x60, 0, 0, 0};
        be16(ip, static_cast<std::uint16_t>(udp_length));
        ip.push_back(ip_protocol_udp);
        ip.push_back(64);  // hop limit
    } else {
        // 0x45 means version 4 with a five-word (20-byte) header. Total length follows, then id 0,
        // flags, TTL, protocol and a zero checksum placeholder.
        ip = {0x45, 0};
        be16(ip, static_cast<std::uint16_t>(20 + udp_length));
        ip.insert(ip.end(), {0, 0, 0x40, 0, 64, ip_protocol_udp, 0, 0});  // don't fragment, TTL 64
    }
    ip.insert(ip.end(), src.address.begin(), src.address.end());
    ip.insert(ip.end(), dst.address.begin(), dst.address.end());
    // The IPv4 header checksum is summed over the 20 bytes while its field is still zero, then
    // stored at offset 10; IPv6 has no header checksum.
    if (!v6) put_be16(ip, 10, fold(ones_sum(ip)));

    std::vector<std::uint8_t> udp;
    be16(udp, src.port);
    be16(udp, dst.port);
    be16(udp, static_cast<std::uint16_t>(udp_length));
    // Zero placeholder for the checksum while it is summed.
    be16(udp, 0);
    // The UDP checksum covers a pseudo header of the two addresses, the protocol and the length.
    std::uint32_t sum = ones_sum(src.address);
    sum = ones_sum(dst.address, sum);
    // Protocol and UDP length enter as the pseudo header's last two 16-bit words; the protocol
    // sits in a low byte behind a zero byte.
    sum += ip_protocol_udp + static_cast<std::uint32_t>(udp_length);
    sum = ones_sum(udp, sum);
    sum = ones_sum(payload, sum);
    std::uint16_t check = fold(sum);
    // A computed 0 is stored as 0xFFFF, the same value in ones' complement, because a zero UDP
    // checksum means none was sent.
    put_be16(udp, 6, check == 0 ? 0xFFFF : check);

    // Record header: seconds, microseconds, captured length, original length. The two lengths are
    // equal because nothing is cut.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    const auto length = static_cast<std::uint32_t>(ip.size() + udp.size() + payload.size());
    std::vector<std::uint8_t> b;
    b.reserve(16 + length);
    le32(b, static_cast<std::uint32_t>(us / 1000000));
    le32(b, static_cast<std::uint32_t>(us % 1000000));
    le32(b, length);
    le32(b, length);
    b.insert(b.end(), ip.begin(), ip.end());
    b.insert(b.end(), udp.begin(), udp.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The path is kept so that later write failures can name the file.
PcapWriter::PcapWriter(const std::string& path) : path_(path) {
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) throw kel::Error(kel::format("cannot create %s: %s", path.c_str(), std::strerror(errno)));
    auto h = pcap_file_header();
    // The flush puts the header on disk at once. On failure the file is closed here, since a
    // constructor that throws gets no destructor call.
    if (std::fwrite(h.data(), 1, h.size(), f_) != h.size() || std::fflush(f_) != 0) {
        std::fclose(f_);
        throw kel::Error(kel::format("cannot write %s: %s", path.c_str(), std::strerror(errno)));
    }
}

// f_ is never null here: the constructor throws rather than leave it so.
PcapWriter::~PcapWriter() { std::fclose(f_); }

// Stamped with the wall-clock time of this call, not the time the datagram crossed the socket.
void PcapWriter::write(const sockaddr& from, const sockaddr& to, std::span<const std::uint8_t> payload) {
    auto r = pcap_record(from, to, payload, std::chrono::system_clock::now());
    if (std::fwrite(r.data(), 1, r.size(), f_) != r.size() || std::fflush(f_) != 0)
        throw kel::Error(kel::format("cannot write %s: %s", path_.c_str(), std::strerror(errno)));
}

}  // namespace boardsim
