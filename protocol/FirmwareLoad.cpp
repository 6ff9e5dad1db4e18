#include "protocol/FirmwareLoad.h"

namespace {

// About a millisecond's reading, splitting and checking: the clock is read once a piece.
constexpr std::size_t kPieceBytes = 1 << 20;

}  // namespace

FirmwareLoad::FirmwareLoad(const std::string& path, FirmwarePipes pipes, RecordCheck records)
    : reader_(path, pipes), check_(records), piece_(std::make_unique_for_overwrite<char[]>(kPieceBytes)) {
    // The text takes the file's size at most, reserved now so that it never moves while it grows.
    lines_.Reserve(reader_.SizeWhenOpened());
}

bool FirmwareLoad::Step(std::chrono::milliseconds budget) {
    const auto until = std::chrono::steady_clock::now() + budget;
    for (;;) {
        const std::size_t got = reader_.Read(piece_.get(), kPieceBytes);
        if (got > 0) {
            lines_.Append(std::string_view(piece_.get(), got));
            bytesRead_ += got;
            if (digest_) digest_->addData(QByteArrayView(piece_.get(), static_cast<qsizetype>(got)));
        } else {
            lines_.End();
        }
        if (got == 0 || !check_.Look(lines_)) {
            refusal_ = check_.Finish(lines_);
            piece_.reset();
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

std::string FirmwareLoad::Sha256() const {
    return digest_ ? digest_->result().toHex().toStdString() : std::string();
}
