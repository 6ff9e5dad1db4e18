#include "platform/SocketControl.h"

// Windows Sockets first: the other headers build on it.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

// Part of the system's library (ntdll), documented, but declared in no header MinGW ships.
extern "C" __declspec(dllimport) LONG NTAPI
    RtlIpv4StringToAddressA(PCSTR text, BOOLEAN strict, PCSTR* terminator, in_addr* address);

namespace {

SOCKET Native(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

}  // namespace

std::optional<std::uint32_t> ParseClassicAddress(const std::string& text) {
    // Not strict: the classic forms, as inet_addr reads them; the whole text must be the address.
    in_addr parsed{};
    PCSTR end = nullptr;
    if (text.empty() || RtlIpv4StringToAddressA(text.c_str(), FALSE, &end, &parsed) != 0 || *end != '\0')
        return std::nullopt;
    return ntohl(parsed.s_addr);
}

SocketHandle CopySocket(SocketHandle socket, std::string& problem) {
    // A socket shared with our own process: a handle of its own to the same connection.
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(Native(socket), ::GetCurrentProcessId(), &info) != 0) {
        problem = "cannot share the socket (error " + std::to_string(::WSAGetLastError()) + ")";
        return kNoSocket;
    }
    const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET) {
        problem = "cannot share the socket (error " + std::to_string(::WSAGetLastError()) + ")";
        return kNoSocket;
    }
    return static_cast<SocketHandle>(copy);
}

void CloseSocket(SocketHandle socket) {
    if (socket != kNoSocket) ::closesocket(Native(socket));
}

void SetLingerZero(SocketHandle socket, bool on) {
    const linger value{static_cast<u_short>(on ? 1 : 0), 0};
    ::setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value);
}

void SetBroadcast(SocketHandle socket, bool allowed) {
    const BOOL permitted = allowed ? TRUE : FALSE;
    ::setsockopt(Native(socket), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&permitted),
                 sizeof permitted);
}

std::size_t SendNow(SocketHandle socket, const char* data, std::size_t size) {
    // Windows takes a whole send whenever its buffer has any room, and Wine takes one however full the
    // connection is, keeping the rest itself: a send only when the socket says it can take more keeps
    // what it holds beyond its buffer to one send.
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(Native(socket), &writable);
    timeval now{0, 0};
    if (::select(0, nullptr, &writable, nullptr, &now) != 1) return 0;
    // Qt's sockets do not wait, and Windows raises no signal for a connection that is gone.
    const int sent = ::send(Native(socket), data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

void ShutdownSending(SocketHandle socket) {
    ::shutdown(Native(socket), SD_SEND);
}

ConnectionState StateOf(SocketHandle socket) {
    if (socket == kNoSocket) return ConnectionState::Unknown;
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD size = 0;
    if (::WSAIoctl(Native(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &size, nullptr,
                   nullptr) == 0) {
        switch (info.State) {
            case TCPSTATE_CLOSED:
                return ConnectionState::Closed;
            case TCPSTATE_FIN_WAIT_1:
            case TCPSTATE_FIN_WAIT_2:
                return ConnectionState::AwaitingPeerEnd;
            default:
                return ConnectionState::Open;
        }
    }
    // Without the connection's statistics (older systems, Wine), a reset is known by the error it left.
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
        (error == WSAECONNRESET || error == WSAECONNABORTED))
        return ConnectionState::Closed;
    return ConnectionState::Unknown;
}

SocketHandle OpenListeningSocket(std::uint32_t address, std::uint16_t port, int receiveBuffer) {
    const SOCKET listening = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (listening == INVALID_SOCKET) return kNoSocket;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(address);
    // No SO_REUSEADDR: on Windows it would let another program take the port from under us.
    if (::setsockopt(listening, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                     sizeof receiveBuffer) != 0 ||
        ::bind(listening, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listening, SOMAXCONN) != 0) {
        ::closesocket(listening);
        return kNoSocket;
    }
    return static_cast<SocketHandle>(listening);
}
