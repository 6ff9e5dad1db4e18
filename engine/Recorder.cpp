#include "engine/Recorder.h"

#include <QDir>
#include <QFileInfo>

#include "engine/ConnectionRecorder.h"
#include "engine/RecordingTransport.h"
#include "engine/Redactor.h"
#include "platform/OutputFile.h"

namespace {

// Why the folder for the recordings cannot be had, or nothing: made when missing, it must be a folder
// this user may write to. The reason names the part of the path at fault.
std::string FolderProblem(const std::string& folder) {
    const QString path = QString::fromStdString(folder);
    QDir().mkpath(path);
    const QFileInfo made(path);
    if (made.isDir()) return made.isWritable() ? std::string() : folder + ": this user may not write there";
    // The nearest part of the path that is there is what stands in the way.
    QFileInfo there = made;
    while (!there.exists() && there.absoluteFilePath() != there.absolutePath())
        there = QFileInfo(there.absolutePath());
    const std::string name = QDir::toNativeSeparators(there.filePath()).toStdString();
    if (!there.isDir()) return name + ": not a folder, where the recordings' folder was to be";
    return name + ": this user may not make the recordings' folder there";
}

}  // namespace

Recorder::Recorder(std::string folder, bool redact, RecordingOrigin origin)
    : folder_(std::move(folder)),
      origin_(std::move(origin)),
      redactor_(redact ? std::make_shared<Redactor>() : nullptr) {
    clock_.start();
    error_ = FolderProblem(folder_);
}

Recorder::~Recorder() = default;

bool Recorder::Ready(std::string& error) const {
    error = error_;
    return error_.empty();
}

std::shared_ptr<Recording> Recorder::ForUnit(const std::string& address) {
    std::shared_ptr<Recording>& recording = units_[address];
    if (recording) return recording;
    // What is there is left as it is, a recording of an earlier run above all: the first name free is
    // this run's. What is no file (a link, a device, a pipe, a folder) is refused when the file is opened.
    std::string path = folder_ + "/" + address + ".jsonl";
    for (int n = 2; QFileInfo::exists(QString::fromStdString(path)) && NotWritableKind(path).empty(); ++n)
        path = folder_ + "/" + address + "-" + std::to_string(n) + ".jsonl";
    recording = std::make_shared<Recording>(path, origin_, address, clock_, redactor_, firmware_, problems_);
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
