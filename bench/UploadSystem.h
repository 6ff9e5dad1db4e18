#pragma once
// What bench_upload needs of the system, with a form for each (linux/, windows/): its own memory, a plain
// blocking TCP reader's socket calls, `nc` to compare with, and the ways a window is ended from outside.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace bench {

// This process's memory, in KiB: resident now, and at its peak (Linux: VmRSS, VmHWM; Windows: the working
// set and its peak).
long ResidentKib();
long PeakResidentKib();
// Starts the peak anew from the present; false where the system keeps it from the process's start.
bool ResetPeakResident();

// Blocking sockets for a reader on a thread of its own; a failure to listen ends the program.
using Socket = std::intptr_t;
Socket Listen(std::uint32_t address, std::uint16_t port);
Socket Accept(Socket listener);
// What arrived, at most `size` bytes; 0 or less at the connection's end.
long Receive(Socket socket, char* buffer, std::size_t size);
void Send(Socket socket, std::string_view bytes);
void Close(Socket socket);

// Has Linux's `nc -N` send `file` to `address`:`port`. False, with why on standard error, when it cannot
// run. Where the system can wait for it (Linux) it returns once nc has ended; under Wine, which cannot
// wait for a Linux program, once nc has started: the reader's end of the file is its end.
bool SendWithNc(const QString& address, std::uint16_t port, const QString& file);

// How a window can be ended mid-upload here besides its own File > Exit and close button: "sigterm" on
// Linux, none on Windows (a window has no console to be closed with).
std::vector<const char*> OutsideEndings();
void EndFromOutside(const char* how, std::int64_t process);

}  // namespace bench
