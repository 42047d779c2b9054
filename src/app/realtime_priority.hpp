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

// Puts the calling thread just below the router loop: under a real-time policy (the service unit
// starts the router with FIFO 20) it takes the same policy one step lower, so the loop preempts it
// while it still runs ahead of the machine's normal programs, as before. Threads it starts
// afterwards inherit that. Under normal scheduling it is left as it is: lowering a thread there
// (a nice value) lets any busy program hold it off while it holds a lock the loop is waiting for.
// Returns false when the system refused the change; the thread is then as it was.
bool lower_this_thread_priority();

}  // namespace router
