#pragma once
// What the peer's TCP has acknowledged of the bytes the kernel took for a connection: what the unit's side
// has taken, as opposed to what still waits in the kernel's queue or on the network.

#include <cstdint>
#include <optional>

#include "platform/SocketControl.h"

class PeerIntake {
public:
    // Counts on `socket`, a connected socket whose handle stays open while this is asked.
    explicit PeerIntake(SocketHandle socket) : socket_(socket) {}

    // Of the `given` bytes the kernel took on this connection since it opened, how many the peer has
    // acknowledged, as far as the system tells; never more than it did. Nothing when the system cannot
    // say now (the connection is gone, say).
    std::optional<std::uint64_t> Acknowledged(std::uint64_t given) const;

    // How the figure is had, for a program's verbose output.
    static const char* Method();

private:
    SocketHandle socket_;
};
