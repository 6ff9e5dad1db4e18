#include "platform/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

int Descriptor(std::intptr_t handle) {
    return static_cast<int>(handle);
}

std::string Why(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string KindOf(mode_t mode) {
    if (S_ISREG(mode)) return {};
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

std::string NotWritableKind(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return {};  // free, or the open says why
    return KindOf(status.st_mode);
}

OutputFile::~OutputFile() {
    Close();
}

std::string OutputFile::Open(const std::string& path, OutputMode mode) {
    Close();
    // Never through a link at the final name, never waiting for a pipe's reader, never taking a terminal.
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CREAT;
    if (mode == OutputMode::Append) flags |= O_APPEND;
    if (mode == OutputMode::Fresh) flags |= O_EXCL;
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        const int error = errno;
        // A link at the final name fails as a loop; a pipe without a reader as no such device.
        if (error == ELOOP || error == ENXIO || error == EISDIR) {
            if (const std::string kind = NotWritableKind(path); !kind.empty()) return NotRegularFile(kind);
        }
        return error == EEXIST && mode == OutputMode::Fresh ? kNameTaken : Why(error);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const std::string problem = Why(errno);
        ::close(fd);
        return problem;
    }
    if (const std::string kind = KindOf(status.st_mode); !kind.empty()) {
        ::close(fd);
        return NotRegularFile(kind);
    }
    // A regular file: from here on writes are plain ones.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (mode == OutputMode::Replace && ::ftruncate(fd, 0) != 0) {
        const std::string problem = Why(errno);
        ::close(fd);
        return problem;
    }
    handle_ = fd;
    return {};
}

std::string OutputFile::CutTo(std::uint64_t size) {
    const off_t now = ::lseek(Descriptor(handle_), 0, SEEK_END);
    if (now > static_cast<off_t>(size) && ::ftruncate(Descriptor(handle_), static_cast<off_t>(size)) != 0)
        return Why(errno);
    return {};
}

std::int64_t OutputFile::Append(const char* data, std::size_t size, std::string& problem) {
    for (;;) {
        const ssize_t written = ::write(Descriptor(handle_), data, size);
        if (written >= 0) return written;
        if (errno == EINTR) continue;
        problem = Why(errno);
        return -1;
    }
}

std::string OutputFile::Sync() {
    if (::fsync(Descriptor(handle_)) != 0) return Why(errno);
    return {};
}

std::string OutputFile::Close() {
    if (handle_ == kClosed) return {};
    const int fd = Descriptor(handle_);
    handle_ = kClosed;
    if (::close(fd) != 0 && errno != EINTR) return Why(errno);
    return {};
}

std::string MoveOver(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Why(errno);
    // The rename itself on the disk too, as far as the folder can be synced.
    const std::size_t slash = to.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : to.substr(0, slash + 1);
    if (const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return {};
}

void RemoveFile(const std::string& path) {
    ::unlink(path.c_str());
}
