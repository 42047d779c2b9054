#pragma once
// Where the service listens and what it serves from: port 7776 (moved by the environment
// variable ROUTER_WEB_PORT, so that tests can run side by side), the page in `templates` in the
// program's own folder and static files in `static` beside it.
#include <filesystem>

namespace web {

inline constexpr int default_port = 7776;

// ROUTER_WEB_PORT when it holds a port number (0 lets the system choose), else 7776.
int web_port();

// The folder of the running program, from /proc/self/exe (not the working directory).
std::filesystem::path program_folder();

}  // namespace web
