#include "platform/ReceiveQueue.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

std::size_t BytesQueued(SocketHandle socket) {
    int queued = 0;
    if (socket == kNoSocket || ::ioctl(static_cast<int>(socket), FIONREAD, &queued) != 0 || queued < 0)
        return 0;
    return static_cast<std::size_t>(queued);
}

std::string PeekQueued(SocketHandle socket, std::size_t most) {
    std::string bytes(most, '\0');
    const ssize_t got = socket == kNoSocket
                            ? -1
                            : ::recv(static_cast<int>(socket), bytes.data(), most, MSG_PEEK | MSG_DONTWAIT);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

void AcknowledgeNow(SocketHandle socket) {
    const int on = 1;
    if (socket != kNoSocket)
        ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}
