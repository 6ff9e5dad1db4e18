#include "platform/OpenFileLimit.h"

#include <windows.h>

// Windows sets no limit on the sockets and files a process holds beyond what its memory allows.

std::optional<long> RaiseOpenFileLimit() {
    return std::nullopt;
}

long OpenFileCount() {
    DWORD handles = 0;
    return ::GetProcessHandleCount(::GetCurrentProcess(), &handles) ? static_cast<long>(handles) : 0;
}
