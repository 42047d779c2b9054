// Fuzz target for the input packet decoder: the first byte picks the device kind and the state the
// decoder starts from, the rest is a datagram that is cut into input packets as the router does.
// Not part of the normal build. Build and run with clang's libFuzzer, for example:
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc tests/fuzz/codec_fuzz.cpp \
//     src/router/codec.cpp src/router/signal_names.cpp src/kellib/packet.cpp src/kellib/value.cpp \
//     src/kellib/symbol.cpp src/kellib/errors.cpp -lspdlog -lfmt -o codec_fuzz
//   ./codec_fuzz -max_total_time=60
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "kellib/packet.hpp"
#include "router/codec.hpp"
#include "router/signal_names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);

    router::RouterState st;
    const bool nif = mode & 1U;
    st.verify_checksum = (mode & 2U) ? 1 : 0;
    st.packet_in = nif ? std::shared_ptr<kel::Packet>(std::make_shared<kel::InPacket2>())
                       : std::shared_ptr<kel::Packet>(std::make_shared<kel::InPacket>());
    st.analog_count = nif ? 64 : 16;
    if (mode & 4U) st.sequence_last = mode >> 3;
    st.errors_out = 1000;
    st.errors_out_last = mode >> 3;
    const std::size_t insize = nif ? 166 : 70;

    for (std::size_t pos = 0; rest.size() - pos >= insize; pos += insize) {
        const auto before = st;
        auto r = router::router_parse_packet(st, rest.subspan(pos, insize));
        if (r.values.empty()) {
            // A rejected packet changes nothing but the input record.
            if (r.error_flag != 1 || st.sequence_last != before.sequence_last || st.errors_out != before.errors_out ||
                st.errors_out_last != before.errors_out_last)
                std::abort();
            continue;
        }
        if (r.values.size() != (nif ? 201u : 153u)) std::abort();
        if (st.errors_out < before.errors_out || st.errors_out - before.errors_out > 255) std::abort();
        if (!st.sequence_last || *st.sequence_last != rest[pos + 1]) std::abort();
        for (const auto& k : router::di_names()) {
            auto v = r.values.at(k).as_int();
            if (v != 0 && v != 1) std::abort();
        }
    }
    return 0;
}
