/*
 * Picks the listening port from the environment and the running program's folder, each with a
 * fallback.
 */
#include "web/service_settings.hpp"

#include <cstdlib>

#include "kellib/text_number.hpp"

namespace web {

int web_port() {
    if (const char* env = std::getenv("ROUTER_WEB_PORT")) {
        auto p = kel::parse_int(env);
        // Text that does not parse, or a number outside 0..65535 such as "70000", falls through to
        // the default.
        if (p && *p >= 0 && *p <= 65535) return static_cast<int>(*p);
    }
    return default_port;
}

std::filesystem::path program_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
}

}  // namespace web
