#include "engine/ConnectionRecorder.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "engine/Recorder.h"
#include "engine/Recording.h"
#include "protocol/Commands.h"
#include "protocol/ReplyText.h"

namespace {

// Intake samples: no closer together than this...
constexpr std::int64_t kSampleGapMs = 100;
// ...and only when the intake left its straight line by this much, or this long passed: a steady unit
// costs a line every few seconds, a stall or a change of pace a line at once.
constexpr double kOffLineBytes = 2048;
constexpr std::int64_t kLongestGapMs = 2000;

// What the connection said of the unit's end of it: a reset, or an orderly close.
bool SaysReset(const std::string& why) {
    return why.find("reset") != std::string::npos || why.find("Reset") != std::string::npos;
}

}  // namespace

ConnectionRecorder::ConnectionRecorder(RecordingFor recordingFor, std::optional<FirmwareIdentity> firmware)
    : recordingFor_(std::move(recordingFor)), firmware_(std::move(firmware)) {}

ConnectionRecorder::~ConnectionRecorder() {
    if (open_) Ended(true, false, "");
}

void ConnectionRecorder::Firmware(const FirmwareIdentity& firmware) {
    firmware_ = firmware;
}

void ConnectionRecorder::Discovered(const std::string& address, std::string_view query,
                                    std::string_view answer) {
    if (const std::shared_ptr<Recording> recording = recordingFor_(address))
        recording->Discovery(query, answer);
}

void ConnectionRecorder::Opening(const std::string& address) {
    if (open_) Ended(true, false, "");
    // The address as a connection reads it: up to the first blank.
    recording_ = recordingFor_(address.substr(0, address.find_first_of(" \t")));
    open_ = recording_ != nullptr;
    streamNext_ = streaming_ = false;
    command_.clear();
    if (open_) recording_->Opened();
}

void ConnectionRecorder::Connected() {
    if (open_) recording_->Connected();
}

void ConnectionRecorder::Ended(bool byHost, bool reset, const std::string& why) {
    if (!open_) return;
    open_ = false;
    EndStream();
    recording_->Ended(byHost, reset || (!byHost && SaysReset(why)), why);
}

void ConnectionRecorder::Sent(std::string_view first, std::string_view second, std::size_t taken,
                              std::uint64_t sentBefore) {
    if (!open_ || taken == 0) return;
    const std::string_view a = first.substr(0, std::min(taken, first.size()));
    const std::string_view b = second.substr(0, std::min(taken - a.size(), second.size()));
    if (streamNext_ && !streaming_) {
        streaming_ = true;
        streamBase_ = sentBefore;
        streamBytes_ = linesTaken_ = 0;
        lineEnds_.clear();
        written_ = changed_ = last_ = {recording_->Now(), 0};
        changedWritten_ = true;
        rate_ = 0;
        // A stream of a file nobody named (a tap told of none) is still a stream: by its bytes alone.
        recording_->StreamStarted(firmware_.value_or(FirmwareIdentity{}));
    }
    if (streaming_) {
        TakeStreamBytes(a);
        TakeStreamBytes(b);
    } else {
        TakeCommandBytes(a);
        TakeCommandBytes(b);
    }
}

void ConnectionRecorder::TakeCommandBytes(std::string_view bytes) {
    command_ += bytes;
    std::size_t end = 0;
    while ((end = command_.find(kLineEnd)) != std::string::npos) {
        const std::string line = command_.substr(0, end);
        command_.erase(0, end + kLineEnd.size());
        recording_->Sent(line);
        // Whatever follows "DWN:" is the firmware stream.
        if (line == kDownloadCommand) streamNext_ = true;
    }
}

void ConnectionRecorder::TakeStreamBytes(std::string_view bytes) {
    for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1))
        lineEnds_.push_back(streamBytes_ + at + 1);
    streamBytes_ += bytes.size();
}

void ConnectionRecorder::EndStream() {
    if (!streaming_) return;
    streaming_ = false;
    streamNext_ = false;
    if (!changedWritten_) WriteSample(changed_);
    if (last_.bytes != written_.bytes) WriteSample(last_);
    recording_->StreamTaken(linesTaken_, last_.bytes);
}

void ConnectionRecorder::Acknowledged(std::uint64_t acknowledged) {
    if (!open_ || !streaming_) return;
    const Sample now{recording_->Now(),
                     std::min(acknowledged - std::min(acknowledged, streamBase_), streamBytes_)};
    // The intake never goes down, whatever a figure read late says.
    if (now.bytes < last_.bytes) return;
    while (!lineEnds_.empty() && lineEnds_.front() <= now.bytes) {
        lineEnds_.pop_front();
        ++linesTaken_;
    }
    if (now.bytes == last_.bytes) {
        // Taking nothing: the moment it stopped is on record once the pause is long enough to matter.
        if (!changedWritten_ && now.at - changed_.at >= kSampleGapMs) WriteSample(changed_);
        last_ = now;
        return;
    }
    // It takes again after a pause: the pause's end is on record too, or a replay would spread the
    // resumed intake over the pause.
    if (last_.at - changed_.at >= kSampleGapMs) {
        if (!changedWritten_) WriteSample(changed_);
        if (last_.at > written_.at) WriteSample(last_);
    }
    last_ = changed_ = now;
    changedWritten_ = false;
    if (now.at - written_.at < kSampleGapMs) return;
    const double expected =
        static_cast<double>(written_.bytes) + rate_ * static_cast<double>(now.at - written_.at);
    if (std::abs(static_cast<double>(now.bytes) - expected) > kOffLineBytes ||
        now.at - written_.at >= kLongestGapMs)
        WriteSample(now);
}

void ConnectionRecorder::WriteSample(const Sample& sample) {
    if (sample.at > written_.at)
        rate_ = static_cast<double>(sample.bytes - std::min(sample.bytes, written_.bytes)) /
                static_cast<double>(sample.at - written_.at);
    written_ = sample;
    if (sample.at == changed_.at && sample.bytes == changed_.bytes) changedWritten_ = true;
    recording_->Intake(sample.bytes, sample.at);
}

void ConnectionRecorder::Received(std::string_view bytes) {
    if (!open_ || bytes.empty()) return;
    std::optional<std::uint64_t> intake;
    if (streaming_) {
        // Every look before the answer is on record, so the answer's place in the intake is exact.
        if (!changedWritten_) WriteSample(changed_);
        intake = last_.bytes;
    }
    recording_->Received(bytes, intake);
}

std::shared_ptr<ConnectionTap> RecordingFromEnvironment(const char* variable, const char* redactVariable,
                                                        std::function<void(const std::string&)> problem) {
    const char* folder = std::getenv(variable);
    if (!folder || !*folder) return nullptr;
    const char* redact = std::getenv(redactVariable);
    RecordingOrigin origin{"varnel-utility", {}, {{variable, folder}}};
    for (const QString& argument : QCoreApplication::arguments())
        origin.command.push_back(argument.toStdString());
    if (redact) origin.environment.emplace_back(redactVariable, redact);
    auto recorder = std::make_shared<Recorder>(folder, redact && *redact && std::string_view(redact) != "0",
                                               std::move(origin));
    if (std::string error; !recorder->Ready(error)) {
        problem(error);
        return nullptr;
    }
    recorder->Problems().OnFirst = std::move(problem);
    return recorder->Tap();
}
