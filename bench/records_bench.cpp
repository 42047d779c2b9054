// Reading recorded-signal files at a recorder's day size: records per second, bytes per second and
// the peak resident memory of each phase, for a generated JSON-lines file, its xz form, and three
// such files merged by time. Memory must stay flat, whatever the size of the files.
//
//   records_bench [MEGABYTES [FOLDER]]   (default 1024 MB under /tmp; the files are removed after)
#include <lzma.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kellib/record_files.hpp"
#include "kellib/record_streams.hpp"

namespace fs = std::filesystem;
using kel::Map;
using kel::Value;

namespace {

// The peak resident set since the last reset, in MiB.
double peak_rss_mib() {
    // VmHWM is given in kB, so dividing by 1024 gives MiB. The function returns -1 if the line is
    // missing.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}
// Writing 5 to clear_refs resets the peak resident set that VmHWM reports. This lets each phase
// see its own peak.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Processor time of this process in seconds: on a shared machine, wall time alone measures the
// neighbours too.
double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A recorder's record: its time and thirty signals of the usual kinds.
kel::RecordStream generated(std::uint64_t bytes, double t0) {
    std::vector<kel::Key> di, ai;
    // Adding 100 and dropping the first digit pads to two digits. For example, i = 1 gives "101",
    // then "01", and so IORSH_DI_01.
    for (int i = 1; i <= 16; ++i) di.emplace_back("IORSH_DI_" + std::to_string(100 + i).substr(1));
    for (int i = 1; i <= 12; ++i) ai.emplace_back("IORSH_AI_VAL_" + std::to_string(100 + i).substr(1));
    std::uint64_t written = 0;
    // Generation stops once the 560-byte estimates reach `bytes`. For 1024 MB that is
    // 1,024,000,000 / 560, rounded up to 1,828,572 records, with t stepping 14 ms per record.
    for (std::uint64_t i = 0; written < bytes; ++i) {
        Map m;
        m.reserve(32);
        m.append_new("t", t0 + static_cast<double>(i) * 0.014);
        // DI k is bit k of the record number, so the low inputs toggle every record and the higher
        // ones more slowly.
        for (std::size_t k = 0; k < di.size(); ++k) m.append_new(di[k], static_cast<std::int64_t>((i >> k) & 1));
        for (std::size_t k = 0; k < ai.size(); ++k)
            m.append_new(ai[k], static_cast<double>((i * 7919 + k * 104729) % 100000) / 1000.0);
        // 990 records in every 1000 say "run", and the other ten carry the second string.
        m.append_new("state", i % 1000 < 990 ? "run" : "dosing \xc5\xbe");
        // The batch number rises by one every 5000 records.
        m.append_new("batch", static_cast<std::int64_t>(i / 5000));
        written += 560;  // about one line's length
        Value record(std::move(m));
        // Records are yielded one at a time, so neither generating nor writing ever holds the
        // whole file.
        co_yield record;
    }
}

// Compresses with xz preset 1 and a CRC64 check, streaming through 1 MiB buffers.
void xz_file(const fs::path& in, const fs::path& out) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_easy_encoder(&s, 1, LZMA_CHECK_CRC64) != LZMA_OK) std::abort();
    std::ifstream src(in, std::ios::binary);
    std::ofstream dst(out, std::ios::binary);
    std::vector<char> ibuf(1 << 20), obuf(1 << 20);
    lzma_action action = LZMA_RUN;
    for (;;) {
        // Input is refilled only once lzma has consumed the last block. A read returning nothing
        // switches to LZMA_FINISH, after which no more reads happen.
        if (s.avail_in == 0 && action == LZMA_RUN) {
            src.read(ibuf.data(), static_cast<std::streamsize>(ibuf.size()));
            s.next_in = reinterpret_cast<const std::uint8_t*>(ibuf.data());
            s.avail_in = static_cast<std::size_t>(src.gcount());
            if (s.avail_in == 0) action = LZMA_FINISH;
        }
        s.next_out = reinterpret_cast<std::uint8_t*>(obuf.data());
        s.avail_out = obuf.size();
        lzma_ret r = lzma_code(&s, action);
        // Whatever output this call produced is written, even when lzma has not finished.
        dst.write(obuf.data(), static_cast<std::streamsize>(obuf.size() - s.avail_out));
        // LZMA_STREAM_END ends the loop, and any other result except LZMA_OK aborts.
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) std::abort();
    }
    lzma_end(&s);
}

void measure(const char* what, std::uint64_t input_bytes, const std::function<kel::RecordStream()>& make) {
    reset_peak_rss();
    auto start = std::chrono::steady_clock::now();
    double cpu0 = cpu_seconds();
    std::uint64_t n = 0;
    double check = 0;
    // Wall and processor time both cover only consuming the stream, which `make` creates after the
    // clocks start.
    for (Value& r : make()) {
        ++n;
        // The first entry of each record, written by the generator as t, is summed. This gives the
        // loop a result that depends on every record.
        check += r.as_map().entry(0).second.to_real();
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpu_seconds() - cpu0;
    std::printf("%-34s %10llu records %8.2f s wall %8.2f s cpu %10.0f records/s %7.1f MB/s (cpu: %10.0f records/s "
                "%7.1f MB/s) %6.1f MiB peak RSS\n",
                what, static_cast<unsigned long long>(n), s, cpu, static_cast<double>(n) / s,
                static_cast<double>(input_bytes) / 1e6 / s, static_cast<double>(n) / cpu,
                static_cast<double>(input_bytes) / 1e6 / cpu, peak_rss_mib());
    std::fflush(stdout);
    // A zero sum means no record was read. One case is a size of 0 MB, for which the generator
    // yields nothing.
    if (check == 0) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric MEGABYTES argument parses as 0.
    const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const fs::path dir = fs::path(argc > 2 ? argv[2] : "/tmp") / ("records_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path a = dir / "a.jsons", b = dir / "b.jsons", c = dir / "c.jsons", axz = dir / "a.jsons.xz";

    std::printf("generating %llu MB files in %s\n", static_cast<unsigned long long>(mb), dir.c_str());
    reset_peak_rss();
    auto start = std::chrono::steady_clock::now();
    std::uint64_t n = 0;
    // save_to_jsons passes each record on after writing it, and `n` counts the maps that come out.
    for (Value& r : kel::save_to_jsons(a.string(), generated(mb * 1000000, 1.7e9))) n += r.is_map();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t size = fs::file_size(a);
    std::printf("%-34s %10llu records %8.2f s %10.0f records/s %8.1f MB/s %8.1f MiB peak RSS\n", "write (save_to_jsons)",
                static_cast<unsigned long long>(n), s, static_cast<double>(n) / s, static_cast<double>(size) / 1e6 / s,
                peak_rss_mib());
    // b and c start 5 ms and 10 ms later than a. With a 14 ms step, merging by t interleaves the
    // three files record by record.
    for (Value& r : kel::save_to_jsons(b.string(), generated(mb * 1000000, 1.7e9 + 0.005))) (void)r;
    for (Value& r : kel::save_to_jsons(c.string(), generated(mb * 1000000, 1.7e9 + 0.010))) (void)r;
    xz_file(a, axz);
    std::printf("file sizes: %.1f MB JSON lines, %.1f MB xz\n", static_cast<double>(size) / 1e6,
                static_cast<double>(fs::file_size(axz)) / 1e6);

    measure("read_jsons", size, [&] { return kel::read_jsons(a.string()); });
    // MB/s here is computed on the uncompressed size, and the merge below uses the sum of all
    // three inputs.
    measure("read_jsons_xz (uncompressed MB/s)", size, [&] { return kel::read_jsons_xz(axz.string()); });
    measure("merge_iterables_by_t of three", 3 * size, [&] {
        return kel::merge_iterables_by_t(kel::read_jsons(a.string()), kel::read_jsons(b.string()),
                                         kel::read_jsons(c.string()));
    });
    fs::remove_all(dir);
    return 0;
}
