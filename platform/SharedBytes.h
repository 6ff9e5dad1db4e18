#pragma once
// Bytes that many connections send, kept once where the system can hand them to each connection without
// copying them: a firmware file's lines as they go on the wire, streamed to ten thousand units at once.
// Copied into every connection's kernel buffers, the same bytes would cost fresh memory for each unit,
// more than any other part of a fleet's stream; sent from one shared image they cost none.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/SocketControl.h"

class SharedBytes {
public:
    // A copy of `bytes`, made once.
    static std::shared_ptr<const SharedBytes> Make(std::string_view bytes);
    ~SharedBytes();
    SharedBytes(const SharedBytes&) = delete;
    SharedBytes& operator=(const SharedBytes&) = delete;

    std::size_t Size() const { return size_; }
    std::string_view View(std::size_t offset, std::size_t size) const {
        return std::string_view(data_, size_).substr(offset, size);
    }
    // Hands bytes from `offset` on, `size` at most, to the connection's kernel without waiting and
    // without a signal should the connection be gone: the count taken, 0 when none could be (full, or
    // failed: the connection's own reading reports a failure).
    std::size_t SendFrom(SocketHandle socket, std::size_t offset, std::size_t size) const;

private:
    SharedBytes() = default;

    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::intptr_t file_ = -1;  // where the system keeps them, when it can send from there
    std::string copy_;         // where they are kept otherwise
};
