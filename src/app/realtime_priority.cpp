#include "app/realtime_priority.hpp"

#ifdef _WIN32
#include <windows.h>

#include <system_error>
#else
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#endif

namespace router {

void set_realtime_priority() {
#ifdef _WIN32
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, TRUE, GetCurrentProcessId());
    if (!process) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "OpenProcess");
    BOOL ok = SetPriorityClass(process, REALTIME_PRIORITY_CLASS);
    DWORD err = GetLastError();
    CloseHandle(process);
    if (!ok) throw std::system_error(static_cast<int>(err), std::system_category(), "SetPriorityClass");
#endif
}

bool lower_this_thread_priority(int increment) {
#ifdef _WIN32
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != 0;
#else
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return false;
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        param.sched_priority = 0;
        if (pthread_setschedparam(pthread_self(), SCHED_OTHER, &param) != 0) return false;
    }
    // On Linux the nice value belongs to the thread (its id), not to the whole process.
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, self);
    if (now == -1 && errno != 0) return false;
    return ::setpriority(PRIO_PROCESS, self, std::min(now + increment, 19)) == 0;
#endif
}

}  // namespace router
