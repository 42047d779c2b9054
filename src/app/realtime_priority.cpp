/*
 * Adjusts scheduling at two levels. set_realtime_priority raises the whole process on Windows and
 * does nothing elsewhere. lower_this_thread_priority moves a helper thread from a real-time policy
 * to normal scheduling.
 */
#include "app/realtime_priority.hpp"

#ifdef _WIN32
#include <windows.h>

#include <system_error>
#else
#include <pthread.h>
#include <sched.h>
#endif

namespace router {

void set_realtime_priority() {
#ifdef _WIN32
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, TRUE, GetCurrentProcessId());
    if (!process) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "OpenProcess");
    BOOL ok = SetPriorityClass(process, REALTIME_PRIORITY_CLASS);
    // The error code is read before CloseHandle, which could overwrite it.
    DWORD err = GetLastError();
    CloseHandle(process);
    if (!ok) throw std::system_error(static_cast<int>(err), std::system_category(), "SetPriorityClass");
#endif
}

bool lower_this_thread_priority() {
#ifdef _WIN32
    return true;  // the whole process runs in the real-time class there, threads alike
#else
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return false;
    // Only FIFO and round-robin count as real-time; any other policy is left untouched and
    // reported as success.
    if (policy != SCHED_FIFO && policy != SCHED_RR) return true;
    param.sched_priority = 0;
    return pthread_setschedparam(pthread_self(), SCHED_OTHER, &param) == 0;
#endif
}

}  // namespace router
