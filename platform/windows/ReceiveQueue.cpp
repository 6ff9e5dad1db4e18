#include "platform/ReceiveQueue.h"

#include <winsock2.h>

#include <algorithm>

namespace {

SOCKET Native(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

}  // namespace

std::size_t BytesQueued(SocketHandle socket) {
    u_long queued = 0;
    if (socket == kNoSocket || ::ioctlsocket(Native(socket), FIONREAD, &queued) != 0) return 0;
    return static_cast<std::size_t>(queued);
}

std::string PeekQueued(SocketHandle socket, std::size_t most) {
    std::string bytes(most, '\0');
    // Peeking never waits here: it asks for no more than the system says it holds.
    const std::size_t held = std::min(most, BytesQueued(socket));
    const int got = held == 0 ? 0 : ::recv(Native(socket), bytes.data(), static_cast<int>(held), MSG_PEEK);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

void AcknowledgeNow(SocketHandle) {
    // Windows has no request for it; its delayed acknowledgement is sent within 200 ms, which the replay
    // waits out before a reset in any case.
}
