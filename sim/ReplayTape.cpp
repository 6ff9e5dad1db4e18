#include "sim/ReplayTape.h"

namespace sim {

bool ReplayTape::Open(const std::string& path, std::string& error) {
    file_.setFileName(QString::fromStdString(path));
    if (!file_.open(QIODevice::ReadOnly)) {
        error = path + ": " + file_.errorString().toStdString();
        return false;
    }
    reader_ = std::make_unique<RecordingReader>(file_, path);
    return true;
}

const ReplayStep* ReplayTape::Peek(std::size_t ahead) {
    while (ahead_.size() <= ahead && !ended_ && reader_) {
        std::string error;
        std::optional<ReplayStep> step = reader_->Next(error);
        if (step) {
            if (std::string wrong = check_.Take(*step); !wrong.empty()) error = reader_->Where(wrong);
        }
        if (!error.empty()) {
            error_ = error + " (the file changed since it was checked)";
            ended_ = true;
            break;
        }
        if (!step) {
            ended_ = true;
            break;
        }
        ahead_.push_back(std::move(*step));
    }
    return ahead < ahead_.size() ? &ahead_[ahead] : nullptr;
}

void ReplayTape::Pop() {
    if (ahead_.empty()) return;
    ahead_.pop_front();
    ++played_;
}

}  // namespace sim
