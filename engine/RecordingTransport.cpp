#include "engine/RecordingTransport.h"

#include <utility>

RecordingTransport::RecordingTransport(std::unique_ptr<Transport> inner,
                                       ConnectionRecorder::RecordingFor recordingFor,
                                       std::optional<FirmwareIdentity> firmware)
    : inner_(std::move(inner)), recorder_(std::move(recordingFor), std::move(firmware)) {
    inner_->OnConnect = [this] {
        recorder_.Connected();
        if (OnConnect) OnConnect();
    };
    inner_->OnRead = [this] {
        if (OnRead) OnRead();
    };
    inner_->OnEnded = [this](const std::string& why) {
        // The last figure first: what the unit had taken when it left.
        recorder_.Acknowledged(inner_->BytesAcknowledged());
        recorder_.Ended(false, inner_->EndedByReset(), why);
        if (OnEnded) OnEnded(why);
    };
}

RecordingTransport::~RecordingTransport() {
    // recorder_ is destroyed before inner_, so an end raised during inner_'s destruction would
    // reach a dead recorder.
    inner_->OnEnded = nullptr;
}

void RecordingTransport::Open(const std::string& address) {
    recorder_.Opening(address);
    inner_->Open(address);
}

void RecordingTransport::Close() {
    // Read before the close, so that the last progress is reported ahead of the end.
    recorder_.Acknowledged(inner_->BytesAcknowledged());
    inner_->Close();
    recorder_.Ended(true, false, "");
}

void RecordingTransport::Abort() {
    recorder_.Acknowledged(inner_->BytesAcknowledged());
    inner_->Abort();
    recorder_.Ended(true, true, "");
}

int RecordingTransport::Send(std::string_view first, std::string_view second) {
    const std::uint64_t before = inner_->BytesSent();
    const int taken = inner_->Send(first, second);
    // Only the bytes taken are recorded, along with the count sent before them; a send that takes
    // nothing leaves no trace.
    if (taken > 0) recorder_.Sent(first, second, static_cast<std::size_t>(taken), before);
    return taken;
}

void RecordingTransport::Flush() {
    inner_->Flush();
}

void RecordingTransport::AbortOnClose(bool on) {
    inner_->AbortOnClose(on);
}

std::string RecordingTransport::Receive() {
    std::string bytes = inner_->Receive();
    if (bytes.empty()) return bytes;
    recorder_.Acknowledged(inner_->BytesAcknowledged());
    recorder_.Received(bytes);
    return bytes;
}

bool RecordingTransport::EndedByReset() const {
    return inner_->EndedByReset();
}

std::uint64_t RecordingTransport::BytesSent() const {
    return inner_->BytesSent();
}

std::uint64_t RecordingTransport::BytesAcknowledgedAtMost() {
    return inner_->BytesAcknowledgedAtMost();
}

std::uint64_t RecordingTransport::BytesAcknowledged() {
    const std::uint64_t acknowledged = inner_->BytesAcknowledged();
    recorder_.Acknowledged(acknowledged);
    return acknowledged;
}
