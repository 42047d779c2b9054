#pragma once

namespace router {
// The program's version text, printed by --version and in the start-up line.
inline constexpr const char* version = "10.0";
}  // namespace router
