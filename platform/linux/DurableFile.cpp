#include "platform/DurableFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int Descriptor(std::intptr_t handle) {
    return static_cast<int>(handle);
}

}  // namespace

DurableFile::~DurableFile() {
    if (handle_ >= 0) ::close(Descriptor(handle_));
}

std::string DurableFile::Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    handle_ = fd;
    return {};
}

std::string DurableFile::CutTo(std::uint64_t size) {
    const off_t now = ::lseek(Descriptor(handle_), 0, SEEK_END);
    if (now > static_cast<off_t>(size) && ::ftruncate(Descriptor(handle_), static_cast<off_t>(size)) != 0)
        return std::strerror(errno);
    return {};
}

std::int64_t DurableFile::Append(const char* data, std::size_t size, std::string& problem) {
    const ssize_t written = ::write(Descriptor(handle_), data, size);
    if (written < 0) problem = std::strerror(errno);
    return written;
}

std::string DurableFile::Sync() {
    if (::fsync(Descriptor(handle_)) != 0) return std::strerror(errno);
    return {};
}
