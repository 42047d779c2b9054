// boardsim: plays the plant's I/O board over UDP, for tests and for commissioning without hardware.
#include <getopt.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "board_simulator.hpp"
#include "kellib/errors.hpp"
#include "kellib/text_number.hpp"
#include "pcap_writer.hpp"

namespace {

// Written only by the signal handler and read by the main loop; being atomic, each store is seen
// by the loop, and the handler does nothing but set it.
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

// Goes to stdout for --help, which exits 0, and to stderr for a wrong command line, which exits 2.
void usage(FILE* f) {
    std::fprintf(f,
                 "usage: boardsim --device net|nut|nif --listen HOST:PORT [options]\n"
                 "Plays the I/O board: answers every valid output packet with one input packet.\n"
                 "HOST is a numeric address (127.0.0.1, [::1]); PORT 0 lets the system pick one.\n"
                 "\n"
                 "  --device KIND          net, nut (70-byte inputs) or nif (166-byte inputs)\n"
                 "  --listen HOST:PORT     where the board listens\n"
                 "  --dump                 print every received output packet in hex, one per line\n"
                 "  --no-loop              digital inputs stay 0 instead of mirroring the outputs\n"
                 "  --wave                 analog inputs show a slow wave instead of following the outputs\n"
                 "  --no-count             counters stand still\n"
                 "  --errors N             the board's error count to start from (0..255)\n"
                 "  --silent               take packets, answer none\n"
                 "  --bad-framing-every N  every N-th answer has a wrong head2 byte\n"
                 "  --bad-checksum-every N every N-th answer has a wrong checksum\n"
                 "  --skip-every N         every N-th answer skips a sequence number\n"
                 "  --join-every N         every N-th answer carries two packets in one datagram\n"
                 "  --short-every N        every N-th answer is cut one byte short\n"
                 "  --lose-every N         every N-th answer is lost on the way\n"
                 "  --lose-percent P       P percent of the answers, drawn at random, are lost\n"
                 "  --corrupt-every N      every N-th answer has a byte flipped in its middle\n"
                 "  --reorder-every N      every N-th answer is sent after the one that follows it\n"
                 "  --duplicate-every N    every N-th answer is sent twice\n"
                 "  --split-every N        every N-th answer comes in two datagrams of half a packet\n"
                 "  --copy-from HOST       every answer is also sent from another local address\n"
                 "  --brief MS             answer only in the first MS milliseconds of every second\n"
                 "  --answer-from HOST     answer from another local address (127.0.0.2)\n"
                 "  --pcap FILE            record every datagram received and sent in FILE (pcap)\n"
                 "  --help                 this text\n");
}

// Parses with kel::parse_int and checks the range, so every caller gets a valid value. On bad
// input it ends the process with status 2 instead of returning. Example: "--errors 300" against
// 0..255 prints the message and exits. The cast to int cannot lose anything, because the value
// lies within lo..hi.
int number_arg(const char* name, const char* text, int lo, int hi) {
    auto v = kel::parse_int(text);
    if (!v || *v < lo || *v > hi) {
        std::fprintf(stderr, "boardsim: %s wants a whole number from %d to %d, not '%s'\n", name, lo, hi, text);
        std::exit(2);
    }
    return static_cast<int>(*v);
}

// "HOST:PORT" or "[V6HOST]:PORT".
bool split_listen(const std::string& s, std::string& host, int& port) {
    // Both forms fill host and port_text; the port is checked once, after the branch.
    std::string port_text;
    // The bracketed form needs ']' followed at once by ':'. "[::1]:5000" gives host "::1" and port
    // text "5000"; "[::1]" or "[::1]5000" is rejected.
    if (!s.empty() && s[0] == '[') {
        auto close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
        host = s.substr(1, close - 1);
        port_text = s.substr(close + 2);
    } else {
        auto colon = s.rfind(':');
        if (colon == std::string::npos) return false;
        host = s.substr(0, colon);
        port_text = s.substr(colon + 1);
    }
    auto p = kel::parse_int(port_text);
    // An empty host (":5000") or a port outside 0..65535 is rejected; 0 passes, so the system can
    // pick the port.
    if (host.empty() || !p || *p < 0 || *p > 65535) return false;
    port = static_cast<int>(*p);
    return true;
}

}  // namespace

// Parses the options, sets up the simulator and its optional capture and dump, then steps it until
// SIGINT or SIGTERM. Exit status: 0 on a normal stop, 2 for a wrong command line, 1 when setup or
// running throws.
int main(int argc, char** argv) {
    // Values start at 1 and stay well below '?', which getopt_long returns for an unknown option
    // or a missing argument. So the default case can tell those apart.
    enum {
        o_device = 1,
        o_listen,
        o_dump,
        o_no_loop,
        o_wave,
        o_no_count,
        o_errors,
        o_silent,
        o_framing,
        o_checksum,
        o_skip,
        o_join,
        o_short,
        o_from,
        o_pcap,
        o_help,
        o_lose,
        o_lose_pc,
        o_corrupt,
        o_reorder,
        o_dup,
        o_split,
        o_copy,
        o_brief
    };
    // The short-option string passed to getopt_long is empty, so only these long forms are
    // accepted. The all-null entry ends the table, as getopt_long requires.
    static const option options[] = {
        {"device", required_argument, nullptr, o_device},
        {"listen", required_argument, nullptr, o_listen},
        {"dump", no_argument, nullptr, o_dump},
        {"no-loop", no_argument, nullptr, o_no_loop},
        {"wave", no_argument, nullptr, o_wave},
        {"no-count", no_argument, nullptr, o_no_count},
        {"errors", required_argument, nullptr, o_errors},
        {"silent", no_argument, nullptr, o_silent},
        {"bad-framing-every", required_argument, nullptr, o_framing},
        {"bad-checksum-every", required_argument, nullptr, o_checksum},
        {"skip-every", required_argument, nullptr, o_skip},
        {"join-every", required_argument, nullptr, o_join},
        {"short-every", required_argument, nullptr, o_short},
        {"answer-from", required_argument, nullptr, o_from},
        {"pcap", required_argument, nullptr, o_pcap},
        {"lose-every", required_argument, nullptr, o_lose},
        {"lose-percent", required_argument, nullptr, o_lose_pc},
        {"corrupt-every", required_argument, nullptr, o_corrupt},
        {"reorder-every", required_argument, nullptr, o_reorder},
        {"duplicate-every", required_argument, nullptr, o_dup},
        {"split-every", required_argument, nullptr, o_split},
        {"copy-from", required_argument, nullptr, o_copy},
        {"brief", required_argument, nullptr, o_brief},
        {"help", no_argument, nullptr, o_help},
        {nullptr, 0, nullptr, 0},
    };
    // Left empty until --device is given, so a missing --device is caught after the loop.
    std::optional<boardsim::Device> device;
    std::string listen;
    bool dump = false, no_loop = false, wave = false, no_count = false, silent = false;
    int errors = 0;
    // One count per fault kind, indexed by the Fault value cast to int; 0 leaves that fault off.
    int every[boardsim::fault_kinds] = {};
    int lose_percent = 0, brief = 0;
    std::string answer_from, pcap, copy_from;
    int c;
    // An option given twice keeps its last value.
    while ((c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (c) {
            case o_device:
                // parse_device yields an empty optional for an unknown kind, which ends the
                // program with status 2.
                device = boardsim::parse_device(optarg);
                if (!device) {
                    std::fprintf(stderr, "boardsim: unknown device kind '%s' (net, nut or nif)\n", optarg);
                    return 2;
                }
                break;
            case o_listen: listen = optarg; break;
            case o_dump: dump = true; break;
            case o_no_loop: no_loop = true; break;
            case o_wave: wave = true; break;
            case o_no_count: no_count = true; break;
            case o_errors: errors = number_arg("--errors", optarg, 0, 255); break;
            case o_silent: silent = true; break;
            // Every "-every" count takes 0..1000000; 0 lets a later option switch the fault off
            // again.
            case o_framing: every[static_cast<int>(boardsim::Fault::framing)] = number_arg("--bad-framing-every", optarg, 0, 1000000); break;
            case o_checksum: every[static_cast<int>(boardsim::Fault::checksum)] = number_arg("--bad-checksum-every", optarg, 0, 1000000); break;
            case o_skip: every[static_cast<int>(boardsim::Fault::skip_sequence)] = number_arg("--skip-every", optarg, 0, 1000000); break;
            case o_join: every[static_cast<int>(boardsim::Fault::join)] = number_arg("--join-every", optarg, 0, 1000000); break;
            case o_short: every[static_cast<int>(boardsim::Fault::short_datagram)] = number_arg("--short-every", optarg, 0, 1000000); break;
            case o_from: answer_from = optarg; break;
            case o_lose:
                every[static_cast<int>(boardsim::Fault::lose)] =
                    number_arg("--lose-every", optarg, 0, 1000000);
                break;
            case o_lose_pc:
                lose_percent = number_arg("--lose-percent", optarg, 0, 100);
                break;
            case o_corrupt:
                every[static_cast<int>(boardsim::Fault::corrupt_bytes)] =
                    number_arg("--corrupt-every", optarg, 0, 1000000);
                break;
            case o_reorder:
                every[static_cast<int>(boardsim::Fault::reorder)] =
                    number_arg("--reorder-every", optarg, 0, 1000000);
                break;
            case o_dup:
                every[static_cast<int>(boardsim::Fault::duplicate)] =
                    number_arg("--duplicate-every", optarg, 0, 1000000);
                break;
            case o_split:
                every[static_cast<int>(boardsim::Fault::split)] =
                    number_arg("--split-every", optarg, 0, 1000000);
                break;
            case o_copy:
                copy_from = optarg;
                break;
            case o_brief:
                // Capped at 999, so the window stays shorter than the second it repeats in.
                brief = number_arg("--brief", optarg, 0, 999);
                break;
            case o_pcap: pcap = optarg; break;
            case o_help: usage(stdout); return 0;
            // getopt_long has already printed its own complaint here; the usage text follows it.
            default: usage(stderr); return 2;
        }
    }
    // Stray positional arguments, a missing --device or a missing --listen are all usage errors.
    if (optind < argc || !device || listen.empty()) {
        usage(stderr);
        return 2;
    }
    std::string host;
    int port = 0;
    if (!split_listen(listen, host, port)) {
        std::fprintf(stderr, "boardsim: --listen wants HOST:PORT, not '%s'\n", listen.c_str());
        return 2;
    }

    // Construction, the setters and opening the capture file may throw; each std::exception ends
    // the program with status 1 and its message.
    try {
        // split_listen kept port within 0..65535, so the narrowing cast keeps the value.
        boardsim::BoardSimulator sim(*device, host, static_cast<std::uint16_t>(port));
        sim.set_loop(!no_loop);
        sim.set_analog_mode(wave ? boardsim::AnalogMode::wave : boardsim::AnalogMode::follow);
        sim.set_counting(!no_count);
        sim.set_error_count(static_cast<std::uint8_t>(errors));
        sim.go_silent(silent);
        // Only positive counts are handed over, so kinds left at 0 are never configured.
        for (int f = 0; f < boardsim::fault_kinds; ++f)
            if (every[f] > 0) sim.fault_every(static_cast<boardsim::Fault>(f), every[f]);
        if (!answer_from.empty()) sim.answer_from(answer_from);
        if (!copy_from.empty()) sim.copy_from(copy_from);
        // Called whether or not the options were given, with 0 when they were not.
        sim.lose_percent(lose_percent);
        sim.answer_briefly(std::chrono::milliseconds(brief));
        // The writer belongs to this scope; the callback reaches it through a reference to this
        // pointer.
        std::unique_ptr<boardsim::PcapWriter> capture;
        if (!pcap.empty()) {
            capture = std::make_unique<boardsim::PcapWriter>(pcap);
            sim.on_datagram([&capture](const boardsim::WireDatagram& d) { capture->write(d.from, d.to, d.bytes); });
        }
        if (dump)
            sim.on_output([](std::span<const std::uint8_t> bytes) {
                std::string line;
                line.reserve(bytes.size() * 3);
                for (std::size_t i = 0; i < bytes.size(); ++i) {
                    // Room for " xx" and the terminating zero.
                    char b[4];
                    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
                    line += b;
                }
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            });

        // Installed only once setup is done; a signal before this point ends the process the
        // default way.
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        // sim.port() is reported, not the port asked for, so a request for port 0 shows the port
        // the system picked.
        std::printf("boardsim %s listening on %s port %u\n", boardsim::device_name(*device), host.c_str(), sim.port());
        std::fflush(stdout);

        // The steady clock is used, so changes to the wall clock neither hurry nor stall the
        // once-a-second status line.
        auto next_status = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!g_stop) {
            // g_stop is checked only between steps, so a stop is noticed once the step under way
            // returns.
            sim.step(std::chrono::milliseconds(50));
            auto now = std::chrono::steady_clock::now();
            if (now >= next_status) {
                std::printf("%s\n", sim.status_line().c_str());
                std::fflush(stdout);
                // The next deadline counts from now, not from the old deadline, so a late step
                // yields one line instead of a burst of catch-up lines.
                next_status = now + std::chrono::seconds(1);
            }
        }
        std::printf("%s\n", sim.status_line().c_str());  // the final figures
        std::fflush(stdout);
    } catch (const std::exception& e) {
        // Reached from setup or from a step; the process exits with status 1.
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        return 1;
    }
    return 0;
}
