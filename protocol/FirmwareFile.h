#pragma once
// Reading the firmware file to send, the same way for the window and for varnel. Only a file's bytes can
// be sent: a device (/dev/zero never ends), a folder or a socket is refused before it is even opened, as
// opening some devices already does something. A pipe (a file a program writes as it goes, bash's <(...))
// is read to its end where the caller allows one; the window does not, since a pipe that nobody writes
// would hold its one thread for ever.

#include <stdexcept>
#include <string>
#include <utility>

enum class FirmwarePipes { Refused, Allowed };

// Why the file cannot be sent: what() is "<path>: <reason>", Reason() alone is "no such file", say.
class FirmwareFileRefused : public std::runtime_error {
public:
    FirmwareFileRefused(const std::string& path, std::string reason)
        : std::runtime_error(path + ": " + reason), reason_(std::move(reason)) {}
    const std::string& Reason() const { return reason_; }

private:
    std::string reason_;
};

// The file's bytes, read whole. Throws FirmwareFileRefused when it cannot be had.
std::string ReadFirmwareFile(const std::string& path, FirmwarePipes pipes);
