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

// Puts the calling thread below the router loop: a real-time policy (the service unit starts the
// router with FIFO 20) is left for normal scheduling, so the loop preempts the thread at once and a
// flood of web work can never take the processor from the plant's other programs or use up the
// real-time share the kernel allows. Threads it starts afterwards inherit that. Under normal
// scheduling the thread is left as it is. The loop never waits for such a thread (it offers its
// snapshots and takes commands without waiting), so a descheduled web thread cannot hold it up.
// Returns false when the system refused the change; the thread is then as it was.
bool lower_this_thread_priority();

}  // namespace router
