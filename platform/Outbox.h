#pragma once
// What a connection has handed over and the kernel has not taken yet, in order, with the count the kernel
// took: bytes copied into blocks of the connection's own (commands, the window's stream), and spans of
// shared bytes that the kernel sends from where they lie (a fleet's firmware image).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform/SocketControl.h"

class SharedBytes;

class Outbox {
public:
    explicit Outbox(SocketHandle socket) : socket_(socket) {}

    // Bytes to follow those before them; the outbox owns the block from now on.
    void Append(std::unique_ptr<char[]> block, std::size_t size);
    // `size` bytes of shared ones from `offset` on, to follow those before them.
    void Append(std::shared_ptr<const SharedBytes> bytes, std::size_t offset, std::size_t size);
    // Hands what waits to the kernel, as much as it takes, in order; false when some is left waiting
    // (the kernel is full, or the connection failed and its reading will say so).
    bool Serve();

    // Hands bytes to the kernel at once, bypassing the outbox, which must have none waiting: the count
    // it took.
    std::size_t SendNow(const char* data, std::size_t size);

    std::size_t Waiting() const { return waiting_; }
    // Bytes the kernel took, from the first.
    std::uint64_t Given() const { return given_; }

    // What still waits, as one text, and nothing more goes to the kernel from here.
    std::string Close();

private:
    // Bytes of a block of their own, or of shared ones.
    struct Segment {
        std::unique_ptr<char[]> block;
        std::shared_ptr<const SharedBytes> shared;
        std::size_t from = 0;  // in the shared bytes
        std::size_t size = 0;
    };

    SocketHandle socket_;
    std::deque<Segment> segments_;
    std::size_t firstSent_ = 0;  // of the first segment
    std::size_t waiting_ = 0;
    std::uint64_t given_ = 0;
};
