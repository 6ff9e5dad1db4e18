#pragma once
// The lines of a firmware file, kept compactly and as they go on the wire: one byte buffer holding every
// line followed by CR LF, and where each line begins in it, 4 bytes a line, in blocks that never move once
// filled. A file costs its size and little more, also while it is being read, and a stream hands the
// connection runs of many lines straight from the buffer.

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
    // line; a terminator at the end adds no empty line. Nothing is converted or trimmed.
    static FirmwareLines FromBytes(std::string_view bytes);

    // The same, piece by piece, as a file is read: the pieces may be cut anywhere, a line end included.
    // Reserve() makes room for about that many bytes beforehand, so that the buffer never moves; End() says
    // the file has ended, which makes an unterminated last line whole.
    void Reserve(std::uint64_t bytes);
    void Append(std::string_view bytes);
    void End();

    std::int32_t Count() const { return count_; }
    // Of those, the lines known whole while pieces are still to come: the last one may yet grow.
    std::int32_t WholeCount() const { return open_ && !cut_ ? count_ - 1 : count_; }
    // Line i without its terminator; i must lie in 0 to Count()-1.
    std::string_view Line(std::int32_t i) const {
        const std::uint64_t begin = WireStart(i);
        const std::uint64_t end = i + 1 == count_ && open_ ? text_.size() : WireStart(i + 1) - kEnd.size();
        return std::string_view(text_).substr(begin, end - begin);
    }

    // Once ended: every line, each followed by CR LF, back to back, as a stream sends them.
    std::string_view Wire() const { return text_; }
    // Where line i begins in Wire(); i may be Count(), where the wire ends.
    std::uint64_t WireStart(std::int32_t i) const { return i < count_ ? Start(i) : text_.size(); }
    // The line that holds byte `at` of Wire(); at must lie within it.
    std::int32_t LineAt(std::uint64_t at) const;

private:
    static constexpr std::string_view kEnd = "\r\n";
    static constexpr int kBlockShift = 16;  // 64 Ki lines, 256 KiB, a block
    static constexpr std::int32_t kBlockLines = 1 << kBlockShift;

    std::uint64_t Start(std::int32_t i) const {
        const std::uint32_t low = blocks_[static_cast<std::size_t>(i >> kBlockShift)][i & (kBlockLines - 1)];
        return highs_.empty() ? low : (std::uint64_t{High(i)} << 32) | low;
    }
    std::uint32_t High(std::int32_t i) const;
    void StartLine();

    std::string text_;  // the lines, each followed by CR LF, whatever ended it in the file
    // Where each line begins in text_, its low 32 bits; a line ends where the next begins.
    std::vector<std::unique_ptr<std::uint32_t[]>> blocks_;
    // For a text beyond 4 GiB: from which line on the starts have which high 32 bits.
    std::vector<std::pair<std::int32_t, std::uint32_t>> highs_;
    std::int32_t count_ = 0;
    // Where the last piece left off.
    bool open_ = false;     // a line has begun and not yet ended
    bool afterCr_ = false;  // a CR ended the last line: an LF that follows belongs to it
    bool cut_ = false;      // a NUL was met, or the file ended: nothing after it counts
};
