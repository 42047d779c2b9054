/*
 * Tracks one burst per form: admit counts records as written up to the burst limit and as held
 * after it, restarting a form's burst once a full window has passed since its start. take_over
 * sweeps out ended bursts with their held counts, and next_end tells a waiting caller when the
 * next count falls due.
 */
#include "kellib/flood_guard.hpp"

#include <algorithm>

namespace kel {

FloodGuard::FloodGuard(unsigned burst, Clock::duration window) : burst_(burst), window_(window) {}

FloodGuard::Verdict FloodGuard::admit(Form form, Clock::time_point now, std::uint64_t& held_before) {
    held_before = 0;
    auto [it, fresh] = bursts_.try_emplace(form, Burst{now});
    Burst& b = it->second;
    // With burst 10 and window 1 s, 15 records from 0.0 s to 0.9 s write 10 and hold 5. A record
    // at 1.2 s gets held_before 5, starts a new burst and is written.
    if (!fresh && now - b.start >= window_) {
        held_before = b.held;
        b = Burst{now};
    }
    if (b.written < burst_) {
        ++b.written;
        return Verdict::write;
    }
    return ++b.held == 1 ? Verdict::hold_first : Verdict::hold;
}

std::vector<FloodGuard::Held> FloodGuard::take_over(Clock::time_point now) {
    std::vector<Held> over;
    // Bursts that are over are forgotten, so the table holds only the forms of the last window.
    for (auto it = bursts_.begin(); it != bursts_.end();) {
        if (now - it->second.start < window_) {
            ++it;
            continue;
        }
        if (it->second.held > 0) over.push_back({it->first, it->second.held});
        it = bursts_.erase(it);
    }
    return over;
}

std::optional<FloodGuard::Clock::time_point> FloodGuard::next_end() const {
    std::optional<Clock::time_point> end;
    for (const auto& [form, b] : bursts_)
        if (b.held > 0 && (!end || b.start + window_ < *end)) end = b.start + window_;
    return end;
}

std::string flood_summary(std::string_view form_text, std::uint64_t count) {
    std::string_view first_line = form_text.substr(0, form_text.find('\n'));
    // "read {} bytes" keeps "read"; without '{', find gives npos and the whole first line stays.
    std::string_view words = first_line.substr(0, first_line.find('{'));
    while (!words.empty() && words.back() == ' ') words.remove_suffix(1);
    if (words.empty()) words = first_line;  // a form that opens with its value: keep the whole line
    std::string text(words);
    text += " ... suppressed " + std::to_string(count) + " similar records";
    return text;
}

}  // namespace kel
