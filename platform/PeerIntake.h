#pragma once
// What the peer's TCP has acknowledged of the bytes the kernel took for a connection: what the unit's side
// has taken, as opposed to what still waits in the kernel's queue or on the network.
//
// Where the system counts the acknowledged bytes (Linux, Windows 10 1703 and later), the figure is exact.
// Where it does not (older Windows), it is a bound from below: everything the kernel took but what its
// send buffer can hold, which the connection then keeps small (SendBufferNeeded). Under Wine, which takes
// every send whole and keeps what the connection cannot take, nothing the sender sees bounds it, and the
// figure stays 0: only the unit's answer says what it had. The figure never says the unit took more than
// it did.

#include <cstdint>
#include <optional>

#include "platform/SocketControl.h"

class PeerIntake {
public:
    // Counts on `socket`, a connected socket whose handle stays open while this is asked.
    explicit PeerIntake(SocketHandle socket) : socket_(socket) {}

    // Of the `given` bytes the kernel took on this connection since it opened, how many the peer has
    // acknowledged at least. Nothing when the system cannot say now (the connection is gone, say).
    std::optional<std::uint64_t> Acknowledged(std::uint64_t given) const;

    // Whether the figure is the acknowledged count itself rather than a bound.
    static bool Exact();
    // The kernel send buffer, in bytes, that a connection must have for the bound to be close; 0 when
    // the figure is exact and any buffer will do.
    static int SendBufferNeeded();
    // How the figure is had, for a program's verbose output.
    static const char* Method();
    // Whether the system takes sends whole and keeps what the connection cannot take yet, beyond the
    // reach of a stop: bytes handed over before an abort may still reach the unit, and its connection
    // ends in order before the reset (Wine).
    static bool KeepsUnsentBytes();

private:
    SocketHandle socket_;
};
