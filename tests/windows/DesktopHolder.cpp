// Holds Wine's desktop for the Windows suite: started before the first test and left running until its
// standard input closes.
//
// Under Wine, the first program of a prefix that makes a window (Qt's event dispatcher makes one in every
// program) starts the desktop process, which ends a moment after the last window of the prefix has gone.
// Thirty tests that start together each try to start it anew; some of them then waited for it without end,
// or were told no window could be made. With this program's window the desktop is there before them and
// stays.

#include <windows.h>

#include <cstdio>

int main() {
    HWND window = ::CreateWindowExW(0, L"Message", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!window) {
        std::fprintf(stderr, "desktop_holder: no window (error %lu)\n", ::GetLastError());
        return 1;
    }
    std::puts("holding");
    std::fflush(stdout);
    char input = 0;
    DWORD read = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &input, 1, &read, nullptr) && read > 0) {
    }
    ::DestroyWindow(window);
    return 0;
}
