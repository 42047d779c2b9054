// One datagram from the board, handled without sockets: what it does to the router state.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "kellib/packet.hpp"
#include "router/router.hpp"
#include "test_support.hpp"

using namespace router;
using testing_support::Bytes;
using testing_support::join;

namespace {

// Goes through kel::Value, the form router_init takes the board address in, so the test addresses
// compare like the board's own.
SocketAddress address(const char* host, int port) { return SocketAddress::from_value(AF_INET, kel::Value::seq({host, port})); }

// A valid "net" input packet with sequence number `seq` and counter 0 at `count`.
Bytes net_packet(std::uint8_t seq, std::uint16_t count) {
    // Counter 0 is set through the callback; the cases read it back as IORSH_Count_0.
    return testing_support::input_packet<kel::InPacket>(seq, 0, [&](kel::InPacket& p) { p.set_counter(0, count); });
}

}  // namespace

// Each case feeds one datagram at time 7.0 to a fresh state and checks contact, link, error count,
// inputs and warnings.
TEST(RouterReceive, DatagramCases) {
    struct Case {
        const char* name;
        const char* from;
        Bytes bytes;
        bool contact;             // last_recv_t set
        std::int64_t connected;
        std::int64_t errors_in;
        std::int64_t count0;      // IORSH_Count_0 in int_mem, -1 for no inputs
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"one packet", "127.0.0.1", net_packet(10, 1), true, 1, 0, 1, {}},
        {"69 bytes: shorter than a packet, no effect", "127.0.0.1", Bytes(69, 0x55), false, 0, 0, -1, {}},
        {"150 bytes: two packets out of sequence and a rest", "127.0.0.1",
         join({net_packet(10, 1), net_packet(12, 2), Bytes(10, 0xAA)}), true, 1, 1, 2, {"err: seq 10 12"}},
        {"a packet from another host", "127.0.0.2", net_packet(1, 1), false, 0, 0, -1, {}},
        {"a packet with a wrong head2", "127.0.0.1",
         [] {
             Bytes b = net_packet(1, 1);
             // Zeroing byte 2 spoils the head: the board's host still counts as contact, but the
             // packet is an error and gives no inputs.
             b[2] = 0;
             return b;
         }(),
         true, 0, 1, -1, {"err: header, tail or checksum"}},
    };
    const SocketAddress board = address("127.0.0.1", 2000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state per case, so counts from one case never reach the next.
        RouterState st = router_init(nullptr, "net", 0.014, 0.05, 1.0, 0, 1, AF_INET, board.to_value(), kel::Value(),
                                     kel::Value());
        // With a 70-byte packet, 150 bytes split into two packets and a 10-byte rest; seq 10 then
        // 12 is one error, and the rest adds none.
        st.insize = static_cast<std::int64_t>(st.packet_in->size());
        testing_support::LogCapture log;
        const SocketAddress from = address(c.from, 2000);
        router_receive(st, 7.0, Received{c.bytes, from}, board);

        EXPECT_EQ(st.last_recv_t.has_value(), c.contact);
        if (c.contact) {
            EXPECT_EQ(*st.last_recv_t, 7.0);
        }
        EXPECT_EQ(st.connected, c.connected);
        // Data time is set exactly when the link counts as connected.
        EXPECT_EQ(st.last_data_t.has_value(), c.connected == 1);
        EXPECT_EQ(st.errors_in, c.errors_in);
        if (c.count0 < 0) {
            // Without a valid packet no input is written to int_mem.
            EXPECT_EQ(st.int_mem.as_map().size(), 0u);
        } else {
            EXPECT_EQ(st.int_mem.as_map().at(kel::Key("IORSH_Count_0")), kel::Value(c.count0));
            EXPECT_EQ(st.int_mem.as_map().at(kel::Key("IORSH_IORGetOutputRelay")), kel::Value(0));
            EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"new connection " + from.to_text()});
        }
        EXPECT_EQ(log.messages("WARNING"), c.warnings);
    }
}
