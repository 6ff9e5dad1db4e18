#include "platform/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

std::string Why(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return "no such file";
        case EACCES:
            return "permission denied";
        case EISDIR:
            return "is a directory";
        default:
            break;
    }
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

FileLook Looked(const struct stat& status) {
    const mode_t mode = status.st_mode;
    FileLook look;
    if (S_ISREG(mode)) {
        look.kind = FileKind::Regular;
        look.size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    } else if (S_ISFIFO(mode)) {
        look.kind = FileKind::Pipe;
    } else if (S_ISDIR(mode)) {
        look.kind = FileKind::Directory;
    } else if (S_ISCHR(mode) || S_ISBLK(mode)) {
        look.kind = FileKind::Device;
    }
    return look;
}

}  // namespace

FileLook LookAt(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {FileKind::Other, 0, Why(errno)};
    return Looked(status);
}

ReadableFile::ReadableFile(const std::string& path, bool waitForWriter) {
    // A regular file's reads are not changed by O_NONBLOCK.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (waitForWriter ? 0 : O_NONBLOCK));
    if (fd < 0) {
        problem_ = Why(errno);
        return;
    }
    handle_ = fd;
}

ReadableFile::~ReadableFile() {
    if (handle_ != kClosed) ::close(static_cast<int>(handle_));
}

FileLook ReadableFile::Look() const {
    struct stat status {};
    if (::fstat(static_cast<int>(handle_), &status) != 0) return {FileKind::Other, 0, Why(errno)};
    return Looked(status);
}

std::int64_t ReadableFile::Read(char* into, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), into, size);
        if (got >= 0) return got;
        if (errno != EINTR) {
            problem_ = Why(errno);
            return -1;
        }
    }
}
