#include "platform/SocketControl.h"

#include <arpa/inet.h>
#include <fcntl.h>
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

}  // namespace

std::optional<std::uint32_t> ParseClassicAddress(const std::string& text) {
    // glibc's inet_aton reads exactly the classic forms.
    in_addr parsed{};
    if (text.empty() || inet_aton(text.c_str(), &parsed) == 0) return std::nullopt;
    return ntohl(parsed.s_addr);
}

SocketHandle CopySocket(SocketHandle socket, std::string& problem) {
    const int copy = ::fcntl(Descriptor(socket), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        problem = std::strerror(errno);
        return kNoSocket;
    }
    return copy;
}

void CloseSocket(SocketHandle socket) {
    if (socket >= 0) ::close(Descriptor(socket));
}

void SetLingerZero(SocketHandle socket, bool on) {
    const linger value{on ? 1 : 0, 0};
    ::setsockopt(Descriptor(socket), SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

void SetBroadcast(SocketHandle socket, bool allowed) {
    const int permitted = allowed ? 1 : 0;
    ::setsockopt(Descriptor(socket), SOL_SOCKET, SO_BROADCAST, &permitted, sizeof permitted);
}

std::size_t SendNow(SocketHandle socket, const char* data, std::size_t size) {
    const ssize_t sent = ::send(Descriptor(socket), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

void ShutdownSending(SocketHandle socket) {
    ::shutdown(Descriptor(socket), SHUT_WR);
}

ConnectionState StateOf(SocketHandle socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (socket < 0 || ::getsockopt(Descriptor(socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return ConnectionState::Unknown;
    switch (info.tcpi_state) {
        case TCP_CLOSE:
            return ConnectionState::Closed;
        case TCP_FIN_WAIT1:
        case TCP_FIN_WAIT2:
            return ConnectionState::AwaitingPeerEnd;
        default:
            return ConnectionState::Open;
    }
}

SocketHandle OpenListeningSocket(std::uint32_t address, std::uint16_t port, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNoSocket;
    const int on = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(address);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return kNoSocket;
    }
    return fd;
}
