#pragma once
// The lines of a firmware file, kept compactly: one byte buffer and the offsets where lines begin, not
// one heap string per line, so that a file costs its size without the line ends and 8 bytes a line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class FirmwareLines {
public:
    FirmwareLines() = default;
    // The lines of a file's bytes (read by ReadFirmwareFile): the text ends at the first NUL; a line ends
    // at CR LF, CR or LF (after the line one CR is skipped, then one LF); an unterminated last line is a
    // line; a terminator at the end adds no empty line. Nothing is converted or trimmed. FromBytes copies
    // the bytes; FromBuffer takes them over and squeezes the terminators out in place, so a file's bytes,
    // read once into one buffer, become its lines without a second copy.
    static FirmwareLines FromBytes(std::string_view bytes);
    static FirmwareLines FromBuffer(std::string bytes);

    std::int32_t Count() const { return static_cast<std::int32_t>(starts_.size()); }
    // Line i without its terminator; i must lie in 0 to Count()-1.
    std::string_view Line(std::int32_t i) const {
        const auto index = static_cast<std::size_t>(i);
        const std::size_t begin = starts_[index];
        const std::size_t end = index + 1 < starts_.size() ? starts_[index + 1] : text_.size();
        return std::string_view(text_).substr(begin, end - begin);
    }

    // Where line i's text ends in the lines' bytes laid back to back without terminators: the bytes of
    // lines 0 to i together.
    std::uint64_t TextEnd(std::int32_t i) const {
        const auto index = static_cast<std::size_t>(i) + 1;
        return index < starts_.size() ? starts_[index] : text_.size();
    }

private:
    std::string text_;                   // the lines' bytes, back to back, terminators removed
    std::vector<std::uint64_t> starts_;  // where each line begins in text_; a line ends where the next begins
};
