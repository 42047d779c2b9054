#include "test_support.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace testing_support {
namespace {
std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    return std::to_string(::getpid()) + "_" + std::to_string(counter++);
}
}  // namespace

ScopedImage::ScopedImage() : name_("/vazud_test_" + unique_suffix()) {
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
    path_ = std::filesystem::temp_directory_path() / ("router_test_" + unique_suffix() + "_" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace testing_support

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace testing_support {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<Record> records;
    std::mutex read_lock;

    void sink_it_(const spdlog::details::log_msg& msg) override {
        static const char* names[] = {"DEBUG", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
        std::lock_guard<std::mutex> guard(read_lock);
        records.push_back({names[msg.level], std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<LogCapture::Record> LogCapture::records() const {
    std::lock_guard<std::mutex> guard(sink_->read_lock);
    return sink_->records;
}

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

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(sink_->read_lock);
    sink_->records.clear();
}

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
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string dir = cwd.string(), out = out_file.string(), err = err_file ? err_file->string() : "";
    pid_ = ::fork();
    if (pid_ == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = err_file ? ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : err_fd;
        int in = ::open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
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
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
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
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace testing_support
