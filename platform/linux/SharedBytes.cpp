#include "platform/SharedBytes.h"

#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

std::shared_ptr<const SharedBytes> SharedBytes::Make(std::string_view bytes) {
    std::shared_ptr<SharedBytes> shared(new SharedBytes);
    shared->size_ = bytes.size();
    // A file in memory, sent from its own pages (sendfile): every connection's segments refer to them.
    const int file = ::memfd_create("varnel-stream", MFD_CLOEXEC);
    bool written = file >= 0;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t count = ::write(file, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) continue;
        written = count > 0;
        done += written ? static_cast<std::size_t>(count) : 0;
    }
    void* mapped = written && !bytes.empty() ? ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, file, 0)
                                             : MAP_FAILED;
    if (mapped != MAP_FAILED) {
        shared->file_ = file;
        shared->data_ = static_cast<const char*>(mapped);
        return shared;
    }
    if (file >= 0) ::close(file);
    // No such file here (or nothing to send): plain memory, copied at each send.
    shared->copy_.assign(bytes);
    shared->data_ = shared->copy_.data();
    return shared;
}

SharedBytes::~SharedBytes() {
    if (file_ < 0) return;
    ::munmap(const_cast<char*>(data_), size_);
    ::close(static_cast<int>(file_));
}

std::size_t SharedBytes::SendFrom(SocketHandle socket, std::size_t offset, std::size_t size) const {
    if (offset >= size_) return 0;
    size = std::min(size, size_ - offset);
    if (file_ >= 0) {
        off_t from = static_cast<off_t>(offset);
        // The connection's socket does not wait: a full kernel answers EAGAIN.
        const ssize_t sent = ::sendfile(static_cast<int>(socket), static_cast<int>(file_), &from, size);
        if (sent >= 0 || errno != EINVAL) return sent > 0 ? static_cast<std::size_t>(sent) : 0;
    }
    return SendNow(socket, data_ + offset, size);
}
