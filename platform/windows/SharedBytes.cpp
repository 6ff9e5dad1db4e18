#include "platform/SharedBytes.h"

#include <algorithm>

// Kept in memory and copied into each connection's buffers as it is sent.
std::shared_ptr<const SharedBytes> SharedBytes::Make(std::string_view bytes) {
    std::shared_ptr<SharedBytes> shared(new SharedBytes);
    shared->copy_.assign(bytes);
    shared->data_ = shared->copy_.data();
    shared->size_ = shared->copy_.size();
    return shared;
}

SharedBytes::~SharedBytes() = default;

std::size_t SharedBytes::SendFrom(SocketHandle socket, std::size_t offset, std::size_t size) const {
    if (offset >= size_) return 0;
    return SendNow(socket, data_ + offset, std::min(size, size_ - offset));
}
