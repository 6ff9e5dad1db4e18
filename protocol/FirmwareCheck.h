#pragma once
// The checks a firmware file passes before any unit is asked to take it, the same in the window and in
// varnel. A file with no line to send is refused: a unit told to update would be left with nothing, or with
// blank lines as its firmware. So is an Intel HEX file with a damaged record, which would reach the unit's
// flash as it stands (the unit answers only once the whole file is in). Any other file goes as it stands:
// some units take other formats.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/HexCheck.h"

class FirmwareLines;

struct FirmwareRefusal {
    std::int32_t line = 0;  // 1-based, as an editor counts lines; 0: the file as a whole
    std::string reason;     // plain text without the file's name
};

// Whether an Intel HEX file's records are checked (varnel's --no-hex-check leaves them unchecked).
enum class RecordCheck { IntelHex, Skipped };

// Looks at a file's lines as they come, so that a large file is checked while it is read.
class FirmwareCheck {
public:
    explicit FirmwareCheck(RecordCheck records = RecordCheck::IntelHex) : records_(records) {}

    // Looks at the whole lines of `lines` not yet looked at; false once the file is refused.
    bool Look(const FirmwareLines& lines);
    // Once the file is read whole: why it is refused, or nothing when it may be sent.
    std::optional<FirmwareRefusal> Finish(const FirmwareLines& lines);

private:
    RecordCheck records_;
    std::int32_t looked_ = 0;  // lines looked at
    enum class Kind {
        Unknown,
        IntelHex,
        Other
    } kind_ = Kind::Unknown;  // decided by the first non-blank line
    IntelHexCheck hex_;
};

// The same for a file read whole.
std::optional<FirmwareRefusal> CheckFirmware(const FirmwareLines& lines,
                                             RecordCheck records = RecordCheck::IntelHex);
