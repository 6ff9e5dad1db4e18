#include "platform/Outbox.h"

#include <utility>

#include "platform/SharedBytes.h"

void Outbox::Append(std::unique_ptr<char[]> block, std::size_t size) {
    if (size == 0) return;
    segments_.push_back({std::move(block), nullptr, 0, size});
    waiting_ += size;
}

void Outbox::Append(std::shared_ptr<const SharedBytes> bytes, std::size_t offset, std::size_t size) {
    if (size == 0) return;
    waiting_ += size;
    // A stream's next bytes continue its last span: one send takes them all.
    if (!segments_.empty()) {
        Segment& last = segments_.back();
        if (last.shared == bytes && last.from + last.size == offset) {
            last.size += size;
            return;
        }
    }
    segments_.push_back({nullptr, std::move(bytes), offset, size});
}

bool Outbox::Serve() {
    while (!segments_.empty()) {
        const Segment& first = segments_.front();
        const std::size_t left = first.size - firstSent_;
        const std::size_t sent = first.shared ? first.shared->SendFrom(socket_, first.from + firstSent_, left)
                                              : ::SendNow(socket_, first.block.get() + firstSent_, left);
        given_ += sent;
        waiting_ -= sent;
        firstSent_ += sent;
        if (sent < left) return false;
        segments_.pop_front();
        firstSent_ = 0;
    }
    return true;
}

std::size_t Outbox::SendNow(const char* data, std::size_t size) {
    const std::size_t sent = waiting_ == 0 ? ::SendNow(socket_, data, size) : 0;
    given_ += sent;
    return sent;
}

std::string Outbox::Close() {
    std::string rest;
    for (const Segment& segment : segments_) {
        const std::string_view bytes = segment.shared ? segment.shared->View(segment.from, segment.size)
                                                      : std::string_view(segment.block.get(), segment.size);
        rest.append(bytes.substr(&segment == &segments_.front() ? firstSent_ : 0));
    }
    segments_.clear();
    firstSent_ = 0;
    waiting_ = 0;
    return rest;
}
