#pragma once
// Helpers shared by the test binaries: a private process image and installation root per test.
#include <filesystem>
#include <string>

namespace testing_support {

// Gives the calling process its own shared-memory image name (VAZUD_SHM) for the life of the
// object and removes the image afterwards, so tests never see each other's variables.
class ScopedImage {
public:
    ScopedImage();
    ~ScopedImage();
    ScopedImage(const ScopedImage&) = delete;
    ScopedImage& operator=(const ScopedImage&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::string previous_;
    bool had_previous_ = false;
};

// A fresh empty directory under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace testing_support

#include <mutex>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace testing_support {

struct LogRecord {
    std::string level;  // "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"
    std::string message;
    spdlog::level::level_enum severity;
    // "warning: message", as the pattern "%l: %v" writes it.
    std::string line() const;
};

// A sink that keeps every record it is given, for a logger under test.
class RecordSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> records() const;
    void clear();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
    mutable std::mutex read_lock_;
};

// Collects the records of the default logger while it lives: level name and message.
class LogCapture {
public:
    using Record = LogRecord;
    LogCapture();
    ~LogCapture();
    std::vector<Record> records() const;
    // Messages of one level, in order.
    std::vector<std::string> messages(const std::string& level) const;
    bool contains(const std::string& level, const std::string& message) const;
    // Every record as "warning: message", in order.
    std::vector<std::string> lines() const;
    void clear();

private:
    std::shared_ptr<RecordSink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace testing_support

#include <chrono>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace testing_support {

// A program started by a test, in a working directory of the test's choice, with its standard
// output and error streams in files. Killed when the object goes, if it still runs.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                 const std::filesystem::path& out_file, const std::filesystem::path& err_file);
    // The same with the standard error stream on `err_fd` (the write end of a pipe, say).
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                 const std::filesystem::path& out_file, int err_fd);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // The exit status (or 128 + signal number) once it has ended, nothing on a deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds deadline);

private:
    void spawn(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
               const std::filesystem::path& out_file, const std::filesystem::path* err_file, int err_fd);

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Polls `cond` until it holds or the deadline passes.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds deadline);

std::string read_file(const std::filesystem::path& p);
std::vector<std::string> read_lines(const std::filesystem::path& p);

}  // namespace testing_support

#include <cstdint>
#include <cstring>

#include "kellib/packet.hpp"
#include "kellib/process_image.hpp"
#include "router/clock.hpp"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// An input packet of layout P as the board sends it: defaults, the sequence number and error
// count, whatever `fill` sets, then the checksum.
template <class P>
Bytes input_packet(std::uint8_t sequence, std::uint8_t errors = 0, const std::function<void(P&)>& fill = nullptr) {
    P p;
    p.fill_default();
    p.set_sequence(sequence);
    p.set_errors(errors);
    if (fill) fill(p);
    p.fill_checksum();
    return p.to_buffer();
}

// The bytes of the parts one after the other, as one datagram.
Bytes join(const std::vector<Bytes>& parts);

// A process image in plain memory: the variables the test puts, each with a type code or none.
class MemoryImage : public kel::ProcessImage {
public:
    explicit MemoryImage(std::string description = "<MemoryImage>") : description_(std::move(description)) {}
    void put(const kel::Key& name, const kel::Value& value, std::optional<char> code = std::nullopt);
    kel::Value at(const char* name) const { return vars.at(kel::Key(name)); }

    kel::Map get_many(std::span<const kel::Key> names) const override;
    void update(const kel::Map& values) override;  // KeyError for a name the image lacks
    kel::Value read(const kel::Key& name) const override;  // KeyError for a name the image lacks
    bool contains(const kel::Key& name) const override { return vars.contains(name); }
    std::optional<char> type_code(const kel::Key& name) const override;
    std::string describe() const override { return description_; }

    kel::Map vars;

private:
    kel::Map codes_;
    std::string description_;
};

// A clock that the test sets: every reading first moves it on by `step` (0 holds it still).
// `at_reading(n, act)` runs `act` at the n-th reading, before it returns.
class FakeClock : public router::Clock {
public:
    explicit FakeClock(double start, double step = 0) : t_(start), step_(step) {}
    void at_reading(int n, std::function<void()> act) {
        act_at_ = n;
        act_ = std::move(act);
    }
    double now() override {
        if (++readings_ == act_at_ && act_) act_();
        return t_ += step_;
    }

private:
    double t_;
    double step_;
    int readings_ = 0;
    int act_at_ = 0;
    std::function<void()> act_;
};

// A datagram socket on an IPv4 loopback address and a free port: one end of a link in a test.
class LoopbackUdp {
public:
    struct Datagram {
        Bytes bytes;
        std::string from_host;
        std::uint16_t from_port = 0;
    };
    explicit LoopbackUdp(const char* host = "127.0.0.1");
    ~LoopbackUdp();
    LoopbackUdp(const LoopbackUdp&) = delete;
    LoopbackUdp& operator=(const LoopbackUdp&) = delete;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    // Sends to `port` on 127.0.0.1; whether the whole datagram went.
    bool send_to(std::uint16_t port, const Bytes& bytes) const;
    // The next datagram, or nothing when none comes within the deadline.
    std::optional<Datagram> receive(std::chrono::milliseconds deadline) const;

private:
    int fd_ = -1;
    std::string host_;
    std::uint16_t port_ = 0;
};

}  // namespace testing_support
