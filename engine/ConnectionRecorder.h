#pragma once
// Records one connection after another into the recording of the unit each is made to: command lines,
// chunks as they arrived, the connection's ends, and a firmware stream (everything sent after "DWN:") by
// the file it sends, the unit's intake sampled as it runs and, at its end, the lines and bytes the unit
// took; the stream's bytes are not kept.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ConnectionTap.h"
#include "protocol/FirmwareIdentity.h"

class Recording;

class ConnectionRecorder final : public ConnectionTap {
public:
    using RecordingFor = std::function<std::shared_ptr<Recording>(const std::string& address)>;
    // `firmware`: the file the run sends, when known from its start.
    explicit ConnectionRecorder(RecordingFor recordingFor, std::optional<FirmwareIdentity> firmware = {});
    ~ConnectionRecorder() override;

    void Firmware(const FirmwareIdentity& firmware) override;
    void Discovered(const std::string& address, std::string_view query, std::string_view answer) override;
    void Opening(const std::string& address) override;
    void Connected() override;
    void Sent(std::string_view first, std::string_view second, std::size_t taken,
              std::uint64_t sentBefore) override;
    void Received(std::string_view bytes) override;
    void Acknowledged(std::uint64_t bytes) override;
    void Ended(bool byHost, bool reset, const std::string& why) override;

private:
    struct Sample {
        std::int64_t at = 0;
        std::uint64_t bytes = 0;
    };

    void TakeCommandBytes(std::string_view bytes);
    void TakeStreamBytes(std::string_view bytes);
    void WriteSample(const Sample& sample);
    // Writes what the unit took of the stream, once, when the connection ends.
    void EndStream();

    RecordingFor recordingFor_;
    std::optional<FirmwareIdentity> firmware_;
    std::shared_ptr<Recording> recording_;
    bool open_ = false;
    std::string command_;  // a command line's bytes so far
    bool streamNext_ = false;
    bool streaming_ = false;
    std::uint64_t streamBase_ = 0;   // bytes sent before the stream
    std::uint64_t streamBytes_ = 0;  // of the stream, handed on
    // Where each line handed on but not yet taken ends in the stream: the lines taken are counted as the
    // unit's side acknowledges them, and only lines in flight are held.
    std::deque<std::uint64_t> lineEnds_;
    std::uint64_t linesTaken_ = 0;
    Sample written_;  // the last sample written
    Sample changed_;  // when the intake last changed, to this value
    Sample last_;     // the last look
    bool changedWritten_ = true;
    double rate_ = 0;  // bytes per millisecond between the last two samples written
};

// The window's recorder when the environment variable `variable` names a folder; null otherwise. Its
// recordings are redacted when `redactVariable` is set, to anything but empty or "0". `problem` is told,
// once, of the first recording that cannot be had: the folder (then there is no recorder), or a file.
std::shared_ptr<ConnectionTap> RecordingFromEnvironment(const char* variable, const char* redactVariable,
                                                        std::function<void(const std::string&)> problem);
