/*
 * Measures filling a fresh kel::Map with 270 integer values under distinct keys, with room
 * reserved first, rebuilt on every iteration.
 */
#include <benchmark/benchmark.h>
#include "kellib/value.hpp"
static void BM_MapPut(benchmark::State& s) {
    std::vector<kel::Key> keys;
    for (int i = 0; i < 270; ++i) keys.emplace_back("IORSH_BENCH_" + std::to_string(i));
    for (auto _ : s) {
        kel::Map m;
        m.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) m.put(keys[i], static_cast<std::int64_t>(i));
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_MapPut);
BENCHMARK_MAIN();
