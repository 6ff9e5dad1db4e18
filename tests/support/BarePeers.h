#pragma once
// Peers on bare sockets, for what Qt's own would hide: a unit with a receive buffer of a few KiB that
// reads only when told and tells a reset from an orderly end, and a listener that never answers.

#include <QHostAddress>

#include <cstdint>
#include <string>

namespace testsupport {

// A unit as small as an embedded one, on the unit's port of a fresh loopback address.
class SmallPeer {
public:
    explicit SmallPeer(int receiveBuffer);
    ~SmallPeer();
    SmallPeer(const SmallPeer&) = delete;
    SmallPeer& operator=(const SmallPeer&) = delete;

    bool Accept();
    // Takes what has arrived, up to `most` bytes; notes the end of the connection and how it ended.
    void Read(std::uint64_t most = UINT64_MAX);
    void Close();

    QHostAddress address;
    std::uint64_t received = 0;
    std::string bytes;  // what arrived, in order
    bool ended = false;
    bool reset = false;

private:
    std::intptr_t listener_ = -1;
    std::intptr_t connection_ = -1;
};

// A listener on the unit's port whose backlog is full, so that the kernel drops every further connection
// request: an attempt neither succeeds nor fails for as long as a test runs. Linux's way; Windows refuses
// such a request, so it is never Ready() there.
class BlackHole {
public:
    BlackHole();
    ~BlackHole();
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    bool Ready() const { return ready_; }
    QHostAddress Address() const { return address_; }

private:
    QHostAddress address_;
    std::intptr_t listener_ = -1;
    std::intptr_t fillers_[2] = {-1, -1};
    bool ready_ = false;
};

}  // namespace testsupport
