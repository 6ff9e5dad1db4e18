#pragma once
// The lines of a firmware file, kept compactly: one byte buffer without the line ends, and where each line
// begins in it, 4 bytes a line, in blocks that never move once filled, so that a file costs its size and
// little more, also while it is being read.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class FirmwareLines {
public:
    FirmwareLines() = default;
    FirmwareLines(FirmwareLines&&) noexcept = default;
    FirmwareLines& operator=(FirmwareLines&&) noexcept = default;

    // The lines of a file's bytes (read by ReadFirmwareFile): the text ends at the first NUL; a line ends
    // at CR LF, CR or LF (after the line one CR is skipped, then one LF); an unterminated last line is a
    // line; a terminator at the end adds no empty line. Nothing is converted or trimmed. FromBytes copies
    // the bytes; FromBuffer takes them over and squeezes the terminators out in place, so a file's bytes,
    // read once into one buffer, become its lines without a second copy.
    static FirmwareLines FromBytes(std::string_view bytes);
    static FirmwareLines FromBuffer(std::string bytes);

    // The same, piece by piece, as a file is read: the pieces may be cut anywhere, a line end included.
    // Reserve() makes room for about that many bytes of text beforehand, so that the text never moves.
    void Reserve(std::uint64_t bytes);
    void Append(std::string_view bytes);

    std::int32_t Count() const { return count_; }
    // Of those, the lines known whole while pieces are still to come: the last one may yet grow.
    std::int32_t WholeCount() const { return open_ && !ended_ ? count_ - 1 : count_; }
    // Line i without its terminator; i must lie in 0 to Count()-1.
    std::string_view Line(std::int32_t i) const {
        const std::uint64_t begin = Start(i);
        return std::string_view(text_).substr(begin, TextEnd(i) - begin);
    }

    // Where line i's text ends in the lines' bytes laid back to back without terminators: the bytes of
    // lines 0 to i together.
    std::uint64_t TextEnd(std::int32_t i) const { return i + 1 < count_ ? Start(i + 1) : text_.size(); }

private:
    static constexpr int kBlockShift = 16;  // 64 Ki lines, 256 KiB, a block
    static constexpr std::int32_t kBlockLines = 1 << kBlockShift;

    std::uint64_t Start(std::int32_t i) const {
        const std::uint32_t low = blocks_[static_cast<std::size_t>(i >> kBlockShift)][i & (kBlockLines - 1)];
        return highs_.empty() ? low : (std::uint64_t{High(i)} << 32) | low;
    }
    std::uint32_t High(std::int32_t i) const;
    void StartLine();

    std::string text_;  // the lines' bytes, back to back, terminators removed
    // Where each line begins in text_, its low 32 bits; a line ends where the next begins.
    std::vector<std::unique_ptr<std::uint32_t[]>> blocks_;
    // For a text beyond 4 GiB: from which line on the starts have which high 32 bits.
    std::vector<std::pair<std::int32_t, std::uint32_t>> highs_;
    std::int32_t count_ = 0;
    std::uint64_t size_ = 0;  // the text's bytes so far, where the next line would begin
    // Where the last piece left off.
    bool open_ = false;     // a line has begun and not yet ended
    bool afterCr_ = false;  // a CR ended the last line: an LF that follows belongs to it
    bool ended_ = false;    // a NUL was met: nothing after it counts
};
