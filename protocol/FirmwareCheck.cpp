#include "protocol/FirmwareCheck.h"

#include "protocol/FirmwareLines.h"

bool FirmwareCheck::Look(const FirmwareLines& lines) {
    const std::int32_t whole = lines.WholeCount();
    for (; looked_ < whole && kind_ == Kind::Unknown; ++looked_) {
        const std::string_view line = lines.Line(looked_);
        if (IsBlankLine(line)) continue;
        if (!StartsLikeARecord(line) || records_ == RecordCheck::Skipped) {
            kind_ = Kind::Other;
            return true;
        }
        // Intel HEX: the blank lines before this one are its lines too, and one holding blanks is a fault.
        kind_ = Kind::IntelHex;
        for (std::int32_t i = 0; i < looked_; ++i)
            if (!hex_.Take(lines.Line(i), i + 1)) return false;
        break;
    }
    if (kind_ != Kind::IntelHex) return true;
    for (; looked_ < whole; ++looked_)
        if (!hex_.Take(lines.Line(looked_), looked_ + 1)) return false;
    return true;
}

std::optional<FirmwareRefusal> FirmwareCheck::Finish(const FirmwareLines& lines) {
    Look(lines);
    if (kind_ == Kind::Unknown) return FirmwareRefusal{0, "holds no lines to send"};
    if (kind_ == Kind::Other) return std::nullopt;
    if (auto problem = hex_.Finish()) return FirmwareRefusal{problem->line, std::move(problem->message)};
    return std::nullopt;
}

std::optional<FirmwareRefusal> CheckFirmware(const FirmwareLines& lines, RecordCheck records) {
    FirmwareCheck check(records);
    return check.Finish(lines);
}
