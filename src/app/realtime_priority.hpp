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

// How far below the loop the web service's threads run (a nice value added to the process's).
inline constexpr int web_nice_increment = 10;

// Moves the calling thread below the router loop: a real-time policy the process was started with
// (the service unit asks for one) is left for normal scheduling, and its nice value is raised by
// `increment`. Threads it starts afterwards inherit both, so a burst of web requests or a
// stalled client competes with the loop's 1 ms wake-ups as little as the system allows. Lowering
// needs no privilege; a failure leaves the thread as it was and returns false.
bool lower_this_thread_priority(int increment);

}  // namespace router
