#pragma once
// A logger whose records pass the flood guard before they are formatted. Records come in through
// the logging front (kellib/log.hpp), which gives each record's format text; a thread of the
// logger writes the summary of a burst once the burst is over, so the count shows up also when the
// flood has stopped for good.
#include <spdlog/logger.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kellib/flood_guard.hpp"

namespace kel {

class GuardedLogger final : public spdlog::logger {
public:
    GuardedLogger(std::string name, std::vector<spdlog::sink_ptr> sinks, unsigned burst = 10,
                  FloodGuard::Clock::duration window = std::chrono::seconds(1));
    // Writes the summaries of the bursts still open, then ends the thread.
    ~GuardedLogger() override;

    // Whether a record of `form` at `level` is written now; writes the summary of the form's last
    // burst first when that is due.
    bool admit(spdlog::level::level_enum level, const char* form);

    // Writes the summaries of the bursts still open now, as at the end of a run.
    void summarise_open_bursts();

private:
    void write_summary(const FloodGuard::Held& held);
    void summarise_bursts_that_are_over();

    std::mutex mu_;  // guards the guard; summaries are written under it, so they keep their place
    std::condition_variable wake_;
    FloodGuard guard_;
    bool stop_ = false;
    std::thread summariser_;
};

}  // namespace kel
