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
