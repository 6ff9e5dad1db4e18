#pragma once
// The real connection a session talks through: a thin adapter of TcpClient to the Transport a session
// expects.

#include <memory>

#include "platform/Transport.h"

class TcpClient;

// A TCP connection to the unit's command port.
class TcpTransport final : public Transport {
public:
    // `kernelSendBuffer`: the kernel's send buffer in bytes, 0 for the system's choice.
    explicit TcpTransport(int kernelSendBuffer = 0);
    ~TcpTransport() override;

    void Open(const std::string& address) override;
    void Close() override;
    void Abort() override;
    int Send(std::string_view first, std::string_view second) override;
    int SendShared(const std::shared_ptr<const SharedBytes>& bytes, std::size_t offset,
                   std::size_t size) override;
    void Flush() override;
    void AbortOnClose(bool on) override;
    std::string Receive() override;
    std::uint64_t BytesSent() const override;
    std::uint64_t BytesAcknowledged() override;
    std::uint64_t BytesAcknowledgedAtMost() override;
    bool EndedByReset() const override;

private:
    std::unique_ptr<TcpClient> client_;
    bool connected_ = false;
    bool ending_ = false;    // we end it ourselves: the client's own notification is not passed on
    std::string lastError_;  // what the connection said when it failed
};
