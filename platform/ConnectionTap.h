#pragma once
// What crosses a connection, told to whoever records it: the window's connection (TcpClient) and the
// session's (a recording Transport) tell the same recorder the same things. Nothing here changes what the
// connection does.

#include <cstdint>
#include <string>
#include <string_view>

struct FirmwareIdentity;

class ConnectionTap {
public:
    virtual ~ConnectionTap() = default;

    // The file that a stream on this connection, or a later one, will send.
    virtual void Firmware(const FirmwareIdentity& firmware) = 0;
    // The unit at `address` answered the discovery query `query` with `answer`: what a unit says before
    // any connection, kept with the unit's connections.
    virtual void Discovered(const std::string& address, std::string_view query, std::string_view answer) = 0;
    // An attempt to connect to `address` starts.
    virtual void Opening(const std::string& address) = 0;
    virtual void Connected() = 0;
    // A send took `taken` bytes of `first` then `second`; `sentBefore`: the bytes taken before it.
    virtual void Sent(std::string_view first, std::string_view second, std::size_t taken,
                      std::uint64_t sentBefore) = 0;
    // Bytes arrived, as they arrived.
    virtual void Received(std::string_view bytes) = 0;
    // The bytes the unit's side has acknowledged, as last read; told once more, with the last figure,
    // before a connection's end.
    virtual void Acknowledged(std::uint64_t bytes) = 0;
    // The connection or the attempt ended: by our side or the unit's, by a reset or in order; `why` is
    // the connection's words for a failure (which may say it was a reset).
    virtual void Ended(bool byHost, bool reset, const std::string& why) = 0;
};
