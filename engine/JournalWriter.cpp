#include "engine/JournalWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

JournalWriter::~JournalWriter() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::string JournalWriter::Open(const std::string& path, std::size_t keep) {
    path_ = path;
    descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (descriptor_ < 0) return "cannot write the journal " + path + ": " + std::strerror(errno);
    const off_t size = ::lseek(descriptor_, 0, SEEK_END);
    if (size > static_cast<off_t>(keep) && ::ftruncate(descriptor_, static_cast<off_t>(keep)) != 0)
        return "cannot cut the torn line off the journal " + path + ": " + std::strerror(errno);
    return {};
}

std::string JournalWriter::Append(const JournalLine& line) {
    QByteArray bytes = line.Bytes();
    bytes.append('\n');
    // One write per line: a crash leaves a line whole, or a torn last line that a reader leaves out.
    const ssize_t written = ::write(descriptor_, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (written != static_cast<ssize_t>(bytes.size()))
        return "cannot write the journal " + path_ + ": " +
               (written < 0 ? std::strerror(errno) : std::string("the disk took part of a line"));
    if (::fsync(descriptor_) != 0)
        return "cannot flush the journal " + path_ + " to the disk: " + std::strerror(errno);
    return {};
}
