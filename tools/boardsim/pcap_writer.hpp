#pragma once
// Records UDP datagrams as a capture file that Wireshark and tshark read (classic pcap, raw IP link
// type), so the board link can be looked at without the privileges a live capture needs. Each
// datagram gets an IPv4 or IPv6 header and a UDP header built from its two socket addresses.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace boardsim {

// The file header: microsecond time stamps, raw IP packets.
std::vector<std::uint8_t> pcap_file_header();

// One record: the datagram `payload` from `from` to `to` (both AF_INET or both AF_INET6) at `when`.
// Throws kel::Error for other address families or a datagram too large for one IP packet.
std::vector<std::uint8_t> pcap_record(const sockaddr& from, const sockaddr& to,
                                      std::span<const std::uint8_t> payload,
                                      std::chrono::system_clock::time_point when);

class PcapWriter {
public:
    // Creates (or empties) the file and writes its header; throws kel::Error when it cannot.
    explicit PcapWriter(const std::string& path);
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Appends one datagram, stamped now, and flushes it, so the file is whole whenever the program ends.
    void write(const sockaddr& from, const sockaddr& to, std::span<const std::uint8_t> payload);

private:
    std::FILE* f_ = nullptr;
    std::string path_;
};

}  // namespace boardsim
