#pragma once
// A TCP connection's own socket, for a client that watches it with notifiers of its own rather than
// through QTcpSocket: one handle per connection, which the client closes when and how it decides, so that
// what the peer acknowledged stays readable until then and a reset can be chosen at the very close.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/SocketControl.h"

// Why a connection failed or ended, in the system's own words, with a code that is never 0.
struct SocketFailure {
    int code = 0;  // 0: none
    std::string text;
};

// A socket that has begun connecting to `address`:`port` (host order) without waiting; writable once the
// attempt is over, when ConnectOutcome tells how it went. Small writes are not held back (no Nagle delay);
// `sendBuffer` > 0 sets the kernel's send buffer in bytes. kNoSocket when the attempt failed at once (no
// socket could be had, or the peer refused at once, as on loopback), with why.
SocketHandle StartConnecting(std::uint32_t address, std::uint16_t port, int sendBuffer,
                             SocketFailure& failure);

// How the attempt stands: connected (code 0 and true), still under way (code 0 and false), or failed.
struct ConnectState {
    SocketFailure failure;
    bool connected = false;
};
ConnectState ConnectOutcome(SocketHandle socket);

// What one look at the bytes arrived found.
struct Arrival {
    std::size_t count = 0;  // bytes taken into the buffer
    enum class End { None, Orderly, Reset, Failed } end = End::None;
    SocketFailure failure;  // for Failed
};
// Takes what has arrived, up to `size` bytes, without waiting. A peer's reset is an end, not a failure.
Arrival ReceiveNow(SocketHandle socket, char* buffer, std::size_t size);
