#include "app/realtime_priority.hpp"

#ifdef _WIN32
#include <windows.h>

#include <system_error>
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

}  // namespace router
