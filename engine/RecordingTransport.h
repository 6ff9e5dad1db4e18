#pragma once
// A connection that records what crosses it into a unit's Recording and otherwise passes everything on
// unchanged, so that the session above it talks as it always does. A firmware stream (everything sent
// after "DWN:") is kept by count and hash, and by the unit's intake sampled as it runs; its bytes are not.

#include <QCryptographicHash>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Transport.h"

class Recording;

class RecordingTransport final : public Transport {
public:
    RecordingTransport(std::unique_ptr<Transport> inner, std::shared_ptr<Recording> recording);
    ~RecordingTransport() override;

    void Open(const std::string& address) override;
    void Close() override;
    void Abort() override;
    int Send(std::string_view first, std::string_view second) override;
    void Flush() override;
    std::string Receive() override;
    std::uint64_t BytesSent() const override;
    std::uint64_t BytesAcknowledged() override;

private:
    struct Sample {
        std::int64_t at = 0;
        std::uint64_t bytes = 0;
    };

    void TakeCommandBytes(std::string_view bytes);
    void TakeStreamBytes(std::string_view bytes);
    // What the unit has taken of the stream, read afresh and sampled.
    std::uint64_t Observe();
    void WriteSample(const Sample& sample);
    // Writes what the stream was, once, when the connection ends.
    void EndStream();
    void Ended(bool byHost, bool reset, const std::string& why);

    std::unique_ptr<Transport> inner_;
    std::shared_ptr<Recording> recording_;
    bool open_ = false;
    bool connected_ = false;
    std::string command_;  // a command line's bytes so far
    bool streamNext_ = false;
    bool streaming_ = false;
    std::uint64_t streamBase_ = 0;  // bytes sent before the stream
    std::uint64_t streamBytes_ = 0;
    std::uint64_t streamLines_ = 0;
    QCryptographicHash hash_{QCryptographicHash::Sha256};
    QCryptographicHash head_{QCryptographicHash::Sha256};
    Sample written_;   // the last sample written
    Sample changed_;   // when the intake last changed, to this value
    Sample last_;      // the last look
    bool changedWritten_ = true;
    double rate_ = 0;  // bytes per millisecond between the last two samples written
};
