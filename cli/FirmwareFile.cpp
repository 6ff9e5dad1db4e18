/*
 * Loads a whole file into memory after checking twice what kind of thing the path names, first by
 * the path before opening and then by the open descriptor. Each refusal becomes a UsageError that
 * starts with the path, its reason taken from errno or from the file's mode.
 */
#include "cli/FirmwareFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "cli/CommandSupport.h"

namespace {

// ENOTDIR arises when a part of the path is itself a file, as in "fw.hex/a", which to the user is
// a missing file too.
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
    // The text follows "path: ", so its capital goes. The cast is needed because tolower() is
    // undefined for negative char values.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// Empty when a file of this kind can be sent.
std::string KindProblem(mode_t mode) {
    if (S_ISREG(mode) || S_ISFIFO(mode)) return {};
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a file";
    return "is not a file";
}

// Closes the file on every way out, the throws included. Copying is forbidden because two owners
// would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string ReadFirmwareFile(const std::string& path) {
    const auto refuse = [&path](const std::string& why) { return UsageError(path + ": " + why); };
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw refuse(Why(errno));
    if (std::string problem = KindProblem(status.st_mode); !problem.empty()) throw refuse(problem);

    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) throw refuse(Why(errno));
    // The name may have been given to something else between the two looks.
    if (::fstat(file.Get(), &status) != 0) throw refuse(Why(errno));
    if (std::string problem = KindProblem(status.st_mode); !problem.empty()) throw refuse(problem);

    std::string bytes;
    // The size only saves reallocations. The loop reads until read() returns 0, so a pipe, which
    // has no size, is read whole as well.
    if (S_ISREG(status.st_mode) && status.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(status.st_size));
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(file.Get(), chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0) {
            // A signal came before any byte was read; nothing is lost by trying again.
            if (errno == EINTR) continue;
            throw refuse("cannot be read: " + Why(errno));
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
}
