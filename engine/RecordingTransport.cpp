#include "engine/RecordingTransport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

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

std::string Hex(const QCryptographicHash& hash) {
    return hash.result().toHex().toStdString();
}

// What the connection said of its own end: a reset, or an orderly close.
bool SaysReset(const std::string& why) {
    return why.find("reset") != std::string::npos || why.find("Reset") != std::string::npos;
}

}  // namespace

RecordingTransport::RecordingTransport(std::unique_ptr<Transport> inner, std::shared_ptr<Recording> recording)
    : inner_(std::move(inner)), recording_(std::move(recording)) {
    inner_->OnConnect = [this] {
        connected_ = true;
        recording_->Connected();
        if (OnConnect) OnConnect();
    };
    inner_->OnRead = [this] {
        if (OnRead) OnRead();
    };
    inner_->OnEnded = [this](const std::string& why) {
        Ended(false, SaysReset(why), why);
        if (OnEnded) OnEnded(why);
    };
}

RecordingTransport::~RecordingTransport() {
    inner_->OnEnded = nullptr;
    if (open_) Ended(true, false, "");
}

void RecordingTransport::Open(const std::string& address) {
    open_ = true;
    connected_ = false;
    streamNext_ = streaming_ = false;
    command_.clear();
    recording_->Opened();
    inner_->Open(address);
}

void RecordingTransport::Close() {
    if (open_) Observe();
    inner_->Close();
    if (open_) Ended(true, false, "");
}

void RecordingTransport::Abort() {
    if (open_) Observe();
    inner_->Abort();
    if (open_) Ended(true, true, "");
}

void RecordingTransport::Ended(bool byHost, bool reset, const std::string& why) {
    if (!open_) return;
    open_ = false;
    EndStream();
    recording_->Ended(byHost, reset, why);
}

int RecordingTransport::Send(std::string_view first, std::string_view second) {
    const std::uint64_t before = inner_->BytesSent();
    const int taken = inner_->Send(first, second);
    if (taken <= 0) return taken;
    const auto count = static_cast<std::size_t>(taken);
    const std::string_view a = first.substr(0, std::min(count, first.size()));
    const std::string_view b = second.substr(0, count - a.size());
    if (streamNext_ && !streaming_) {
        streaming_ = true;
        streamBase_ = before;
        streamBytes_ = streamLines_ = 0;
        hash_.reset();
        head_.reset();
        written_ = changed_ = last_ = {recording_->Now(), 0};
        changedWritten_ = true;
        rate_ = 0;
        recording_->StreamStarted();
    }
    if (streaming_) {
        TakeStreamBytes(a);
        TakeStreamBytes(b);
        Observe();
    } else {
        TakeCommandBytes(a);
        TakeCommandBytes(b);
    }
    return taken;
}

void RecordingTransport::TakeCommandBytes(std::string_view bytes) {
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

void RecordingTransport::TakeStreamBytes(std::string_view bytes) {
    if (bytes.empty()) return;
    const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
    hash_.addData(view);
    if (streamBytes_ < Recording::kHeadBytes)
        head_.addData(view.first(static_cast<qsizetype>(
            std::min<std::uint64_t>(bytes.size(), Recording::kHeadBytes - streamBytes_))));
    streamBytes_ += bytes.size();
    streamLines_ += static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

void RecordingTransport::EndStream() {
    if (!streaming_) return;
    streaming_ = false;
    streamNext_ = false;
    if (!changedWritten_) WriteSample(changed_);
    if (last_.bytes != written_.bytes) WriteSample(last_);
    recording_->Stream(streamLines_, streamBytes_, Hex(hash_), Hex(head_));
}

std::uint64_t RecordingTransport::Observe() {
    const std::uint64_t acknowledged = inner_->BytesAcknowledged();
    if (!streaming_) return acknowledged;
    const Sample now{recording_->Now(), std::min(acknowledged - std::min(acknowledged, streamBase_), streamBytes_)};
    if (now.bytes == last_.bytes) {
        // Taking nothing: the moment it stopped is on record once the pause is long enough to matter.
        if (!changedWritten_ && now.at - changed_.at >= kSampleGapMs) WriteSample(changed_);
        last_ = now;
        return acknowledged;
    }
    // It takes again after a pause: the pause's end is on record too, or a replay would spread the
    // resumed intake over the pause.
    if (last_.at - changed_.at >= kSampleGapMs) {
        if (!changedWritten_) WriteSample(changed_);
        if (last_.at > written_.at) WriteSample(last_);
    }
    last_ = changed_ = now;
    changedWritten_ = false;
    if (now.at - written_.at < kSampleGapMs) return acknowledged;
    const double expected = static_cast<double>(written_.bytes) + rate_ * static_cast<double>(now.at - written_.at);
    if (std::abs(static_cast<double>(now.bytes) - expected) > kOffLineBytes || now.at - written_.at >= kLongestGapMs)
        WriteSample(now);
    return acknowledged;
}

void RecordingTransport::WriteSample(const Sample& sample) {
    if (sample.at > written_.at)
        rate_ = static_cast<double>(sample.bytes - std::min(sample.bytes, written_.bytes)) /
                static_cast<double>(sample.at - written_.at);
    written_ = sample;
    if (sample.at == changed_.at && sample.bytes == changed_.bytes) changedWritten_ = true;
    recording_->Intake(sample.bytes, sample.at);
}

void RecordingTransport::Flush() {
    inner_->Flush();
}

std::string RecordingTransport::Receive() {
    std::string bytes = inner_->Receive();
    if (bytes.empty()) return bytes;
    std::optional<std::uint64_t> intake;
    if (streaming_) {
        Observe();
        // Every look before the answer is on record, so the answer's place in the intake is exact.
        if (!changedWritten_) WriteSample(changed_);
        intake = last_.bytes;
    }
    recording_->Received(bytes, intake);
    return bytes;
}

std::uint64_t RecordingTransport::BytesSent() const {
    return inner_->BytesSent();
}

std::uint64_t RecordingTransport::BytesAcknowledged() {
    return Observe();
}
