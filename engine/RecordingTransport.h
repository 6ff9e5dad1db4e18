#pragma once
// A connection that records what crosses it into a unit's Recording and otherwise passes everything on
// unchanged, so that the session above it talks as it always does.

#include <memory>
#include <optional>
#include <string>

#include "engine/ConnectionRecorder.h"
#include "platform/Transport.h"

class RecordingTransport final : public Transport {
public:
    RecordingTransport(std::unique_ptr<Transport> inner, ConnectionRecorder::RecordingFor recordingFor,
                       std::optional<FirmwareIdentity> firmware);
    ~RecordingTransport() override;

    void Open(const std::string& address) override;
    void Close() override;
    void Abort() override;
    int Send(std::string_view first, std::string_view second) override;
    void Flush() override;
    void AbortOnClose(bool on) override;
    std::string Receive() override;
    std::uint64_t BytesSent() const override;
    std::uint64_t BytesAcknowledged() override;
    std::uint64_t BytesAcknowledgedAtMost() override;
    bool EndedByReset() const override;

private:
    std::unique_ptr<Transport> inner_;
    ConnectionRecorder recorder_;
};
