#include "platform/StandardStreams.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>

void PrepareStandardStreams() {
    std::signal(SIGPIPE, SIG_IGN);
}

void KeepLineEnds() {}

bool IsTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

std::optional<int> TerminalRows(std::FILE* stream) {
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_row == 0) return std::nullopt;
    return size.ws_row;
}
