// The Wireshark dissector of the board link, run by tshark over captures that the board simulator
// records: every layout decodes to the values that were sent, and every injected fault is marked
// (and nothing else is).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "boardsim/board_simulator.hpp"
#include "boardsim/pcap_writer.hpp"
#include "kellib/errors.hpp"
#include "kellib/packet.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using boardsim::BoardSimulator;
using boardsim::Device;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string dissector = std::string(TEST_SOURCE_DIR) + "/tools/wireshark/ioboard.lua";

bool have_tshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// The router's end: a loopback socket that sends raw datagrams to a board and takes its answers.
class RouterSocket {
public:
    void send(std::uint16_t port, const Bytes& bytes) const { ASSERT_TRUE(udp_.send_to(port, bytes)); }
    // Size of the next datagram, 0 when none comes within the deadline.
    std::size_t receive(std::chrono::milliseconds deadline = 5000ms) const {
        auto d = udp_.receive(deadline);
        return d ? d->bytes.size() : 0;
    }

private:
    testing_support::LoopbackUdp udp_;
};

// An output packet of the router with the values the tests look for.
template <class Layout>
Bytes output(std::uint8_t seq, bool good_checksum = true) {
    Layout p;
    p.fill_default();
    p.set_sequence(seq);
    p.set_relay(0x5A);
    p.set_counters_offset(1);
    p.set_counters_reset(0);
    p.set_digital_bit(5, true);
    p.set_digital_bit(127, true);
    if (p.analog_count() > 0) {
        p.set_analog(2, 1234);
        p.set_analog(63, -1000);
    }
    p.fill_checksum();
    if (!good_checksum) p.set_checksum(static_cast<std::uint8_t>(p.checksum() + 1));
    return p.to_buffer();
}

// The board's answers show fixed values: counters stand still, the error count is set.
void bench_inputs(BoardSimulator& board) {
    board.set_counting(false);
    board.set_counter(0, 4660);
    board.set_counter(7, 65535);
    board.set_error_count(7);
    board.set_analog_input(0, -1000);
}

// tshark's view of a capture: one map from field name to text per frame. Several occurrences of a
// field in one frame are joined with ';'.
std::vector<std::map<std::string, std::string>> decode(const fs::path& capture,
                                                       const std::vector<std::string>& fields,
                                                       const fs::path& scratch) {
    std::string cmd = "WIRESHARK_CONFIG_DIR='" + scratch.string() + "' tshark -r '" + capture.string() +
                      "' -X lua_script:'" + dissector +
                      "' -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields -E separator=/t -E "
                      "aggregator=';' -E occurrence=a";
    for (const auto& f : fields) cmd += " -e " + f;
    cmd += " 2>'" + (scratch / "tshark.err").string() + "'";
    std::vector<std::map<std::string, std::string>> frames;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    if (!pipe) return frames;
    char line[65536];
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        std::map<std::string, std::string> frame;
        std::size_t start = 0;
        for (const auto& f : fields) {
            std::size_t tab = l.find('\t', start);
            frame[f] = l.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
            start = tab == std::string::npos ? l.size() : tab + 1;
        }
        frames.push_back(frame);
    }
    return frames;
}

struct Expect {
    std::size_t frame;  // 1-based, as tshark counts
    const char* field;
    const char* value;
};

const std::vector<std::string> fields = {
    "ioboard.layout",         "ioboard.direction",       "ioboard.packets",    "ioboard.sequence",
    "ioboard.checksum",       "ioboard.checksum.status", "ioboard.relay",      "ioboard.counters_offset",
    "ioboard.counters_reset", "ioboard.errors",          "ioboard.count.0",    "ioboard.count.7",
    "ioboard.do.005",         "ioboard.do.127",          "ioboard.di.005",     "ioboard.di.006",
    "ioboard.di.127",         "ioboard.ao.02",           "ioboard.ao.63",      "ioboard.ai.00",
    "ioboard.ai.02",          "ioboard.ai.63",           "ip.checksum.status", "udp.checksum.status",
    "_ws.expert.message"};

}  // namespace

TEST(WiresharkDissector, DecodesEveryLayoutAndMarksEveryInjectedFault) {
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
    testing_support::TempDir tmp;
    const fs::path capture = tmp.path() / "board.pcap";
    {
        boardsim::PcapWriter pcap(capture.string());
        auto record = [&pcap](const boardsim::WireDatagram& d) { pcap.write(d.from, d.to, d.bytes); };
        RouterSocket router;

        // A "nif" board: each exchange is the router's packet, then the board's answer.
        BoardSimulator nif(Device::nif);
        bench_inputs(nif);
        nif.on_datagram(record);
        auto exchange = [&](BoardSimulator& board, const Bytes& out, bool answered = true) {
            router.send(board.port(), out);
            ASSERT_TRUE(board.step(5000ms));
            EXPECT_EQ(router.receive(answered ? 5000ms : 0ms) > 0, answered);
        };
        exchange(nif, output<kel::OutPacket2>(0));  // frames 1, 2: clean
        nif.corrupt_checksum();
        exchange(nif, output<kel::OutPacket2>(1));  // 3, 4: answer with a bad checksum
        nif.skip_sequence();
        exchange(nif, output<kel::OutPacket2>(2));  // 5, 6: answer 3 where 2 was due
        nif.join_packets(2);
        exchange(nif, output<kel::OutPacket2>(3));  // 7, 8: answers 4 and 5 in one datagram
        nif.send_short();
        exchange(nif, output<kel::OutPacket2>(4));  // 9, 10: answer 6 one byte short
        nif.corrupt_framing();
        exchange(nif, output<kel::OutPacket2>(5));  // 11, 12: answer 7 with a wrong head2
        exchange(nif, output<kel::OutPacket2>(7));  // 13, 14: the router skips 6; answer 8 follows 5
        exchange(nif, output<kel::OutPacket2>(8, false), false);  // 15: a bad checksum from the router
        Bytes cut = output<kel::OutPacket2>(9);
        cut.pop_back();
        exchange(nif, cut, false);  // 16: one byte short

        // A "net" board: the short layouts.
        BoardSimulator net(Device::net);
        bench_inputs(net);
        net.on_datagram(record);
        exchange(net, output<kel::OutPacket>(200));  // 17, 18
        exchange(net, output<kel::OutPacket>(201));  // 19, 20
    }

    const Expect expected[] = {
        // The router's packets, both layouts.
        {1, "ioboard.layout", "OutPacket2"},
        {1, "ioboard.direction", "router to board"},
        {1, "ioboard.packets", "1"},
        {1, "ioboard.sequence", "0"},
        {1, "ioboard.checksum.status", "1"},
        {1, "ioboard.relay", "0x5a"},
        {1, "ioboard.counters_offset", "1"},
        {1, "ioboard.counters_reset", "0x00"},
        {1, "ioboard.do.005", "1"},
        {1, "ioboard.do.127", "1"},
        {1, "ioboard.ao.02", "1234"},
        {1, "ioboard.ao.63", "-1000"},
        {1, "ioboard.di.005", ""},
        {1, "ip.checksum.status", "1"},
        {1, "udp.checksum.status", "1"},
        {17, "ioboard.layout", "OutPacket"},
        {17, "ioboard.sequence", "200"},
        {17, "ioboard.relay", "0x5a"},
        {17, "ioboard.do.005", "1"},
        {17, "ioboard.ao.02", ""},
        // The board's answers, both layouts: counters, error count, inputs looped back.
        {2, "ioboard.layout", "InPacket2"},
        {2, "ioboard.direction", "board to router"},
        {2, "ioboard.sequence", "0"},
        {2, "ioboard.checksum.status", "1"},
        {2, "ioboard.errors", "7"},
        {2, "ioboard.count.0", "4660"},
        {2, "ioboard.count.7", "65535"},
        {2, "ioboard.di.005", "1"},
        {2, "ioboard.di.006", "0"},
        {2, "ioboard.di.127", "1"},
        {2, "ioboard.ai.00", "-1000"},
        {2, "ioboard.ai.02", "1234"},
        {2, "ioboard.ai.63", "-1000"},
        {2, "ioboard.relay", ""},
        {18, "ioboard.layout", "InPacket"},
        {18, "ioboard.errors", "7"},
        {18, "ioboard.count.0", "4660"},
        {18, "ioboard.di.005", "1"},
        {18, "ioboard.ai.00", "-1000"},
        {18, "ioboard.ai.63", ""},  // the short layout has 16 analog inputs
        // The faults.
        {4, "ioboard.checksum.status", "0"},
        {6, "ioboard.sequence", "3"},
        {8, "ioboard.packets", "2"},
        {8, "ioboard.sequence", "4;5"},
        {8, "ioboard.checksum.status", "1;1"},
        {10, "ioboard.layout", "InPacket2"},
        {10, "ioboard.packets", "0"},
        {12, "ioboard.sequence", "7"},
        {14, "ioboard.sequence", "8"},
        {13, "ioboard.sequence", "7"},
        {15, "ioboard.checksum.status", "0"},
        {16, "ioboard.layout", "OutPacket2"},
        {16, "ioboard.packets", "0"},
    };
    const Bytes bad = output<kel::OutPacket2>(8, false);
    const std::string bad_router_checksum = kel::format("Bad checksum: 0x%02x, should be 0x%02x", bad[150],
                                                        static_cast<std::uint8_t>(bad[150] - 1));
    // Every frame's expert messages, in order; frames without a fault have none ("??": any hex byte,
    // where the board's inputs decide it).
    const std::map<std::size_t, std::string> experts = {
        {4, "Bad checksum: 0x??, should be 0x??"},
        {6, "Sequence gap: expected 2, got 3"},
        {10, "Wrong size: 165 bytes left, InPacket2 is 166 bytes"},
        // head2 counts in the checksum, so the changed byte breaks both.
        {12, "Bad framing: head2 is 0x00, should be 0xaa;Bad checksum: 0x??, should be 0x??"},
        {13, "Sequence gap: expected 6, got 7"},
        {14, "Sequence gap: expected 6, got 8"},
        {15, bad_router_checksum},
        {16, "Wrong size: 151 bytes left, OutPacket2 is 152 bytes"},
    };

    auto frames = decode(capture, fields, tmp.path());
    ASSERT_EQ(frames.size(), 20u) << testing_support::read_file(tmp.path() / "tshark.err");
    for (const auto& e : expected) {
        SCOPED_TRACE("frame " + std::to_string(e.frame) + " " + e.field);
        EXPECT_EQ(frames[e.frame - 1].at(e.field), e.value);
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        auto it = experts.find(i + 1);
        std::string want = it == experts.end() ? "" : it->second;
        const std::string& got = frames[i].at("_ws.expert.message");
        const std::regex pattern(std::regex_replace(want, std::regex("\\?\\?"), "[0-9a-f]{2}"));
        EXPECT_TRUE(std::regex_match(got, pattern)) << got << " is not " << want;
    }
}

// The program records what it receives and sends, so a capture needs no privileges.
TEST(WiresharkDissector, BoardsimRecordsItsDatagramsWithPcapOption) {
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
    testing_support::TempDir tmp;
    const fs::path capture = tmp.path() / "sim.pcap", out = tmp.path() / "out.txt";
    testing_support::ChildProcess sim({std::string(TEST_BIN_DIR) + "/boardsim", "--device", "net", "--listen",
                                       "127.0.0.1:0", "--pcap", capture.string()},
                                      tmp.path(), out, tmp.path() / "err.txt");
    std::smatch m;
    std::string text;
    static const std::regex listening("listening on 127\\.0\\.0\\.1 port ([0-9]+)");
    ASSERT_TRUE(testing_support::wait_for(
        [&] {
            text = testing_support::read_file(out);
            return std::regex_search(text, m, listening);
        },
        10s))
        << text;
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    RouterSocket router;
    router.send(port, output<kel::OutPacket>(9));
    EXPECT_GT(router.receive(), 0u);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(10s), std::optional<int>(0));

    auto frames =
        decode(capture, {"ioboard.layout", "ioboard.sequence", "udp.dstport", "udp.srcport"}, tmp.path());
    ASSERT_EQ(frames.size(), 2u) << testing_support::read_file(tmp.path() / "tshark.err");
    EXPECT_EQ(frames[0].at("ioboard.layout"), "OutPacket");
    EXPECT_EQ(frames[0].at("ioboard.sequence"), "9");
    EXPECT_EQ(frames[0].at("udp.dstport"), std::to_string(port));
    EXPECT_EQ(frames[1].at("ioboard.layout"), "InPacket");
    EXPECT_EQ(frames[1].at("udp.srcport"), std::to_string(port));
}

// The IP and UDP headers of the capture records are right for both families: tshark finds the
// addresses, the ports and good checksums, and hands the payload to the dissector.
TEST(WiresharkDissector, CaptureRecordsOfBothAddressFamiliesCarryValidHeaders) {
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
    testing_support::TempDir tmp;
    const fs::path capture = tmp.path() / "families.pcap";
    {
        boardsim::PcapWriter pcap(capture.string());
        sockaddr_in a4{}, b4{};
        a4.sin_family = b4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(0x7F000001);
        b4.sin_addr.s_addr = htonl(0x7F000002);
        a4.sin_port = htons(40000);
        b4.sin_port = htons(2000);
        sockaddr_in6 a6{}, b6{};
        a6.sin6_family = b6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        b6.sin6_addr = in6addr_loopback;
        a6.sin6_port = htons(40001);
        b6.sin6_port = htons(2000);
        const Bytes even = output<kel::OutPacket>(1);  // the last datagram has an odd length
        pcap.write(reinterpret_cast<sockaddr&>(a4), reinterpret_cast<sockaddr&>(b4), even);
        pcap.write(reinterpret_cast<sockaddr&>(a6), reinterpret_cast<sockaddr&>(b6),
                   output<kel::OutPacket2>(2));
        Bytes cut = output<kel::OutPacket>(3);
        cut.pop_back();
        pcap.write(reinterpret_cast<sockaddr&>(a6), reinterpret_cast<sockaddr&>(b6), cut);
    }
    auto frames = decode(capture,
                         {"ip.src", "ip.dst", "ipv6.src", "udp.srcport", "udp.dstport", "ip.checksum.status",
                          "udp.checksum.status", "ioboard.layout", "ioboard.sequence"},
                         tmp.path());
    ASSERT_EQ(frames.size(), 3u) << testing_support::read_file(tmp.path() / "tshark.err");
    const char* layouts[] = {"OutPacket", "OutPacket2", "OutPacket"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        EXPECT_EQ(frames[i].at("udp.checksum.status"), "1");
        EXPECT_EQ(frames[i].at("udp.dstport"), "2000");
        EXPECT_EQ(frames[i].at("ioboard.layout"), layouts[i]);
    }
    EXPECT_EQ(frames[0].at("ip.src"), "127.0.0.1");
    EXPECT_EQ(frames[0].at("ip.dst"), "127.0.0.2");
    EXPECT_EQ(frames[0].at("ip.checksum.status"), "1");
    EXPECT_EQ(frames[0].at("ioboard.sequence"), "1");
    EXPECT_EQ(frames[1].at("ipv6.src"), "::1");
    EXPECT_EQ(frames[1].at("udp.srcport"), "40001");
    EXPECT_EQ(frames[1].at("ioboard.sequence"), "2");
}
