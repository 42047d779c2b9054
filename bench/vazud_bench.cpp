// The process image on the router's path: read the 194 send names, write 272 input and status
// values, on the stand-in image in shared memory. The by-name variants pay for turning texts
// into symbols on every call, as a caller holding only strings would.
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kellib/vazud.hpp"
#include "kellib/signal_families.hpp"

namespace {

std::unique_ptr<kel::KelVazUd> image;

std::vector<std::string> family(const kel::SignalFamily& f) {
    std::vector<std::string> out;
    for (int i = 0; i < f.count; ++i) out.push_back(kel::signal_name(f, i));
    return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) { to.insert(to.end(), more.begin(), more.end()); }

std::vector<std::string> send_names() {
    std::vector<std::string> n = {"IORSH_IORSetOutputRelay", "IORSH_IORZeroCounter"};
    append(n, family(kel::do_family));
    append(n, family(kel::ao_family));
    return n;  // 194
}

// Status, counters, inputs, scaled inputs and the relay read-back: what one busy turn writes.
std::vector<std::pair<std::string, kel::Value>> written_values() {
    std::vector<std::pair<std::string, kel::Value>> v;
    for (const char* s : {"IORSH_IORConnectStatus", "IORSH_IORConnectIndikator"}) v.emplace_back(s, 1);
    for (const char* s : {"IORSH_ErrorsIn", "IORSH_ErrorsOut", "IORSH_LastContact", "IORSH_LastData"}) v.emplace_back(s, 12);
    for (auto& n : family(kel::counter_family)) v.emplace_back(n, 1000);
    for (auto& n : family(kel::di_family)) v.emplace_back(n, true);
    for (auto& n : family(kel::ai_family)) v.emplace_back(n, 2048);
    for (auto& n : family(kel::ai_val_family)) v.emplace_back(n, 12.5);
    v.emplace_back("IORSH_IORGetOutputRelay", 1);
    v.emplace_back("IORSH_IORSetOutputRelay", 0);
    return v;  // 272
}

std::vector<kel::Key> keys_of(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

kel::Map map_of(const std::vector<std::pair<std::string, kel::Value>>& values) {
    kel::Map m;
    m.reserve(values.size());
    for (const auto& [k, v] : values) m.append_new(k, v);
    return m;
}

void BM_GetManySendNames(benchmark::State& s) {
    const auto keys = keys_of(send_names());
    for (auto _ : s) benchmark::DoNotOptimize(image->get_many(keys));
}
BENCHMARK(BM_GetManySendNames);

void BM_Update272(benchmark::State& s) {
    const kel::Map values = map_of(written_values());
    for (auto _ : s) image->update(values);
}
BENCHMARK(BM_Update272);

// The router's turn: get_many of the send names, update of the written values.
void BM_GetManyAndUpdate_Symbols(benchmark::State& s) {
    const auto keys = keys_of(send_names());
    const kel::Map values = map_of(written_values());
    for (auto _ : s) {
        benchmark::DoNotOptimize(image->get_many(keys));
        image->update(values);
    }
}
BENCHMARK(BM_GetManyAndUpdate_Symbols);

// The same with the written map rebuilt in the turn over symbol keys, as the loop makes it.
void BM_GetManyAndUpdate_SymbolsBuildMap(benchmark::State& s) {
    const auto keys = keys_of(send_names());
    std::vector<std::pair<kel::Key, kel::Value>> values;
    for (auto& [k, v] : written_values()) values.emplace_back(k, v);
    for (auto _ : s) {
        benchmark::DoNotOptimize(image->get_many(keys));
        kel::Map m;
        m.reserve(values.size());
        for (const auto& [k, v] : values) m.append_new(k, v);
        image->update(m);
    }
}
BENCHMARK(BM_GetManyAndUpdate_SymbolsBuildMap);

// By name: every key made from its text in the call.
void BM_GetManyAndUpdate_ByName(benchmark::State& s) {
    const auto names = send_names();
    const auto values = written_values();
    for (auto _ : s) {
        benchmark::DoNotOptimize(image->get_many(keys_of(names)));
        image->update(map_of(values));
    }
}
BENCHMARK(BM_GetManyAndUpdate_ByName);

void BM_ReadOneByName(benchmark::State& s) {
    const std::string name = "IORSH_AI_VAL_17";
    for (auto _ : s) benchmark::DoNotOptimize(image->read(name));
}
BENCHMARK(BM_ReadOneByName);

}  // namespace

int main(int argc, char** argv) {
    // A private image, built from the built-in table and removed at the end.
    const std::string shm = "/vazud_bench_" + std::to_string(::getpid());
    ::setenv("VAZUD_SHM", shm.c_str(), 1);
    ::unsetenv("VAZUD_TABLE");
    int rc = 0;
    try {
        image = std::make_unique<kel::KelVazUd>();
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) rc = 1;
        else benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vazud_bench: %s (is LD_LIBRARY_PATH set to the build's lib folder?)\n", e.what());
        rc = 1;
    }
    image.reset();
    ::shm_unlink(shm.c_str());
    return rc;
}
