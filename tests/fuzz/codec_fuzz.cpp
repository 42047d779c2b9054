// Fuzz target for the router's receive path: the first byte picks the device kind and the state the
// router starts from, the rest is one datagram from the board, handled as the loop handles it.
// Built by tests/fuzz/CMakeLists.txt; its seed corpus is tests/fuzz/corpus/codec_fuzz.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "fuzz_target.hpp"
#include "kellib/packet.hpp"
#include "router/router.hpp"
#include "router/signal_names.hpp"

namespace {

router::SocketAddress loopback_board() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(2000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    router::SocketAddress out;
    std::memcpy(&out.storage, &a, sizeof a);
    out.length = sizeof a;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    static const router::SocketAddress board = loopback_board();
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const router::Received datagram{{data + 1, size - 1}, board};

    // bit 0: "nif" (else "net"); bit 1: the checksum is verified; bit 2: a last sequence number is
    // known; bits 3 to 7: that number and the board's last error count.
    // The four starting states are built once; a copy shares their immutable values.
    static const std::array<router::RouterState, 4> initial = [] {
        auto init = [](unsigned m) {
            return router::router_init(nullptr, (m & 1U) ? "nif" : "net", 0.014, 0.05, 1.0, 0, 1, AF_INET,
                                       board.to_value(), kel::Value(), kel::Value(), (m & 2U) ? 1 : 0);
        };
        return std::array<router::RouterState, 4>{init(0), init(1), init(2), init(3)};
    }();
    router::RouterState st = initial[mode & 3U];
    st.insize = static_cast<std::int64_t>(st.packet_in->size());
    if (mode & 4U) st.sequence_last = mode >> 3;
    st.errors_out = 1000;
    st.errors_out_last = mode >> 3;

    const auto before = st;
    router::router_receive(st, 1.0, datagram, board);

    const std::size_t packets = datagram.bytes.size() / st.packet_in->size();
    const kel::DeviceKind& kind = *kel::find_device_kind(st.device);
    if (st.errors_in < 0 || static_cast<std::size_t>(st.errors_in) > packets) std::abort();
    if (st.errors_out < before.errors_out || st.errors_out - before.errors_out > 255 * static_cast<std::int64_t>(packets))
        std::abort();
    if ((packets > 0) != st.last_recv_t.has_value()) std::abort();
    if (st.connected == 0) {
        // Nothing valid came: the inputs are as before.
        if (st.last_data_t || st.int_mem.as_map().size() != 0) std::abort();
        return 0;
    }
    const kel::Map& inputs = st.int_mem.as_map();
    // errors out, 8 counters, 128 digital inputs, the analog inputs and the relay follow-up.
    if (inputs.size() != 1 + 8 + 128 + kind.analog_inputs + 1) std::abort();
    for (const auto& k : router::di_names()) {
        auto v = inputs.at(k).as_int();
        if (v != 0 && v != 1) std::abort();
    }
    return 0;
}
