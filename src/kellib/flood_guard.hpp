#pragma once
// The rule that keeps a log from flooding: records of one form (the same level and format text)
// beyond a small burst within a window are held back and counted, and once the window is over one
// record tells how many were held back. Pure: the caller gives the time, so tests move it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kel {

class FloodGuard {
public:
    using Clock = std::chrono::steady_clock;

    // A form: a level and the address of the format text, which the call sites give as literals.
    struct Form {
        int level;
        const char* text;
        bool operator==(const Form&) const = default;
    };

    // A burst that is over with records held back: the summary record to write.
    struct Held {
        Form form;
        std::uint64_t count;
    };

    enum class Verdict {
        write,       // the record is written
        hold_first,  // held back, the first of its burst: a summary will be due when the burst is over
        hold,        // held back and counted
    };

    explicit FloodGuard(unsigned burst = 10, Clock::duration window = std::chrono::seconds(1));

    // Decides about a record of `form` at `now`. When the form's previous burst is over and held
    // records back, `held_before` gets their count (0 otherwise): its summary comes first.
    Verdict admit(Form form, Clock::time_point now, std::uint64_t& held_before);

    // Ends every burst that is over at `now` and gives those that held records back.
    std::vector<Held> take_over(Clock::time_point now);

    // When the earliest burst that holds records back is over; nothing when none does.
    std::optional<Clock::time_point> next_end() const;

private:
    struct FormHash {
        std::size_t operator()(const Form& f) const noexcept {
            return std::hash<const void*>()(f.text) ^ static_cast<std::size_t>(f.level);
        }
    };
    struct Burst {
        Clock::time_point start;
        unsigned written = 0;
        std::uint64_t held = 0;
    };

    unsigned burst_;
    Clock::duration window_;
    std::unordered_map<Form, Burst, FormHash> bursts_;
};

// The summary record of a burst: the form's first words (its text up to the first placeholder or
// line end) and "... suppressed N similar records".
std::string flood_summary(std::string_view form_text, std::uint64_t count);

}  // namespace kel
