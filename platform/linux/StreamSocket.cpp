#include "platform/StreamSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int Descriptor(SocketHandle socket) {
    return static_cast<int>(socket);
}

SocketFailure FailureOf(int error) {
    return {error, std::strerror(error)};
}

}  // namespace

SocketHandle StartConnecting(std::uint32_t address, std::uint16_t port, int sendBuffer,
                             SocketFailure& failure) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = FailureOf(errno);
        return kNoSocket;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (sendBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(address);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 && errno != EINPROGRESS) {
        // On loopback a refusal comes at once.
        failure = FailureOf(errno);
        ::close(fd);
        return kNoSocket;
    }
    return fd;
}

ConnectState ConnectOutcome(SocketHandle socket) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(Descriptor(socket), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return {FailureOf(error), false};
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return {{}, ::getpeername(Descriptor(socket), reinterpret_cast<sockaddr*>(&peer), &length) == 0};
}

Arrival ReceiveNow(SocketHandle socket, char* buffer, std::size_t size) {
    Arrival arrival;
    while (true) {
        const ssize_t count = ::recv(Descriptor(socket), buffer, size, MSG_DONTWAIT);
        if (count > 0) {
            arrival.count = static_cast<std::size_t>(count);
        } else if (count == 0) {
            arrival.end = Arrival::End::Orderly;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // nothing yet
        } else if (errno == ECONNRESET || errno == EPIPE) {
            arrival.end = Arrival::End::Reset;
        } else {
            arrival.end = Arrival::End::Failed;
            arrival.failure = FailureOf(errno);
        }
        return arrival;
    }
}
