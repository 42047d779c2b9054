// What a record costs the thread that logs it: a level no output takes, a record the flood guard
// holds back, and a record written (to no output, and to a log file flushed at once as the router's).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <unistd.h>

#include <filesystem>

#include "kellib/guarded_logger.hpp"
#include "kellib/log.hpp"
#include "kellib/logging.hpp"

namespace {

// Installs `logger` as the default logger for one benchmark.
struct Installed {
    std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
    explicit Installed(std::shared_ptr<spdlog::logger> logger) {
        spdlog::set_default_logger(std::move(logger));
    }
    ~Installed() { spdlog::set_default_logger(previous); }
};

std::shared_ptr<spdlog::logger> guarded(spdlog::sink_ptr sink, unsigned burst) {
    auto l = std::make_shared<kel::GuardedLogger>("bench", std::vector<spdlog::sink_ptr>{std::move(sink)},
                                                  burst, std::chrono::hours(1));
    l->set_formatter(std::make_unique<kel::KelFormatter>());
    return l;
}

void BM_LevelNoOutputTakes(benchmark::State& s) {
    Installed in(guarded(std::make_shared<spdlog::sinks::null_sink_mt>(), 10));
    spdlog::default_logger()->set_level(spdlog::level::err);
    std::int64_t ms = 51;
    for (auto _ : s) kel::log::warn("last_data is {} ms", ms++);
}
BENCHMARK(BM_LevelNoOutputTakes);

void BM_HeldBack(benchmark::State& s) {
    Installed in(guarded(std::make_shared<spdlog::sinks::null_sink_mt>(), 10));
    std::int64_t ms = 51;
    for (auto _ : s) kel::log::warn("last_data is {} ms", ms++);
}
BENCHMARK(BM_HeldBack);

void BM_WrittenToNoOutput(benchmark::State& s) {
    Installed in(guarded(std::make_shared<spdlog::sinks::null_sink_mt>(), ~0U));
    std::int64_t ms = 51;
    for (auto _ : s) kel::log::warn("last_data is {} ms", ms++);
}
BENCHMARK(BM_WrittenToNoOutput);

void BM_WrittenToFileFlushed(benchmark::State& s) {
    auto fn = std::filesystem::temp_directory_path() / ("log_bench_" + std::to_string(getpid()) + ".log");
    {
        auto l = guarded(std::make_shared<spdlog::sinks::basic_file_sink_mt>(fn.string(), true), ~0U);
        l->flush_on(spdlog::level::trace);
        Installed in(l);
        std::int64_t ms = 51;
        for (auto _ : s) kel::log::warn("last_data is {} ms", ms++);
    }
    std::filesystem::remove(fn);
}
BENCHMARK(BM_WrittenToFileFlushed);

}  // namespace

BENCHMARK_MAIN();
