// The packet codec on the router's path: one input packet decoded into its map, one output packet
// built from the values read from the process image.
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <memory>

#include "kellib/packet.hpp"
#include "router/codec.hpp"
#include "router/signal_names.hpp"

namespace {

// Every DI, AI, DO and AO name goes into the override map with an empty Value, so both benchmarks
// run against a state holding one override entry per signal.
router::RouterState nif_state() {
    router::RouterState st;
    st.device = "nif";
    st.verify_checksum = 1;
    st.packet_in = std::make_shared<kel::InPacket2>();
    st.packet_out = std::make_shared<kel::OutPacket2>();
    st.analog_count = 64;
    st.analog_out_count = 64;
    kel::Map overrides;
    for (const auto* list : {&router::di_names(), &router::ai_names(), &router::do_names(), &router::ao_names()})
        for (const kel::Key& k : *list) overrides.append_new(k, kel::Value());
    st.overrides = kel::Value(std::move(overrides));
    return st;
}

void BM_DecodeInPacket2(benchmark::State& state) {
    router::RouterState st = nif_state();
    kel::InPacket2 p;
    p.fill_default();
    for (std::size_t i = 0; i < 8; ++i) p.set_counter(i, static_cast<std::uint16_t>(i * 1000));
    for (std::size_t i = 0; i < 128; i += 3) p.set_digital_bit(i, true);
    for (std::size_t i = 0; i < 64; ++i) p.set_analog(i, static_cast<std::int16_t>(i * 100 - 3000));
    std::uint8_t sequence = 0;
    // Each pass sets a new sequence byte and then recomputes the checksum. The checksum therefore
    // matches the packet it covers, which matters because nif_state turns checksum checking on.
    for (auto _ : state) {
        p.set_sequence(sequence++);
        p.fill_checksum();
        auto bytes = p.bytes();
        auto r = router::router_parse_packet(st, bytes);
        benchmark::DoNotOptimize(r.values);
        // The run is marked failed on any entry count other than 201 or on a nonzero error flag.
        // This keeps a rejected packet from being timed as a decoded one.
        if (r.values.size() != 201 || r.error_flag != 0) state.SkipWithError("packet not decoded");
    }
}
BENCHMARK(BM_DecodeInPacket2);

void BM_EncodeOutPacket2(benchmark::State& state) {
    router::RouterState st = nif_state();
    kel::Map values;
    values.append_new(router::set_output_relay_name(), 3);
    values.append_new(router::zero_counter_name(), 0);
    int i = 0;
    // `i` carries on across both loops. DO entries get 1 at i = 0, 3, 6 and so on, and 0
    // otherwise. AO values then continue from the DO count, so each is i times 10.
    for (const kel::Key& k : router::do_names()) values.append_new(k, (i++ % 3) == 0 ? 1 : 0);
    for (const kel::Key& k : router::ao_names()) values.append_new(k, i++ * 10);
    // One output is overridden to 1, so the encode also takes a forced value through.
    st.overrides.mut_map().put(router::do_names()[5], 1);
    for (auto _ : state) {
        auto bytes = router::router_generate_packet(st, values);
        benchmark::DoNotOptimize(bytes.data());
        // The sequence counter wraps from 255 back to 0.
        st.seq = (st.seq + 1) % 256;
    }
}
BENCHMARK(BM_EncodeOutPacket2);

}  // namespace

BENCHMARK_MAIN();
