#pragma once
// Checks an Intel HEX firmware file before it goes to any unit. A damaged record reaches a unit's flash
// as it stands (the unit answers only once the whole file is in), so a file pushed to many units is
// checked record by record first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class FirmwareLines;

struct HexProblem {
    std::int32_t line = 0;  // 1-based, as an editor counts lines
    std::string message;    // what is wrong with that line, plain text without the file's name
};

// Whether the file is to be read as Intel HEX: its first line that holds more than blanks starts with ':',
// after a UTF-8 byte-order mark and blanks if there are any (which CheckIntelHex then reports as a bad
// record: the check must not be skipped because an editor added them). A file in that shape whose later
// line lost its colon is a damaged HEX file, which CheckIntelHex reports, not a file in another format to
// be sent unchecked.
bool LooksLikeIntelHex(const FirmwareLines& lines);

// A line that holds nothing but blanks, after a UTF-8 byte-order mark if there is one: it says nothing of
// the file's format, and a file of nothing else holds nothing to send.
bool IsBlankLine(std::string_view line);
// A line that is not blank and whose first character after the lead-in is ':', as a record's is.
bool StartsLikeARecord(std::string_view line);

// The first problem in the file read as Intel HEX, or nothing when every record is sound: a colon and
// then hex digits only; the length byte matching the record's size; the checksum; a record type from 00
// to 05 with the size that type has; exactly one end record (01), followed by nothing but empty lines.
// Empty lines are allowed anywhere.
std::optional<HexProblem> CheckIntelHex(const FirmwareLines& lines);

// The same check a line at a time, for a file that is looked at as it is read.
class IntelHexCheck {
public:
    // Line `number` (1-based) of the file, lines given in order; false from the first problem on.
    bool Take(std::string_view line, std::int32_t number);
    // Once every line was taken: the first problem, or nothing when every record is sound.
    std::optional<HexProblem> Finish();

private:
    std::int32_t endLine_ = 0;   // line of the end record, 0 before it
    std::int32_t lastLine_ = 0;  // the last non-empty line
    std::optional<HexProblem> problem_;
};
