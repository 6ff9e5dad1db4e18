#include "tests/support/BarePeers.h"

// Windows Sockets first: the other headers build on it.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <algorithm>

#include "protocol/Commands.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/Wait.h"

namespace testsupport {

namespace {

sockaddr_in UnitPortOf(const QHostAddress& address) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kUnitPort);
    at.sin_addr.s_addr = htonl(address.toIPv4Address());
    return at;
}

SOCKET Native(std::intptr_t socket) {
    return static_cast<SOCKET>(socket);
}

// Windows Sockets started for the test program's life, whether or not Qt started them yet.
const struct SocketLibrary {
    SocketLibrary() {
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~SocketLibrary() { ::WSACleanup(); }
} socketLibrary;

void SetNonBlocking(SOCKET socket) {
    u_long on = 1;
    ::ioctlsocket(socket, FIONBIO, &on);
}

}  // namespace

SmallPeer::SmallPeer(int receiveBuffer) {
    for (int attempt = 0; attempt < 20 && listener_ < 0; ++attempt) {
        address = FreshLoopbackAddress();
        const SOCKET listening = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const sockaddr_in at = UnitPortOf(address);
        // Set before listening, so that the connection's window is small from its first segment.
        ::setsockopt(listening, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                     sizeof receiveBuffer);
        if (::bind(listening, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
            ::listen(listening, 4) == 0) {
            SetNonBlocking(listening);
            listener_ = static_cast<std::intptr_t>(listening);
        } else {
            ::closesocket(listening);
        }
    }
}

SmallPeer::~SmallPeer() {
    if (connection_ >= 0) ::closesocket(Native(connection_));
    if (listener_ >= 0) ::closesocket(Native(listener_));
}

bool SmallPeer::Accept() {
    return WaitUntil([&] {
        const SOCKET accepted = ::accept(Native(listener_), nullptr, nullptr);
        if (accepted == INVALID_SOCKET) return false;
        SetNonBlocking(accepted);
        connection_ = static_cast<std::intptr_t>(accepted);
        return true;
    });
}

void SmallPeer::Read(std::uint64_t most) {
    char buffer[16384];
    while (!ended && most > 0) {
        const int count = ::recv(Native(connection_), buffer,
                                 static_cast<int>(std::min<std::uint64_t>(sizeof buffer, most)), 0);
        if (count > 0) {
            received += static_cast<std::uint64_t>(count);
            bytes.append(buffer, static_cast<std::size_t>(count));
            most -= static_cast<std::uint64_t>(count);
        } else if (count == 0) {
            ended = true;
        } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
            return;
        } else {
            ended = true;
            reset = ::WSAGetLastError() == WSAECONNRESET;
        }
    }
}

void SmallPeer::Close() {
    ::closesocket(Native(connection_));
    connection_ = -1;
}

BlackHole::BlackHole() {
    for (int attempt = 0; attempt < 20 && listener_ < 0; ++attempt) {
        address_ = FreshLoopbackAddress();
        const SOCKET listening = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const sockaddr_in at = UnitPortOf(address_);
        if (::bind(listening, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0)
            listener_ = static_cast<std::intptr_t>(listening);
        else
            ::closesocket(listening);
    }
    if (listener_ < 0 || ::listen(Native(listener_), 0) != 0) return;
    ready_ = true;
    for (std::intptr_t& filler : fillers_) {
        const SOCKET connecting = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        SetNonBlocking(connecting);
        filler = static_cast<std::intptr_t>(connecting);
        const sockaddr_in to = UnitPortOf(address_);
        if (::connect(connecting, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
            ::WSAGetLastError() != WSAEWOULDBLOCK)
            ready_ = false;
    }
    RunFor(50ms);
}

BlackHole::~BlackHole() {
    for (const std::intptr_t socket : fillers_)
        if (socket >= 0) ::closesocket(Native(socket));
    if (listener_ >= 0) ::closesocket(Native(listener_));
}

}  // namespace testsupport
