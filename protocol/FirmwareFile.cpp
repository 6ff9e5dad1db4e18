#include "protocol/FirmwareFile.h"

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

// Empty when a file of this kind can be sent.
std::string KindProblem(mode_t mode, FirmwarePipes pipes) {
    if (S_ISREG(mode)) return {};
    if (S_ISFIFO(mode)) return pipes == FirmwarePipes::Allowed ? std::string() : "is a pipe, not a file";
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a file";
    return "is not a file";
}

// Reads at most `size` bytes into `into`: the count read, 0 at the end, or throws.
std::size_t ReadSome(const std::string& path, int fd, char* into, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, into, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw FirmwareFileRefused(path, "cannot be read: " + Why(errno));
    }
}

}  // namespace

FirmwareReader::FirmwareReader(const std::string& path, FirmwarePipes pipes) : path_(path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw FirmwareFileRefused(path, Why(errno));
    if (std::string problem = KindProblem(status.st_mode, pipes); !problem.empty())
        throw FirmwareFileRefused(path, problem);

    // Where pipes are refused, a name turned into one meanwhile must not hold us at the open until some
    // writer comes; a regular file's reads are not changed by O_NONBLOCK.
    const int wait = pipes == FirmwarePipes::Refused ? O_NONBLOCK : 0;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | wait);
    if (fd_ < 0) throw FirmwareFileRefused(path, Why(errno));
    // The name may have been given to something else between the two looks.
    std::string problem;
    if (::fstat(fd_, &status) != 0)
        problem = Why(errno);
    else
        problem = KindProblem(status.st_mode, pipes);
    if (!problem.empty()) {
        ::close(fd_);
        throw FirmwareFileRefused(path, problem);
    }
    if (S_ISREG(status.st_mode) && status.st_size > 0) size_ = static_cast<std::uint64_t>(status.st_size);
}

FirmwareReader::~FirmwareReader() {
    ::close(fd_);
}

std::size_t FirmwareReader::Read(char* into, std::size_t size) {
    return ReadSome(path_, fd_, into, size);
}

std::string ReadFirmwareFile(const std::string& path, FirmwarePipes pipes) {
    FirmwareReader file(path, pipes);
    // A file's bytes go straight into one buffer of its size, which the lines are later made in: a large
    // file is never copied whole on its way in.
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(file.SizeWhenOpened()));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const std::size_t got = file.Read(bytes.data() + filled, bytes.size() - filled);
        if (got == 0) break;
        filled += got;
    }
    bytes.resize(filled);
    // A pipe, or a file that grows meanwhile, is read to its end.
    char more[64 * 1024];
    while (const std::size_t got = file.Read(more, sizeof more)) bytes.append(more, got);
    return bytes;
}
