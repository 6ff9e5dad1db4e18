#pragma once
// Reading the firmware file to send, the same way for the window and for varnel. Only a file's bytes can
// be sent: a device (/dev/zero never ends), a folder or a socket is refused before it is even opened, as
// opening some devices already does something. A pipe (a file a program writes as it goes, bash's <(...))
// is read to its end where the caller allows one; the window does not, since a pipe that nobody writes
// would hold its one thread for ever.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

enum class FirmwarePipes { Refused, Allowed };

class ReadableFile;

// Why the file cannot be sent: what() is "<path>: <reason>", Reason() alone is "no such file", say.
class FirmwareFileRefused : public std::runtime_error {
public:
    FirmwareFileRefused(const std::string& path, std::string reason)
        : std::runtime_error(path + ": " + reason), reason_(std::move(reason)) {}
    const std::string& Reason() const { return reason_; }

private:
    std::string reason_;
};

// The file opened, to be read piece by piece: a large file need not be read in one go. Opening throws
// FirmwareFileRefused when the file cannot be had, and so does a read that fails.
class FirmwareReader {
public:
    FirmwareReader(const std::string& path, FirmwarePipes pipes);
    ~FirmwareReader();
    FirmwareReader(const FirmwareReader&) = delete;
    FirmwareReader& operator=(const FirmwareReader&) = delete;

    // The file's size when it was opened; 0 for a pipe. A file may still grow or shrink as it is read.
    std::uint64_t SizeWhenOpened() const { return size_; }
    // Reads at most `size` bytes into `into`: the count read, 0 at the end.
    std::size_t Read(char* into, std::size_t size);

private:
    std::string path_;
    std::unique_ptr<ReadableFile> file_;
    std::uint64_t size_ = 0;
};

// The file's bytes, read whole. Throws FirmwareFileRefused when it cannot be had.
std::string ReadFirmwareFile(const std::string& path, FirmwarePipes pipes);
