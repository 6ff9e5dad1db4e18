#pragma once
// The lines of a firmware file, kept compactly: one byte buffer and the offsets where lines end, not
// one heap string per line, so that a file of a million lines costs little more than its size.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class FirmwareLines {
public:
    FirmwareLines() = default;
    // Splits raw file bytes: the text ends at the first NUL; a line ends at CR LF, CR or LF (after the
    // line one CR is skipped, then one LF); an unterminated last line is a line; a terminator at the
    // end adds no empty line. Nothing is converted or trimmed.
    static FirmwareLines FromBytes(std::string_view bytes);

    std::int32_t Count() const { return static_cast<std::int32_t>(starts_.size()); }
    // Line i without its terminator; i must lie in 0 to Count()-1.
    std::string_view Line(std::int32_t i) const;

private:
    std::string text_;                   // the lines' bytes, back to back, terminators removed
    std::vector<std::uint64_t> starts_;  // where each line begins in text_; a line ends where the next begins
};
