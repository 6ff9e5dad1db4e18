#include "engine/Recorder.h"

#include <QDir>

#include "engine/ConnectionRecorder.h"
#include "engine/RecordingTransport.h"
#include "engine/Redactor.h"

Recorder::Recorder(std::string folder, bool redact, RecordingOrigin origin)
    : folder_(std::move(folder)),
      origin_(std::move(origin)),
      redactor_(redact ? std::make_shared<Redactor>() : nullptr) {
    clock_.start();
    if (!QDir().mkpath(QString::fromStdString(folder_))) error_ = "cannot create the folder " + folder_;
}

Recorder::~Recorder() = default;

bool Recorder::Ready(std::string& error) const {
    error = error_;
    return error_.empty();
}

std::shared_ptr<Recording> Recorder::ForUnit(const std::string& address) {
    std::shared_ptr<Recording>& recording = units_[address];
    if (!recording)
        recording = std::make_shared<Recording>(folder_ + "/" + address + ".jsonl", origin_, address, clock_,
                                                redactor_, firmware_);
    return recording;
}

std::unique_ptr<Transport> Recorder::Wrap(std::unique_ptr<Transport> transport, const std::string& address) {
    ForUnit(address);
    return std::make_unique<RecordingTransport>(
        std::move(transport), [this](const std::string& unit) { return ForUnit(unit); }, firmware_);
}

std::shared_ptr<ConnectionTap> Recorder::Tap() {
    return std::make_shared<ConnectionRecorder>(
        [recorder = shared_from_this()](const std::string& unit) { return recorder->ForUnit(unit); },
        firmware_);
}
