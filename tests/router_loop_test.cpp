// The router's turn and loop with a plain in-memory image, a chosen clock and real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>

#include "kellib/errors.hpp"
#include "kellib/packet.hpp"
#include "router/router.hpp"
#include "router/signal_names.hpp"
#include "boardsim/board_simulator.hpp"
#include "test_support.hpp"

using namespace router;
using testing_support::FakeClock;
using testing_support::input_packet;
using testing_support::join;
using testing_support::LogCapture;
using testing_support::LoopbackUdp;
using testing_support::MemoryImage;

namespace {

// A process image in plain memory that holds every name the router reads or writes.
std::shared_ptr<MemoryImage> router_image() {
    auto image = std::make_shared<MemoryImage>();
    for (const char* n : {"IORSH_IORConnectStatus", "IORSH_IORConnectIndikator", "IORSH_ErrorsIn",
                          "IORSH_ErrorsOut", "IORSH_LastContact", "IORSH_LastData", "IORSH_IORGetOutputRelay"})
        image->put(kel::Key(n), 0, 'B');
    for (const auto* l : {&counter_names(), &di_names(), &ai_names(), &ai_names_val(), &get_list()})
        for (const auto& k : *l) image->put(k, 0, k.as_text().rfind("IORSH_AI_VAL_", 0) == 0 ? 'D' : 'B');
    return image;
}

// The board's end of the link: raw datagrams from a loopback address, sent back to where the
// router's last packet came from.
class TestBoard {
public:
    explicit TestBoard(const char* host = "127.0.0.1")
        : udp_(host), addr(SocketAddress::from_value(AF_INET, kel::Value::seq({host, udp_.port()}))) {}
    std::int64_t port() const { return udp_.port(); }

    // Waits up to a second for the router's packet; remembers where it came from.
    std::vector<std::uint8_t> receive() {
        auto d = udp_.receive(std::chrono::milliseconds(1000));
        if (!d) return {};
        router_port = d->from_port;
        return d->bytes;
    }
    // Before the router's first packet the board knows no port to send to: nothing arrives.
    void send(const std::vector<std::uint8_t>& bytes) { udp_.send_to(router_port, bytes); }

private:
    LoopbackUdp udp_;

public:
    SocketAddress addr;
    std::uint16_t router_port = 0;
};

// The state as the entry builds it with the default timing and no calibration, for a board on
// 127.0.0.1 at `port`.
RouterState initial_state(std::shared_ptr<kel::ProcessImage> image, const std::string& device, std::int64_t port,
                          std::int64_t persistent = 0, kel::Map coeffs = {}, kel::Map offsets = {},
                          std::int64_t verify = 1) {
    return router_init(std::move(image), device, 0.014, 0.05, 1.0, persistent, 1, AF_INET,
                       kel::Value::seq({"127.0.0.1", port}), kel::Value(std::move(coeffs)),
                       kel::Value(std::move(offsets)), verify);
}

// A router state and its link to a loopback board, turned by hand.
class LoopTest : public ::testing::Test {
protected:
    void start(const std::string& device, std::int64_t persistent = 0, kel::Map coeffs = {}, kel::Map offsets = {}) {
        image = router_image();
        st = initial_state(image, device, board.port(), persistent, std::move(coeffs), std::move(offsets));
        st.insize = static_cast<std::int64_t>(st.packet_in->size());
        st.run = 1;
        link.sock = std::make_unique<UdpSocket>(AF_INET);
        link.board = board.addr;
    }
    // One turn at time t; readable when a datagram is waiting.
    void turn(double t, bool writable = false, bool exceptional = false) {
        // Loopback delivers within the sender's call, so a datagram sent before is already waiting.
        bool readable = link.sock->is_open() && link.sock->wait(false, 0.001).readable;
        router_tick(st, t, link, WaitResult{readable, writable, exceptional});
    }
    // Sends once so the board knows the router's port, and swallows the packet.
    void handshake(double t) {
        turn(t, true);
        ASSERT_FALSE(board.receive().empty());
    }
    const kel::Map& int_mem() const { return st.int_mem.as_map(); }

    LogCapture log;
    TestBoard board;
    std::shared_ptr<MemoryImage> image;
    RouterState st;
    BoardLink link;
};

constexpr double T0 = 5000.0;  // a clock far from zero, as a monotonic clock reads

}  // namespace

TEST_F(LoopTest, FirstSendCarriesSequenceZeroAndTheImageOutputs) {
    start("nif");
    image->vars.put(kel::Key("IORSH_DO_009"), 1);
    image->vars.put(kel::Key("IORSH_AO_01"), -2);
    image->vars.put(kel::Key("IORSH_IORSetOutputRelay"), 7);
    turn(T0, true);
    auto bytes = board.receive();
    ASSERT_EQ(bytes.size(), 152u);
    EXPECT_EQ(bytes[1], 0);          // sequence
    EXPECT_EQ(bytes[3], 7);          // relay
    EXPECT_EQ(bytes[4], 1);          // counters offset
    EXPECT_EQ(bytes[7], 0x02);       // output 9
    EXPECT_EQ(bytes[24], 0xFE);      // analog output 1, low byte of -2
    EXPECT_EQ(bytes[25], 0xFF);
    EXPECT_EQ(st.seq, 1);
    EXPECT_EQ(st.last_sent_t, T0);
    EXPECT_TRUE(st.set_output_relay_last_sent->same(kel::Value(7)));
}

TEST_F(LoopTest, SilentBoardNeverTimesOutAndKeepsSending) {
    start("net");
    for (int i = 0; i < 300; ++i) {
        turn(T0 + i * 0.014, true);
        ASSERT_EQ(board.receive().at(1), i % 256);
    }
    EXPECT_EQ(st.connected, 0);
    EXPECT_EQ(st.indicator, 0);
    EXPECT_EQ(*st.last_contact, 0);
    EXPECT_EQ(*st.last_data, 0);
    EXPECT_EQ(*st.run, 1);
    EXPECT_TRUE(log.messages("WARNING").empty());
    EXPECT_TRUE(image->at("IORSH_LastData").same(kel::Value(0)));
}

TEST_F(LoopTest, DatagramPiecesAreDecodedOnePacketAtATime) {
    start("net");
    handshake(T0);
    board.send(std::vector<std::uint8_t>(69, 0x55));  // shorter than a packet: no effect at all
    turn(T0 + 0.001);
    EXPECT_FALSE(st.last_recv_t.has_value());
    EXPECT_EQ(st.errors_in, 0);

    auto first = input_packet<kel::InPacket>(10, 0, [](kel::InPacket& p) { p.set_counter(0, 1); });
    auto second = input_packet<kel::InPacket>(12, 0, [](kel::InPacket& p) { p.set_counter(0, 2); });
    board.send(join({first, second, std::vector<std::uint8_t>(10, 0xAA)}));  // 150 bytes
    turn(T0 + 0.002);
    EXPECT_EQ(int_mem().at(kel::Key("IORSH_Count_0")), kel::Value(2));  // the second packet's values
    EXPECT_EQ(st.errors_in, 1);                                       // 10 -> 12 is out of sequence
    EXPECT_EQ(*st.sequence_last, 12);
    EXPECT_EQ(st.connected, 1);
    EXPECT_EQ(int_mem().size(), 153u + 1 + 16);  // decoded, relay follow-up, scaled inputs
    EXPECT_TRUE(log.contains("INFO", "new connection " + board.addr.to_text()));
    EXPECT_TRUE(log.contains("WARNING", "err: seq 10 12"));
    EXPECT_TRUE(image->at("IORSH_IORConnectStatus").same(kel::Value(1)));
    EXPECT_TRUE(image->at("IORSH_Count_0").same(kel::Value(2)));
}

TEST_F(LoopTest, DatagramFromAnotherHostIsIgnored) {
    start("net");
    handshake(T0);
    TestBoard stranger("127.0.0.2");
    stranger.router_port = board.router_port;
    stranger.send(input_packet<kel::InPacket>(1));
    turn(T0 + 0.001);
    EXPECT_FALSE(st.last_recv_t.has_value());
    EXPECT_EQ(st.connected, 0);
    EXPECT_TRUE(log.messages("INFO").size() == 1);  // only the device line of router_init
}

TEST_F(LoopTest, InvalidPacketsAfterConnectionAgeTheDataUntilTimeout) {
    start("nif");
    // A simulated board answers each of the router's packets: the first answer well, every later
    // one with a wrong checksum.
    boardsim::BoardSimulator sim(boardsim::Device::nif);
    link.board = SocketAddress::from_value(AF_INET, kel::Value::seq({"127.0.0.1", sim.port()}));
    turn(T0, true);
    ASSERT_TRUE(sim.step(std::chrono::seconds(1)));
    sim.corrupt_checksum(1000);
    double t = T0 + 0.02;
    turn(t, true);  // takes the good answer and sends again
    ASSERT_EQ(st.connected, 1);
    while (st.connected == 1 && t < T0 + 2) {
        ASSERT_TRUE(sim.step(std::chrono::seconds(1)));
        t += 0.1;
        turn(t, true);
    }
    EXPECT_LT(*st.last_contact, 200);    // contact stays fresh
    EXPECT_GE(*st.last_data, 1000);      // data does not
    EXPECT_TRUE(log.contains("ERROR", "connection timed out"));
    EXPECT_TRUE(log.contains("INFO", "errors in: 10, errors out: 0"));  // counts before the reset
    EXPECT_EQ(st.errors_in, 0);
    EXPECT_EQ(*st.run, 0);
    // The turn of the timeout writes connected 0 with the ages measured at its start.
    EXPECT_TRUE(image->at("IORSH_IORConnectStatus").same(kel::Value(0)));
    EXPECT_TRUE(image->at("IORSH_LastData").same(kel::Value(*st.last_data)));
}

TEST_F(LoopTest, PacketInTheTurnOfTheTimeoutDoesNotSaveTheLink) {
    start("nif", /*persistent=*/1);
    handshake(T0);
    board.send(input_packet<kel::InPacket2>(1));
    turn(T0 + 0.01);
    board.send(input_packet<kel::InPacket2>(2));
    turn(T0 + 1.02);  // data age 1.01 s > 1 s, measured before the packet
    EXPECT_EQ(st.connected, 0);
    EXPECT_TRUE(int_mem().empty() || !int_mem().contains(kel::Key("IORSH_Count_0")));
    EXPECT_EQ(*st.run, 1);  // persistent: the loop goes on
    EXPECT_EQ(st.seq, 0);
    EXPECT_EQ(st.last_sent_t, 0.0);
    // The next valid packet connects again.
    board.send(input_packet<kel::InPacket2>(3));
    turn(T0 + 1.03);
    EXPECT_EQ(st.connected, 1);
    EXPECT_EQ(log.messages("INFO").size(), 3u);  // two "new connection" lines and the statistics
}

TEST_F(LoopTest, IndicatorBlinksWithTheClockWhileConnected) {
    start("nif");
    handshake(T0);
    turn(1234.3);
    EXPECT_EQ(st.indicator, 0);  // not connected
    board.send(input_packet<kel::InPacket2>(1));
    turn(1234.3);
    EXPECT_EQ(st.indicator, 1);
    turn(1234.7);
    EXPECT_EQ(st.indicator, 0);
}

TEST_F(LoopTest, ForcedInputsAreWrittenEveryTurnAndScaled) {
    start("nif", 0, kel::Map{{kel::Key(3), 0.5}}, kel::Map{{kel::Key(3), 200}});
    set_override_helper(st, "IORSH_DI_005", 1);
    set_override_helper(st, "IORSH_AI_03", 1000);
    set_override_helper(st, "IORSH_AI_04", 1000);
    turn(T0);  // before any packet
    EXPECT_TRUE(image->at("IORSH_DI_005").same(kel::Value(1)));
    EXPECT_TRUE(image->at("IORSH_AI_VAL_03").same(kel::Value(400.0)));
    EXPECT_TRUE(image->at("IORSH_AI_VAL_04").same(kel::Value(1000)));  // no calibration: a whole number

    set_override_helper(st, "IORSH_DI_005", kel::Value());  // cleared: the forced value stays until news
    turn(T0 + 0.001);
    EXPECT_TRUE(image->at("IORSH_DI_005").same(kel::Value(1)));
    handshake(T0 + 0.002);
    board.send(input_packet<kel::InPacket2>(1));
    turn(T0 + 0.003);
    EXPECT_TRUE(image->at("IORSH_DI_005").same(kel::Value(0)));
}

TEST_F(LoopTest, OverridesOutsideTheBoardChangeNothing) {
    start("net");
    set_override_helper(st, "IORSH_AI_20", 5);   // "net" has 16 analog inputs
    set_override_helper(st, "IORSH_SOMETHING", 5);
    set_override_helper(st, "IORSH_AO_00", 5);  // "net" sends no analog outputs
    turn(T0, true);
    EXPECT_EQ(board.receive().size(), 24u);
    EXPECT_FALSE(int_mem().contains(kel::Key("IORSH_AI_20")));
    EXPECT_EQ(st.overrides.as_map().size(), 385u);
    EXPECT_TRUE(st.overrides.as_map().at(kel::Key("IORSH_SOMETHING")).same(kel::Value(5)));
}

TEST_F(LoopTest, RelayFollowsOnlyAfterASendAndAValidPacket) {
    start("nif");
    board.send({});  // nothing yet: the board does not know the router's port
    image->vars.put(kel::Key("IORSH_IORSetOutputRelay"), 5);
    handshake(T0);
    image->vars.put(kel::Key("IORSH_IORSetOutputRelay"), 6);
    board.send(input_packet<kel::InPacket2>(1));
    turn(T0 + 0.001);
    EXPECT_TRUE(image->at("IORSH_IORGetOutputRelay").same(kel::Value(5)));
    turn(T0 + 0.02, true);
    board.receive();
    EXPECT_TRUE(image->at("IORSH_IORGetOutputRelay").same(kel::Value(5)));  // no packet since
    board.send(input_packet<kel::InPacket2>(2));
    turn(T0 + 0.021);
    EXPECT_TRUE(image->at("IORSH_IORGetOutputRelay").same(kel::Value(6)));
}

TEST_F(LoopTest, ExceptionalConditionClosesTheSocket) {
    start("nif");
    turn(T0, false, true);
    EXPECT_FALSE(link.sock->is_open());
    EXPECT_TRUE(log.contains("ERROR", "socket error"));
    // Later turns without a socket do no harm.
    router_tick(st, T0 + 0.01, link, WaitResult{.readable = true, .writable = true});
    EXPECT_EQ(st.seq, 0);
}

TEST_F(LoopTest, ClosedSocketIsReopenedByTheNextTurn) {
    start("nif");
    turn(T0, false, true);
    ASSERT_FALSE(link.sock->is_open());
    FakeClock clock(T0 + 0.02);
    MessageQueue q;
    PublishedState stru;
    LoopEnv env{clock, q, stru, nullptr};
    double prev_t = T0 + 0.015;
    router_turn(st, link, env, prev_t);
    EXPECT_TRUE(link.sock->is_open());
    EXPECT_TRUE(log.contains("WARNING", "socket reopened"));
    EXPECT_EQ(board.receive().size(), 152u);  // and the link goes on: the turn sent
    EXPECT_EQ(stru.router()->seq, 1);
}

TEST(Overrides, TextsAreReadAsLiteralsAndUnfitValuesRefused) {
    LogCapture log;
    auto image = router_image();
    RouterState st = initial_state(image, "nif", 9);
    struct Case {
        const char* name;
        kel::Value value;
        kel::Value stored;  // what overrides holds afterwards
    };
    const Case cases[] = {
        {"IORSH_DO_000", "0", 0},  // the text "0" would switch the output on by its truth
        {"IORSH_DO_001", " 1 ", 1},
        {"IORSH_DO_002", "TRUE", true},
        {"IORSH_DO_003", "false", false},
        {"IORSH_AO_00", "-12", -12},
        {"IORSH_DI_000", "on", kel::Value()},   // no literal: refused
        {"IORSH_DI_001", 1.5, kel::Value()},    // a real for an integer variable: refused
        {"IORSH_DI_002", "2.5", kel::Value()},
        {"IORSH_AI_VAL_00", 2.5, 2.5},          // a real variable takes a real
        {"IORSH_DI_003", kel::Value::seq({1}), kel::Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_override_helper(st, c.name, c.value);
        EXPECT_TRUE(st.overrides.as_map().at(kel::Key(c.name)).same(c.stored))
            << st.overrides.as_map().at(kel::Key(c.name)).repr();
    }
    EXPECT_EQ(log.messages("WARNING").size(), 4u);
    // "none" in any case clears; a refused value leaves the override as it was.
    set_override_helper(st, "IORSH_DO_000", "NoNe");
    EXPECT_TRUE(st.overrides.as_map().at(kel::Key("IORSH_DO_000")).is_none());
    set_override_helper(st, "IORSH_DO_001", "x");
    EXPECT_TRUE(st.overrides.as_map().at(kel::Key("IORSH_DO_001")).same(kel::Value(1)));
    set_override_helper(st, 5, 1);  // a name that is no text
    EXPECT_EQ(log.messages("WARNING").size(), 6u);
}

// Names that force nothing are kept only up to a cap, so a client repeating made-up names cannot
// grow the state or the symbol table; the 384 forceable names and names already kept stay settable.
TEST(Overrides, NamesOutsideTheForceableOnesAreCapped) {
    LogCapture log;
    auto image = router_image();
    RouterState st = initial_state(image, "nif", 9);
    const std::size_t base = st.overrides.as_map().size();
    for (std::size_t i = 0; i < max_other_override_names; ++i)
        set_override_helper(st, "CAP_NAME_" + std::to_string(i), 1);
    EXPECT_EQ(st.overrides.as_map().size(), base + max_other_override_names);
    EXPECT_TRUE(log.messages("WARNING").empty());

    const auto symbols = kel::Symbol::count();
    const kel::Value before = st.overrides;
    for (int i = 0; i < 50; ++i) set_override_helper(st, "CAP_EXTRA_" + std::to_string(i), 1);
    EXPECT_TRUE(st.overrides.same(before));
    EXPECT_EQ(kel::Symbol::count(), symbols);
    auto warnings = log.messages("WARNING");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0],
              "override of CAP_EXTRA_0 refused: overrides already hold 1000 names that force nothing");

    // Refused values never intern their name either.
    set_override_helper(st, "CAP_BADVALUE", "not a literal");
    EXPECT_EQ(kel::Symbol::count(), symbols);

    set_override_helper(st, "CAP_NAME_7", 2);  // kept names can still change
    EXPECT_TRUE(st.overrides.as_map().at(kel::Key("CAP_NAME_7")).same(kel::Value(2)));
    set_override_helper(st, "IORSH_DO_005", 1);  // and the forceable ones are never capped
    EXPECT_TRUE(st.overrides.as_map().at(kel::Key("IORSH_DO_005")).same(kel::Value(1)));
    EXPECT_EQ(st.overrides.as_map().size(), base + max_other_override_names);
}

TEST(Messages, QueueIsTakenWholeAndOddMessagesIgnored) {
    LogCapture log;
    auto image = router_image();
    RouterState st = initial_state(image, "nif", 9);
    st.run = 1;
    MessageQueue q;
    q.push({"router", "set_override", "IORSH_DO_005", 1});
    q.push({"anything", "set_override", "IORSH_DO_006", 1});  // the target is ignored
    q.push({"router", "set_override", "IORSH_DO_005"});       // no value clears
    q.push({"router", "set_override", "IORSH_DO_007", 1, 2});  // too many arguments
    q.push({"router", "reboot"});
    q.push({"router"});
    router_process_msgs(st, q);
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(st.overrides.as_map().at(kel::Key("IORSH_DO_005")).is_none());
    EXPECT_TRUE(st.overrides.as_map().at(kel::Key("IORSH_DO_006")).same(kel::Value(1)));
    EXPECT_TRUE(st.overrides.as_map().at(kel::Key("IORSH_DO_007")).is_none());
    EXPECT_EQ(log.messages("WARNING").size(), 3u);
    EXPECT_EQ(*st.run, 1);
    q.push({"router", "quit"});
    router_process_msgs(st, q);
    EXPECT_EQ(*st.run, 0);
    EXPECT_TRUE(log.contains("DEBUG", "router_quit"));
}

TEST(RouterInit, DeviceKinds) {
    LogCapture log;
    auto image = router_image();
    auto init = [&](const std::string& dev, std::int64_t verify = 1) {
        return initial_state(image, dev, 9, 0, {}, {}, verify);
    };
    RouterState nut = init("nut");
    EXPECT_EQ(nut.verify_checksum, 0);
    EXPECT_EQ(nut.analog_count, 16);
    EXPECT_EQ(nut.packet_in->size(), 70u);
    EXPECT_TRUE(log.contains("INFO", "nut selected, overriding checksum verification setting to disabled"));
    RouterState nif = init("nif");
    EXPECT_EQ(nif.verify_checksum, 1);
    EXPECT_EQ(nif.analog_out_count, 64);
    EXPECT_EQ(nif.packet_out->size(), 152u);
    EXPECT_EQ(nif.overrides.as_map().size(), 384u);
    EXPECT_EQ(nif.overrides.as_map().entry(0).first.as_text(), "IORSH_DI_000");
    EXPECT_EQ(nif.overrides.as_map().entry(383).first.as_text(), "IORSH_AO_63");
    EXPECT_EQ(init("nif", 0).verify_checksum, 0);  // --nochecksum reaches the board that verifies
    EXPECT_THROW(init("xyz"), kel::ValueError);
}

TEST(RouterRun, QuitMessageFinishesTheTurnThenEnds) {
    LogCapture log;
    TestBoard board;
    auto image = router_image();
    RouterState st = initial_state(image, "nif", board.port());
    FakeClock clock(T0, 0.005);
    MessageQueue q;
    PublishedState stru;
    q.push({"router", "quit"});
    LoopEnv env{clock, q, stru, nullptr};
    RouterState out = router_run(st, env);
    EXPECT_EQ(*out.run, 0);
    EXPECT_EQ(board.receive().size(), 152u);  // the quitting turn still sent, at once
    ASSERT_TRUE(stru.router());
    EXPECT_EQ(stru.router()->seq, 1);
    EXPECT_EQ(*stru.router()->insize, 166);
    auto debug = log.messages("DEBUG");
    EXPECT_EQ(debug.front(), "router_run");
    EXPECT_TRUE(log.contains("INFO", "exited select loop"));
}

TEST(RouterRun, InterruptEndsTheLoopAndSendsFollowTheInterval) {
    LogCapture log;
    TestBoard board;
    auto image = router_image();
    RouterState st = initial_state(image, "net", board.port());
    // A clock that raises the interrupt after 20 readings, 5 ms apart.
    std::atomic<int> flag{0};
    FakeClock clock(T0, 0.005);
    clock.at_reading(20, [&] { flag.store(2); });
    MessageQueue q;
    PublishedState stru;
    LoopEnv env{clock, q, stru, &flag};
    EXPECT_THROW(router_run(st, env), Interrupted);
    // 19 turns 5 ms apart: a send whenever the previous turn lay 14 ms after the last send.
    std::vector<int> seqs;
    for (int i = 0; i < 5; ++i) seqs.push_back(board.receive().at(1));
    EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(stru.router()->seq, 5);
}
