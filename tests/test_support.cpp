/*
 * Implements the test helpers: a private shared-memory image name and a temporary directory per
 * test, a capture of the default spdlog logger, a child process with redirected streams, polling
 * waits and file reads, an in-memory process image and a loopback UDP socket. Each helper takes
 * one resource and gives it back in its destructor, so a test only declares it as a local.
 */
#include "test_support.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace testing_support {
namespace {
// The process id separates test binaries run at once, and the counter separates objects in one
// process, e.g. 4711_0 then 4711_1.
std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    return std::to_string(::getpid()) + "_" + std::to_string(counter++);
}
}  // namespace

// Any image already under the new name is unlinked before the name is exported, so the test starts
// from an empty image.
ScopedImage::ScopedImage() : name_("/vazud_test_" + unique_suffix()) {
    // The old VAZUD_SHM value is kept so the destructor can restore it, or unset the variable if
    // there was none.
    if (const char* old = std::getenv("VAZUD_SHM")) {
        previous_ = old;
        had_previous_ = true;
    }
    ::shm_unlink(name_.c_str());
    ::setenv("VAZUD_SHM", name_.c_str(), 1);
}

ScopedImage::~ScopedImage() {
    ::shm_unlink(name_.c_str());
    if (had_previous_)
        ::setenv("VAZUD_SHM", previous_.c_str(), 1);
    else
        ::unsetenv("VAZUD_SHM");
}

TempDir::TempDir() {
    std::random_device rd;
    // The random number is added to the pid and counter, so a directory left behind by an earlier
    // process with the same pid is not reused.
    path_ = std::filesystem::temp_directory_path() / ("router_test_" + unique_suffix() + "_" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor; a failed removal
    // is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace testing_support

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace testing_support {

std::string LogRecord::line() const {
    // spdlog's own lower-case level name, so a warning gives "warning: text", not the upper-case
    // level field.
    auto name = spdlog::level::to_string_view(severity);
    return std::string(name.data(), name.size()) + ": " + message;
}

void RecordSink::sink_it_(const spdlog::details::log_msg& msg) {
    // Indexed by spdlog's level enum from trace to off, so trace records also read as DEBUG.
    static const char* names[] = {"DEBUG", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
    // base_sink locks its own mutex around sink_it_, but records() and clear() run outside it, so
    // all three share read_lock_.
    std::lock_guard<std::mutex> guard(read_lock_);
    records_.push_back({names[msg.level], std::string(msg.payload.data(), msg.payload.size()), msg.level});
}

std::vector<LogRecord> RecordSink::records() const {
    std::lock_guard<std::mutex> guard(read_lock_);
    return records_;
}

void RecordSink::clear() {
    std::lock_guard<std::mutex> guard(read_lock_);
    records_.clear();
}

// Keeps the current default logger and installs one at trace level that writes only to the record
// sink; nested captures must end in reverse order for the right logger to come back.
LogCapture::LogCapture() : sink_(std::make_shared<RecordSink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<LogCapture::Record> LogCapture::records() const { return sink_->records(); }

// Each query works on one copied records() list, so records logged meanwhile do not change its
// result.
std::vector<std::string> LogCapture::messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& r : records())
        if (r.level == level) out.push_back(r.message);
    return out;
}

bool LogCapture::contains(const std::string& level, const std::string& message) const {
    for (const auto& r : records())
        if (r.level == level && r.message == message) return true;
    return false;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.line());
    return out;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace testing_support

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                           const std::filesystem::path& out_file, const std::filesystem::path& err_file) {
    spawn(argv, cwd, out_file, &err_file, -1);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                           const std::filesystem::path& out_file, int err_fd) {
    spawn(argv, cwd, out_file, nullptr, err_fd);
}

void ChildProcess::spawn(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                         const std::filesystem::path& out_file, const std::filesystem::path* err_file,
                         int err_fd) {
    // The pointers point into argv's strings; they stay valid in the child, which has its own copy
    // of memory after fork and calls execv before anything is freed.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Every path is made a std::string before fork, so the child only makes system calls.
    std::string dir = cwd.string(), out = out_file.string(), err = err_file ? err_file->string() : "";
    pid_ = ::fork();
    if (pid_ == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = err_file ? ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : err_fd;
        int in = ::open("/dev/null", O_RDONLY);
        // Exit code 126 means a stream or the working directory could not be set up, 127 that
        // execv failed; execv takes args[0] as a path and does no PATH search.
        if (o < 0 || e < 0 || in < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // A process already reaped by wait_exit is left alone; otherwise it is killed and waited for.
    // A failed fork leaves pid_ at -1 and skips both.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

void ChildProcess::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds deadline) {
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A normal exit gives its exit code and death by a signal gives 128 plus its number,
            // e.g. 137 after SIGKILL; the result is cached because a pid can be reaped only once.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    // cond is tried before any sleep and then every 5 ms; a try that succeeds returns true even
    // just past the deadline.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> read_lines(const std::filesystem::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(p));
    // getline drops each newline, keeps a last line that has none, and leaves a carriage return in
    // the text.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace testing_support

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "kellib/errors.hpp"

namespace testing_support {

Bytes join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A code is stored only when given; a later put without one leaves the earlier code in place.
void MemoryImage::put(const kel::Key& name, const kel::Value& value, std::optional<char> code) {
    vars.put(name, value);
    if (code) codes_.put(name, std::string(1, *code));
}

kel::Map MemoryImage::get_many(std::span<const kel::Key> names) const {
    kel::Map out;
    for (const auto& k : names) out.put(k, read(k));
    return out;
}

void MemoryImage::update(const kel::Map& values) {
    for (const auto& [k, v] : values) {
        // Entries are checked one at a time, so those before an unknown name are already written
        // when KeyError is thrown.
        if (!vars.contains(k)) throw kel::KeyError(k.name());
        vars.put(k, v);
    }
}

kel::Value MemoryImage::read(const kel::Key& name) const {
    if (const kel::Value* v = vars.find(name)) return *v;
    throw kel::KeyError(name.name());
}

std::optional<char> MemoryImage::type_code(const kel::Key& name) const {
    if (const kel::Value* c = codes_.find(name)) return c->as_text().front();
    return std::nullopt;
}

LoopbackUdp::LoopbackUdp(const char* host) : host_(host) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0 from value initialisation, so bind lets the kernel choose a free port, read
    // back by getsockname.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (fd_ < 0 || ::inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // The descriptor is closed here because the destructor never runs for a constructor that
        // throws.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error(std::string("cannot bind a datagram socket on ") + host);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

LoopbackUdp::~LoopbackUdp() { ::close(fd_); }

bool LoopbackUdp::send_to(std::uint16_t port, const Bytes& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

std::optional<LoopbackUdp::Datagram> LoopbackUdp::receive(std::chrono::milliseconds deadline) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) return std::nullopt;
    Datagram d;
    // 65536 bytes hold any UDP payload, so no datagram is cut; the buffer then shrinks to the
    // received length.
    d.bytes.resize(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN];
    d.from_host = ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    d.from_port = ntohs(from.sin_port);
    return d;
}

}  // namespace testing_support
