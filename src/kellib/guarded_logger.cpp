/*
 * Wraps a FloodGuard in an spdlog logger behind one mutex. admit asks the guard about each record
 * and writes a due summary at once, while a background thread sleeps until the earliest held burst
 * ends and then writes its summary. The destructor stops and joins that thread before the final
 * sweep.
 */
#include "kellib/guarded_logger.hpp"

#include "kellib/log.hpp"

namespace kel {

GuardedLogger::GuardedLogger(std::string name, std::vector<spdlog::sink_ptr> sinks, unsigned burst,
                             FloodGuard::Clock::duration window)
    : spdlog::logger(std::move(name), sinks.begin(), sinks.end()), guard_(burst, window) {
    // Started in the body, once guard_ exists, because the thread reads it at once.
    summariser_ = std::thread([this] { summarise_bursts_that_are_over(); });
}

GuardedLogger::~GuardedLogger() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    wake_.notify_one();
    summariser_.join();
    summarise_open_bursts();
}

void GuardedLogger::summarise_open_bursts() {
    std::lock_guard<std::mutex> lock(mu_);
    // time_point::max() makes every burst count as over, so every held count is written.
    for (const auto& held : guard_.take_over(FloodGuard::Clock::time_point::max())) write_summary(held);
}

bool GuardedLogger::admit(spdlog::level::level_enum level, const char* form) {
    std::uint64_t held_before = 0;
    std::lock_guard<std::mutex> lock(mu_);
    auto verdict = guard_.admit({level, form}, FloodGuard::Clock::now(), held_before);
    if (held_before > 0) write_summary({{level, form}, held_before});
    // Only the first held record of a burst wakes the thread, which then waits for that burst's
    // end.
    if (verdict == FloodGuard::Verdict::hold_first) wake_.notify_one();
    return verdict == FloodGuard::Verdict::write;
}

void GuardedLogger::write_summary(const FloodGuard::Held& held) {
    log(static_cast<spdlog::level::level_enum>(held.form.level), flood_summary(held.form.text, held.count));
}

void GuardedLogger::summarise_bursts_that_are_over() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        if (auto end = guard_.next_end())
            wake_.wait_until(lock, *end);
        else
            wake_.wait(lock);
        for (const auto& held : guard_.take_over(FloodGuard::Clock::now())) write_summary(held);
    }
}

}  // namespace kel

namespace kel::log::detail {

// Any other logger writes every record.
bool admit(spdlog::logger& logger, spdlog::level::level_enum level, const char* form) {
    auto* guarded = dynamic_cast<GuardedLogger*>(&logger);
    return !guarded || guarded->admit(level, form);
}

}  // namespace kel::log::detail
