#include "platform/StandardStreams.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

namespace {

HANDLE HandleOf(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
}

UINT formerOutputPage = 0;

void RestoreOutputPage() {
    if (formerOutputPage != 0) ::SetConsoleOutputCP(formerOutputPage);
}

}  // namespace

void KeepLineEnds() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

void PrepareStandardStreams() {
    KeepLineEnds();
    // The program's texts are UTF-8 (a path in any language, a unit's name as sent): the console shows them
    // so, and gets its former code page back when the program ends.
    formerOutputPage = ::GetConsoleOutputCP();
    if (formerOutputPage != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) std::atexit(RestoreOutputPage);
    // Progress is drawn with the terminal's control sequences, which a console takes once asked to.
    DWORD mode = 0;
    const HANDLE err = HandleOf(stderr);
    if (::GetConsoleMode(err, &mode)) ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    // A write whose reader has gone fails with an error here; no signal ends the process.
}

bool IsTerminal(std::FILE* stream) {
    // A console (NUL is a character device too, but no console); one written to only where it draws the
    // control sequences that progress is drawn with.
    DWORD mode = 0;
    if (!::GetConsoleMode(HandleOf(stream), &mode)) return false;
    const bool output = stream == stdout || stream == stderr;
    return !output || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::optional<int> TerminalRows(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(HandleOf(stream), &info)) return std::nullopt;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (rows <= 0) return std::nullopt;
    return rows;
}
