#pragma once
// The installation's log set-up: one line per record, "YYYY-MM-DD HH:MM:SS.ffffff: LEVEL: message"
// in local time, to the console (standard error) and appended to a log file that is never rotated.
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/formatter.h>

namespace kel {

// Formats every record as the installation's tools expect. A record whose message holds further
// lines (the description of a failure) is written whole, those lines following the first.
class KelFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

// Sets up the default logger: records of `level` ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL")
// and above go to standard error when `print` is set, and to `fn` (created with its directory,
// opened for appending) when given. Every record is flushed at once. Records logged through the
// front (kellib/log.hpp) pass a flood guard: of one form, 10 a second are written and the rest
// counted in one summary record. Also installs the last-resort handler that logs CRITICAL
// "unhandled exception" for a failure nothing caught and ends the process with a non-zero status.
void logging_setup(const std::string& level, const std::optional<std::string>& fn = std::nullopt,
                   bool print = true);

// Writes now the summaries of held-back records whose burst is still open, so that a run's last
// record is its own and not a late count.
void log_held_records();

// The lines that describe a failure, to follow a record's message: its kind and its message.
std::string failure_lines(const std::exception& e);
std::string failure_lines(std::exception_ptr e);

// Logs CRITICAL "unhandled exception" with the failure's description; used by the entry and by
// the last-resort handler.
void log_unhandled(std::exception_ptr e);

}  // namespace kel
