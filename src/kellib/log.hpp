#pragma once
// The logging front every part of the program logs through: spdlog's calls, with the format text
// handed to the default logger's flood guard before anything is formatted. A record held back
// costs a lock and a table lookup; a level that no output takes costs one comparison, as before.
#include <spdlog/spdlog.h>

#include <string_view>

namespace kel::log {

namespace detail {
// Whether the record passes the flood guard of `logger` (always, for a logger without one).
bool admit(spdlog::logger& logger, spdlog::level::level_enum level, const char* form);
}  // namespace detail

template <typename... Args>
void record(spdlog::level::level_enum level, spdlog::format_string_t<Args...> fmt, Args&&... args) {
    spdlog::logger* logger = spdlog::default_logger_raw();
    if (!logger->should_log(level) ||
        !detail::admit(*logger, level, static_cast<spdlog::string_view_t>(fmt).data()))
        return;
    logger->log(level, fmt, std::forward<Args>(args)...);
}

// A record whose text is already made, held back under `form`: the literal text it was made from,
// which names the record's form for the guard as a format text does.
inline void record_text(spdlog::level::level_enum level, const char* form, std::string_view text) {
    spdlog::logger* logger = spdlog::default_logger_raw();
    if (!logger->should_log(level) || !detail::admit(*logger, level, form)) return;
    logger->log(level, "{}", text);
}

template <typename... Args>
void debug(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    record(spdlog::level::debug, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void info(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    record(spdlog::level::info, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    record(spdlog::level::warn, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void error(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    record(spdlog::level::err, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void critical(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    record(spdlog::level::critical, fmt, std::forward<Args>(args)...);
}

}  // namespace kel::log
