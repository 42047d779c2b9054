/*
 * Sets up spdlog's default logger for the program: a GuardedLogger named "root" with a console
 * sink and, when a file is given, a file sink that appends. Both sinks format through
 * KelFormatter, and each filters at the chosen level. The logger itself passes every level and
 * flushes after each record, so the sinks' levels alone decide what is written. logging_setup also
 * installs a terminate handler that logs the current exception through log_unhandled and ends the
 * process. failure_lines turns an exception, or a pointer to one, into the text that follows such
 * a record.
 */
#include "kellib/logging.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "kellib/errors.hpp"
#include "kellib/guarded_logger.hpp"

namespace kel {
namespace {

// trace is written as DEBUG because parse_level has no name for it; off and any other value give
// NOTSET.
const char* level_name(spdlog::level::level_enum l) {
    switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
    }
}

// Names match exactly, case included; anything else throws ValueError before any sink is made.
spdlog::level::level_enum parse_level(const std::string& name) {
    if (name == "DEBUG") return spdlog::level::debug;
    if (name == "INFO") return spdlog::level::info;
    if (name == "WARNING") return spdlog::level::warn;
    if (name == "ERROR") return spdlog::level::err;
    if (name == "CRITICAL") return spdlog::level::critical;
    throw ValueError(format("Unknown level: '%s'", name.c_str()));
}

// std::_Exit ends the process without running destructors or atexit handlers; the record is
// already on disk because the logger flushes on every level.
[[noreturn]] void last_resort() {
    log_unhandled(std::current_exception());
    std::_Exit(1);
}

}  // namespace

void KelFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    auto since_epoch = msg.time.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    // Microseconds are what remains after the whole seconds are removed: 12.3456789 s gives secs
    // 12 and micros 345678.
    auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm local{};
    // localtime_r fills a tm owned by this call, so threads formatting at the same time do not
    // share std::localtime's static result.
    localtime_r(&tt, &local);
    char stamp[64];
    int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%06ld: %s: ", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                          static_cast<long>(micros), level_name(msg.level));
    dest.append(stamp, stamp + n);
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> KelFormatter::clone() const { return std::make_unique<KelFormatter>(); }

void logging_setup(const std::string& level, const std::optional<std::string>& fn, bool print) {
    // Installed before parse_level or the file opening below can throw, so a failure nothing
    // catches is still logged.
    std::set_terminate(last_resort);
    auto lvl = parse_level(level);
    std::vector<spdlog::sink_ptr> sinks;
    if (print) {
        auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        console->set_level(lvl);
        sinks.push_back(console);
    }
    // Records of one form beyond a burst of 10 within a second are held back and counted, so a
    // fault that repeats every turn or every packet cannot fill the disk.
    auto logger = std::make_shared<GuardedLogger>("root", std::move(sinks));
    logger->set_formatter(std::make_unique<KelFormatter>());
    // The logger lets every record through; each sink's own level does the filtering.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    // The console is live from here on, so a failure to open the file below is still reported.
    spdlog::set_default_logger(logger);
    if (fn) {
        std::filesystem::path dir = std::filesystem::path(*fn).parent_path();
        if (!dir.empty()) std::filesystem::create_directories(dir);
        // The second argument false means no truncation, so an existing log is appended to.
        auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(*fn, false);
        file->set_level(lvl);
        file->set_formatter(std::make_unique<KelFormatter>());
        // The file sink gets its own KelFormatter because set_formatter above reached only the
        // sinks present at that time.
        logger->sinks().push_back(file);
    }
}

// Only a GuardedLogger holds back bursts; with any other default logger this does nothing.
void log_held_records() {
    if (auto* guarded = dynamic_cast<GuardedLogger*>(spdlog::default_logger_raw()))
        guarded->summarise_open_bursts();
}

std::string failure_lines(const std::exception& e) { return describe_exception(e); }

std::string failure_lines(std::exception_ptr e) {
    // A null pointer means no exception was captured.
    if (!e) return "no failure";
    try {
        // Rethrowing is the only way to reach the exception inside an exception_ptr; exceptions
        // not derived from std::exception get a fixed text.
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return failure_lines(ex);
    } catch (...) {
        return "unknown failure";
    }
}

void log_unhandled(std::exception_ptr e) {
    std::string lines = failure_lines(e);
    // Falls back to plain standard error when no default logger is set.
    if (auto logger = spdlog::default_logger_raw()) {
        logger->critical("unhandled exception\n{}", lines);
    } else {
        std::fprintf(stderr, "unhandled exception\n%s\n", lines.c_str());
    }
}

}  // namespace kel
