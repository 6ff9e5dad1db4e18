#include "platform/OpenFileLimit.h"

// Windows sets no limit on the sockets and files a process holds beyond what its memory allows.

std::optional<long> RaiseOpenFileLimit() {
    return std::nullopt;
}

long OpenFileCount() {
    return 0;
}
