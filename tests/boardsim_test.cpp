// The router's codec against the board simulator over loopback: every device kind, the board's
// inputs, and the link faults the simulator makes on request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boardsim/board_simulator.hpp"
#include "kellib/errors.hpp"
#include "kellib/packet.hpp"
#include "router/codec.hpp"
#include "router/router.hpp"
#include "router/signal_names.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using boardsim::BoardSimulator;
using boardsim::Device;
using Bytes = std::vector<std::uint8_t>;
using kel::Key;
using kel::Map;
using kel::Value;

namespace {

using Datagram = testing_support::LoopbackUdp::Datagram;

// The router's end of the link: its state, the values it would read from the process image, and a
// socket on the loopback.
class RouterEnd {
public:
    explicit RouterEnd(Device device) {
        st = router::router_init(nullptr, boardsim::device_name(device), 0.014, 0.05, 1.0, 0, 1, AF_INET,
                                 Value::seq({"127.0.0.1", 2000}), Map{}, Map{});
        insize = boardsim::device_kind(device).in_size;
        for (const Key& k : router::get_list()) values.append_new(k, 0);
    }

    // Builds the next output packet and sends it to the board.
    Bytes send(std::uint16_t port) {
        auto b = router::router_generate_packet(st, values);
        Bytes bytes(b.begin(), b.end());
        send_raw(port, bytes);
        st.seq = (st.seq + 1) % 256;
        return bytes;
    }
    void send_raw(std::uint16_t port, const Bytes& bytes) const { ASSERT_TRUE(udp_.send_to(port, bytes)); }
    // The next datagram, waiting at most `deadline`.
    std::optional<Datagram> receive(std::chrono::milliseconds deadline = 5000ms) const { return udp_.receive(deadline); }
    // Decodes every whole packet of a datagram, as the router does.
    std::vector<router::ParseResult> decode(const Bytes& bytes) {
        std::vector<router::ParseResult> out;
        for (std::size_t pos = 0; bytes.size() - pos >= insize; pos += insize)
            out.push_back(router::router_parse_packet(st, std::span<const std::uint8_t>(bytes.data() + pos, insize)));
        return out;
    }
    // One exchange: send, receive one answer, decode its single packet.
    router::ParseResult exchange(std::uint16_t port) {
        send(port);
        auto d = receive();
        if (!d) throw std::runtime_error("no answer from the board");
        auto r = decode(d->bytes);
        if (r.size() != 1) throw std::runtime_error("answer does not hold one packet");
        return r.front();
    }

    router::RouterState st;
    Map values;
    std::size_t insize = 0;

private:
    testing_support::LoopbackUdp udp_;
};

std::int64_t int_at(const Map& m, const Key& k) { return m.at(k).as_int(); }

const Device all_devices[] = {Device::net, Device::nut, Device::nif};

}  // namespace

TEST(BoardSim, AnswersEachOutputPacketWithItsInputPacket) {
    for (Device device : all_devices) {
        SCOPED_TRACE(boardsim::device_name(device));
        BoardSimulator sim(device);
        ASSERT_NE(sim.port(), 0);
        sim.start();
        RouterEnd router(device);
        router.st.verify_checksum = 1;  // every kind of board sends a correct checksum
        router.values.put(router::do_names()[0], 1);
        router.values.put(router::do_names()[9], 1);
        router.values.put(router::do_names()[127], 1);
        router.values.put(router::set_output_relay_name(), 3);
        for (int i = 0; i < 64; ++i) router.values.put(router::ao_names()[i], i * 100 - 3000);

        for (int turn = 0; turn < 3; ++turn) {
            SCOPED_TRACE(turn);
            const Bytes sent = router.send(sim.port());
            auto d = router.receive();
            ASSERT_TRUE(d);
            EXPECT_EQ(d->from_host, "127.0.0.1");
            ASSERT_EQ(d->bytes.size(), router.insize);
            auto r = router.decode(d->bytes).front();
            ASSERT_EQ(r.error_flag, 0);
            // errors out, 8 counters, 128 digital inputs and the kind's analog inputs.
            ASSERT_EQ(r.values.size(), 1 + 8 + 128 + boardsim::device_kind(device).analog_inputs);
            EXPECT_EQ(router.st.sequence_last, turn);
            EXPECT_EQ(int_at(r.values, router::errors_out_name()), 0);
            // The wired loop: digital inputs read the digital outputs.
            for (int i = 0; i < 128; ++i)
                EXPECT_EQ(int_at(r.values, router::di_names()[i]), (i == 0 || i == 9 || i == 127) ? 1 : 0) << i;
            // Counter i counts i+1 per answer.
            EXPECT_EQ(int_at(r.values, router::counter_names()[0]), turn + 1);
            EXPECT_EQ(int_at(r.values, router::counter_names()[7]), 8 * (turn + 1));
            if (boardsim::device_kind(device).analog_outputs > 0) {
                for (int i = 0; i < 64; ++i) EXPECT_EQ(int_at(r.values, router::ai_names()[i]), i * 100 - 3000) << i;
            }
            // The board kept what it received.
            ASSERT_TRUE(sim.wait_until([&](const boardsim::Stats& s) { return s.packets_in >= static_cast<unsigned>(turn + 1); }, 5000ms));
            EXPECT_EQ(sim.last_output(), sent);
        }
        auto s = sim.stats();
        EXPECT_EQ(s.packets_in, 3u);
        EXPECT_EQ(s.packets_out, 3u);
        EXPECT_EQ(s.invalid_in, 0u);
        EXPECT_NE(sim.status_line().find("in 3, out 3"), std::string::npos) << sim.status_line();
    }
}

TEST(BoardSim, InputsCanBeSetExplicitly) {
    BoardSimulator sim(Device::nif);
    sim.start();
    RouterEnd router(Device::nif);
    router.values.put(router::do_names()[4], 1);
    sim.set_loop(false);
    sim.set_counting(false);
    sim.set_digital_input(3, true);
    sim.set_digital_input(100, true);
    sim.set_analog_input(2, -1234);
    sim.set_analog_input(63, 32767);
    sim.set_error_count(7);
    sim.set_counter(1, 500);
    sim.set_next_sequence(250);

    auto r = router.exchange(sim.port());
    EXPECT_EQ(router.st.sequence_last, 250);
    EXPECT_EQ(int_at(r.values, router::di_names()[3]), 1);
    EXPECT_EQ(int_at(r.values, router::di_names()[100]), 1);
    EXPECT_EQ(int_at(r.values, router::di_names()[4]), 0);  // the loop is off
    EXPECT_EQ(int_at(r.values, router::ai_names()[2]), -1234);
    EXPECT_EQ(int_at(r.values, router::ai_names()[63]), 32767);
    EXPECT_EQ(int_at(r.values, router::counter_names()[1]), 500);
    EXPECT_EQ(int_at(r.values, router::errors_out_name()), 7);

    // A counter reset bit from the router holds that counter at 0.
    sim.set_counting(true);
    router.values.put(router::zero_counter_name(), 0x02);
    r = router.exchange(sim.port());
    EXPECT_EQ(int_at(r.values, router::counter_names()[1]), 0);
    EXPECT_EQ(int_at(r.values, router::counter_names()[0]), 1);
}

TEST(BoardSim, CountsWhatItCouldNotTakeAsErrors) {
    BoardSimulator sim(Device::nif);
    sim.start();
    RouterEnd router(Device::nif);
    router.exchange(sim.port());
    router.send_raw(sim.port(), Bytes(10, 0x55));  // short
    Bytes bad = router.send(sim.port());           // a packet whose checksum the board will not take
    bad[150] ^= 0xFF;
    router.send_raw(sim.port(), bad);
    ASSERT_TRUE(sim.wait_until([](const boardsim::Stats& s) { return s.datagrams_in >= 4; }, 5000ms));
    EXPECT_EQ(sim.stats().invalid_in, 2u);
    // The answers carry the running count: 1 after the short datagram, 2 after the bad packet.
    auto d = router.receive();
    ASSERT_TRUE(d);
    auto r = router.decode(d->bytes).front();
    EXPECT_EQ(r.error_flag, 0);
    EXPECT_EQ(int_at(r.values, router::errors_out_name()), 1);
    r = router.exchange(sim.port());
    EXPECT_EQ(r.error_flag, 0);
    EXPECT_EQ(int_at(r.values, router::errors_out_name()), 2);
}

TEST(BoardSim, FaultsOnRequest) {
    struct Case {
        const char* name;
        Device device;
        std::function<void(BoardSimulator&)> fault;
        std::size_t datagram_size;   // of the faulty answer
        std::vector<int> flags;      // the router's error flag for each packet in it
        std::vector<bool> used;      // whether the router took each packet's values
        std::int64_t sequence_after;  // the router's sequence_last after the faulty answer
        std::int64_t next_sequence;   // the sequence number of the sound answer after it
    };
    const Case cases[] = {
        {"invalid framing", Device::nif, [](BoardSimulator& s) { s.corrupt_framing(); }, 166, {1}, {false}, 0, 2},
        {"wrong checksum, checked", Device::nif, [](BoardSimulator& s) { s.corrupt_checksum(); }, 166, {1}, {false}, 0, 2},
        {"wrong checksum, not checked", Device::net, [](BoardSimulator& s) { s.corrupt_checksum(); }, 70, {0}, {true}, 1, 2},
        {"skipped sequence number", Device::nif, [](BoardSimulator& s) { s.skip_sequence(3); }, 166, {1}, {true}, 4, 5},
        {"three packets in one datagram", Device::nut, [](BoardSimulator& s) { s.join_packets(3); }, 210, {0, 0, 0}, {true, true, true}, 3, 4},
        {"short datagram", Device::nif, [](BoardSimulator& s) { s.send_short(); }, 165, {}, {}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoardSimulator sim(c.device);
        sim.start();
        RouterEnd router(c.device);
        ASSERT_EQ(router.exchange(sim.port()).error_flag, 0);  // sequence 0
        c.fault(sim);
        router.send(sim.port());
        auto d = router.receive();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->bytes.size(), c.datagram_size);
        auto results = router.decode(d->bytes);
        ASSERT_EQ(results.size(), c.flags.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].error_flag, c.flags[i]) << i;
            EXPECT_EQ(!results[i].values.empty(), c.used[i]) << i;
        }
        EXPECT_EQ(router.st.sequence_last, c.sequence_after);
        // The fault was for one answer: the next one is sound again.
        auto r = router.exchange(sim.port());
        EXPECT_FALSE(r.values.empty());
        EXPECT_EQ(router.st.sequence_last, c.next_sequence);
    }
}

TEST(BoardSim, PeriodicFaultHitsEveryNthAnswer) {
    BoardSimulator sim(Device::nif);
    sim.fault_every(boardsim::Fault::checksum, 3);
    sim.start();
    RouterEnd router(Device::nif);
    std::vector<int> flags;
    for (int i = 0; i < 7; ++i) flags.push_back(router.exchange(sim.port()).error_flag);
    // Answers 3 and 6 are rejected; each used a sequence number, so the answer after it is out of
    // sequence for the router.
    EXPECT_EQ(flags, (std::vector<int>{0, 0, 1, 1, 0, 1, 1}));
    EXPECT_EQ(router.st.errors_out, 0);
}

TEST(BoardSim, SilentBoardTakesPacketsButAnswersNone) {
    BoardSimulator sim(Device::net);
    sim.start();
    RouterEnd router(Device::net);
    sim.go_silent();
    router.send(sim.port());
    router.send(sim.port());
    ASSERT_TRUE(sim.wait_until([](const boardsim::Stats& s) { return s.packets_in >= 2; }, 5000ms));
    EXPECT_EQ(sim.stats().packets_out, 0u);
    sim.go_silent(false);
    // The first datagram that arrives is the answer to the packet sent after the silence: the
    // board's sequence did not move while it was silent.
    router.send(sim.port());
    auto d = router.receive();
    ASSERT_TRUE(d);
    auto r = router.decode(d->bytes);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(router.st.sequence_last, 0);
    EXPECT_EQ(sim.stats().packets_in, 3u);
    EXPECT_EQ(sim.stats().packets_out, 1u);
}

TEST(BoardSim, AnswersFromAnotherLocalAddress) {
    BoardSimulator sim(Device::nif);
    sim.start();
    RouterEnd router(Device::nif);
    sim.answer_from("127.0.0.2");
    router.send(sim.port());
    auto d = router.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->from_host, "127.0.0.2");
    sim.answer_from("");
    router.send(sim.port());
    d = router.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->from_host, "127.0.0.1");
}

TEST(BoardSim, CanBeSteppedWithoutAThread) {
    BoardSimulator sim(Device::nut);
    RouterEnd router(Device::nut);
    EXPECT_FALSE(sim.step(0ms));
    Bytes seen;
    sim.on_output([&](std::span<const std::uint8_t> b) { seen.assign(b.begin(), b.end()); });
    const Bytes sent = router.send(sim.port());
    ASSERT_TRUE(sim.step(5000ms));
    EXPECT_EQ(seen, sent);
    auto d = router.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(router.decode(d->bytes).front().error_flag, 0);
}

TEST(BoardSim, ListensOnIpv6Loopback) {
    std::unique_ptr<BoardSimulator> sim;
    try {
        sim = std::make_unique<BoardSimulator>(Device::nif, "::1");
    } catch (const kel::Error& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    EXPECT_NE(sim->port(), 0);
    EXPECT_THROW(BoardSimulator(Device::nif, "localhost"), kel::Error);  // numeric addresses only
}

// The program: started with port 0, it says where it listens, dumps what it receives and answers.
TEST(BoardSimProgram, DumpsAndAnswers) {
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        const std::string bin = std::string(TEST_BIN_DIR) + "/boardsim";
        ::execl(bin.c_str(), bin.c_str(), "--device", "nut", "--listen", "127.0.0.1:0", "--dump", "--no-loop",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    struct Reaper {
        pid_t pid;
        int fd;
        ~Reaper() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            ::close(fd);
        }
    } reaper{pid, out_pipe[0]};

    // Reads one line of the program's output, waiting at most 5 s.
    std::string pending;
    auto read_line = [&]() -> std::optional<std::string> {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            auto nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_pipe[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[512];
            ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    };

    auto first = read_line();
    ASSERT_TRUE(first);
    unsigned port = 0;
    ASSERT_EQ(std::sscanf(first->c_str(), "boardsim nut listening on 127.0.0.1 port %u", &port), 1) << *first;

    RouterEnd router(Device::nut);
    router.values.put(router::do_names()[0], 1);
    router.send(static_cast<std::uint16_t>(port));
    std::optional<std::string> dump;
    do {  // status lines may come in between
        dump = read_line();
    } while (dump && dump->rfind("nut port", 0) == 0);
    ASSERT_TRUE(dump);
    EXPECT_EQ(*dump, "55 00 aa 00 01 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ac cc");
    auto d = router.receive();
    ASSERT_TRUE(d);
    auto r = router.decode(d->bytes);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error_flag, 0);
    EXPECT_EQ(int_at(r[0].values, router::di_names()[0]), 0);  // --no-loop
}

TEST(BoardSim, CountsTheErrorsItsFaultsCauseAsTheRouterDoes) {
    struct Case {
        const char* name;
        std::function<void(BoardSimulator&)> fault;
        std::size_t datagrams;  // what six exchanges bring, the fault in the second
        std::uint64_t caused;
    };
    const Case cases[] = {
        {"lost", [](auto& s) { s.lose(); }, 5, 1},                // the gap after it
        {"corrupted", [](auto& s) { s.corrupt_bytes(); }, 6, 2},  // the bad piece, then the gap
        {"reordered", [](auto& s) { s.reorder(); }, 6, 3},        // 0 2 1 3: every step after 0 is wrong
        {"duplicated", [](auto& s) { s.duplicate(); }, 7, 1},     // the copy's number is no successor
        {"split", [](auto& s) { s.split(); }, 7, 1},              // halves are dropped unseen; the gap
        {"joined", [](auto& s) { s.join_packets(); }, 6, 0},
        {"copied by a foreign host", [](auto& s) { s.copy_from("127.0.0.2"); }, 11, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoardSimulator sim(Device::nif);
        sim.start();
        RouterEnd router(Device::nif);
        std::uint64_t counted = 0;
        std::size_t datagrams = 0;
        for (int i = 0; i < 6; ++i) {
            if (i == 1) c.fault(sim);
            router.send(sim.port());
            ASSERT_TRUE(sim.wait_until(
                [&](const boardsim::Stats& s) { return s.packets_in >= static_cast<std::uint64_t>(i + 1); },
                5000ms));
            // The board answers under the lock it counts under: once the count shows, the answer waits.
            while (auto d = router.receive(0ms)) {
                ++datagrams;
                if (d->from_host != "127.0.0.1") continue;  // the router discards other hosts
                for (const auto& r : router.decode(d->bytes))
                    counted += static_cast<std::uint64_t>(r.error_flag);
            }
        }
        EXPECT_EQ(datagrams, c.datagrams);
        EXPECT_EQ(sim.stats().errors_caused, c.caused);
        EXPECT_EQ(counted, c.caused);
    }
}
