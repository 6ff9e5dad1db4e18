#pragma once
// The connection a session talks through. The real one is a TCP connection to the unit's port
// (TcpTransport); tests hand a session a scripted unit instead, so that its stages run with no socket and
// no waiting on real time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/SharedBytes.h"

class Transport {
public:
    virtual ~Transport() = default;

    // Starts an attempt to connect to the unit at `address`. OnConnect, or OnEnded for a failed attempt,
    // follows later, as an event of its own.
    virtual void Open(const std::string& address) = 0;
    // Ends the connection in order: what was handed on still reaches the unit. Raises nothing.
    virtual void Close() = 0;
    // Ends it at once: what the unit has not taken is dropped and it sees a reset. Raises nothing.
    virtual void Abort() = 0;
    // Offers `first` then `second` as one send: the bytes taken (possibly fewer), -1 when the connection
    // can take nothing now, 0 when not connected. A failing send raises OnEnded, later.
    virtual int Send(std::string_view first, std::string_view second) = 0;
    // The same for `size` bytes of `bytes` from `offset` on: bytes that many connections send alike, which
    // a connection may hand on from where they lie, without a copy of its own.
    virtual int SendShared(const std::shared_ptr<const SharedBytes>& bytes, std::size_t offset,
                           std::size_t size) {
        return Send(bytes->View(offset, size), {});
    }
    // Hands what Send gathered on to the connection now rather than at the next turn of the event loop,
    // so that a run feeding many connections in one turn keeps no gathered block for any of them.
    virtual void Flush() {}
    // On: from now on any last close of the connection resets it, a process that dies included, so that a
    // unit mid-stream never takes a cut-off file for a short one. Off: the orderly close again.
    virtual void AbortOnClose(bool /*on*/) {}
    // Every byte that has arrived and was not yet received.
    virtual std::string Receive() = 0;
    // The delivery accounting: bytes taken by Send on this connection, and of those the bytes the unit's
    // side has acknowledged (read afresh on each call). Both stay readable after the connection ended.
    virtual std::uint64_t BytesSent() const = 0;
    virtual std::uint64_t BytesAcknowledged() = 0;
    // Where the system tells the acknowledged bytes only as a bound, BytesAcknowledged() is the least the
    // unit has taken and this the most; where it counts them exactly, the two are the same.
    virtual std::uint64_t BytesAcknowledgedAtMost() { return BytesAcknowledged(); }
    // Whether the unit ended the connection with a reset, once OnEnded said it ended on its own.
    virtual bool EndedByReset() const { return false; }

    std::function<void()> OnConnect;
    std::function<void()> OnRead;
    // The attempt failed, or the connection ended on its own (the unit closed it, or it failed). `why` is
    // the connection's own words for a failure, or empty.
    std::function<void(const std::string& why)> OnEnded;
};
