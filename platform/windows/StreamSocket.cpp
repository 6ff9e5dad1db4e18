#include "platform/StreamSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <string>

#include "platform/windows/SystemText.h"

namespace {

SOCKET Native(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

// A connection's usual failures in the same words on every system (Linux's own, and Qt's before); the
// rest in the system's.
SocketFailure FailureOf(int error) {
    switch (error) {
        case WSAECONNREFUSED:
            return {error, "Connection refused"};
        case WSAETIMEDOUT:
            return {error, "Connection timed out"};
        case WSAENETUNREACH:
            return {error, "Network is unreachable"};
        case WSAEHOSTUNREACH:
            return {error, "No route to host"};
        case WSAECONNRESET:
            return {error, "Connection reset by peer"};
        default:
            return {error, Reason(static_cast<DWORD>(error))};
    }
}

// Winsock is started once for the process, whoever opens the first socket.
bool Started() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

}  // namespace

SocketHandle StartConnecting(std::uint32_t address, std::uint16_t port, int sendBuffer,
                             SocketFailure& failure) {
    if (!Started()) {
        failure = FailureOf(::WSAGetLastError());
        return kNoSocket;
    }
    const SOCKET socket =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        failure = FailureOf(::WSAGetLastError());
        return kNoSocket;
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(socket, FIONBIO, &nonBlocking);
    const BOOL noDelay = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    if (sendBuffer > 0)
        ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer),
                     sizeof sendBuffer);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = ::htons(port);
    at.sin_addr.s_addr = ::htonl(address);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&at), sizeof at) == SOCKET_ERROR) {
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            failure = FailureOf(error);
            ::closesocket(socket);
            return kNoSocket;
        }
    }
    return static_cast<SocketHandle>(socket);
}

ConnectState ConnectOutcome(SocketHandle socket) {
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
        error = ::WSAGetLastError();
    if (error != 0) return {FailureOf(error), false};
    sockaddr_in peer{};
    int length = sizeof peer;
    return {{}, ::getpeername(Native(socket), reinterpret_cast<sockaddr*>(&peer), &length) == 0};
}

Arrival ReceiveNow(SocketHandle socket, char* buffer, std::size_t size) {
    Arrival arrival;
    const int count =
        ::recv(Native(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
    if (count > 0) {
        arrival.count = static_cast<std::size_t>(count);
    } else if (count == 0) {
        arrival.end = Arrival::End::Orderly;
    } else {
        const int error = ::WSAGetLastError();
        if (error == WSAECONNRESET || error == WSAECONNABORTED) {
            arrival.end = Arrival::End::Reset;
        } else if (error != WSAEWOULDBLOCK) {
            arrival.end = Arrival::End::Failed;
            arrival.failure = FailureOf(error);
        }
    }
    return arrival;
}
