#include "tests/support/BarePeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

}  // namespace

SmallPeer::SmallPeer(int receiveBuffer) {
    for (int attempt = 0; attempt < 20 && listener_ < 0; ++attempt) {
        address = FreshLoopbackAddress();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const sockaddr_in at = UnitPortOf(address);
        // Set before listening, so that the connection's window is small from its first segment.
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 4) == 0)
            listener_ = fd;
        else
            ::close(fd);
    }
}

SmallPeer::~SmallPeer() {
    if (connection_ >= 0) ::close(static_cast<int>(connection_));
    if (listener_ >= 0) ::close(static_cast<int>(listener_));
}

bool SmallPeer::Accept() {
    return WaitUntil([&] {
        return (connection_ = ::accept4(static_cast<int>(listener_), nullptr, nullptr, SOCK_NONBLOCK)) >= 0;
    });
}

void SmallPeer::Read(std::uint64_t most) {
    char buffer[16384];
    while (!ended && most > 0) {
        const ssize_t count =
            ::recv(static_cast<int>(connection_), buffer, std::min<std::uint64_t>(sizeof buffer, most), 0);
        if (count > 0) {
            received += static_cast<std::uint64_t>(count);
            bytes.append(buffer, static_cast<std::size_t>(count));
            most -= static_cast<std::uint64_t>(count);
        } else if (count == 0) {
            ended = true;
        } else if (errno == EAGAIN) {
            return;
        } else {
            ended = true;
            reset = errno == ECONNRESET;
        }
    }
}

void SmallPeer::Close() {
    ::close(static_cast<int>(connection_));
    connection_ = -1;
}

BlackHole::BlackHole() {
    for (int attempt = 0; attempt < 20 && listener_ < 0; ++attempt) {
        address_ = FreshLoopbackAddress();
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in at = UnitPortOf(address_);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0)
            listener_ = fd;
        else if (fd >= 0)
            ::close(fd);
    }
    if (listener_ < 0 || ::listen(static_cast<int>(listener_), 0) != 0) return;
    // Linux queues backlog + 1 connections; two fillers are sure to use the queue up.
    ready_ = true;
    for (std::intptr_t& filler : fillers_) {
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const sockaddr_in to = UnitPortOf(address_);
        if (::connect(static_cast<int>(filler), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
            errno != EINPROGRESS)
            ready_ = false;
    }
    RunFor(50ms);
}

BlackHole::~BlackHole() {
    for (const std::intptr_t fd : fillers_)
        if (fd >= 0) ::close(static_cast<int>(fd));
    if (listener_ >= 0) ::close(static_cast<int>(listener_));
}

}  // namespace testsupport
