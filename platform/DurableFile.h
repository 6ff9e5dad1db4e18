#pragma once
// A file that is appended to in whole records, each on the disk once Sync() returns: what a later run
// relies on survives whatever ends this one. Problems are the system's reasons, as short texts.

#include <cstddef>
#include <cstdint>
#include <string>

class DurableFile {
public:
    DurableFile() = default;
    ~DurableFile();
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    // Opens `path` for appending, creating it (readable by all, writable by its owner). Empty on success.
    std::string Open(const std::string& path);
    // Cuts the file to its first `size` bytes when it is longer. Empty on success.
    std::string CutTo(std::uint64_t size);
    // Appends the bytes at the end in one write: the count the system took (fewer when the disk is full),
    // -1 when it took none, with the reason in `problem`.
    std::int64_t Append(const char* data, std::size_t size, std::string& problem);
    // Returns once everything appended is on the disk. Empty on success.
    std::string Sync();

private:
    std::intptr_t handle_ = -1;
};
