#pragma once

namespace router {

// Raises the running process to the real-time priority class on Windows, where the router shares
// the control computer with the installation's other programs; failures of the system calls are
// thrown. Other systems keep their priority: there it does nothing.
void set_realtime_priority();

// Whether this platform raises the priority at start-up.
constexpr bool raises_priority() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

}  // namespace router
