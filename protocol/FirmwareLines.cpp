#include "protocol/FirmwareLines.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Splits `bytes`, a piece of a file, into lines: `start()` when a line begins, `text(from, count)` for
// each run of a line's bytes, `ended()` when its end came. `open` says a line has begun and not ended,
// `afterCr` that a CR ended the last one; both carry over to the next piece. Each kind of line end is found
// by memchr from a cursor that only moves forward, so the piece is read about once whatever its line ends: a
// character-by-character search (find_first_of) makes a library call per byte, and strcspn reads the whole
// rest of the text on every call under AddressSanitizer's strict string checks, which makes a large file
// quadratic.
template <class Start, class Text, class Ended>
void Split(std::string_view bytes, bool& open, bool& afterCr, Start&& start, Text&& text, Ended&& ended) {
    const char* const data = bytes.data();
    const std::size_t size = bytes.size();
    const auto next = [data, size](char end, std::size_t from) {
        const void* found = std::memchr(data + from, end, size - from);
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
    };
    std::size_t i = 0;
    if (afterCr && size > 0) {
        afterCr = false;
        if (data[0] == '\n') i = 1;
    }
    std::size_t cr = next('\r', i);
    std::size_t lf = next('\n', i);
    while (i < size) {
        if (!open) {
            start();
            open = true;
        }
        if (cr < i) cr = next('\r', i);
        if (lf < i) lf = next('\n', i);
        const std::size_t end = std::min(cr, lf);
        if (end > i) text(data + i, end - i);
        i = end;
        if (i == size) return;  // the line goes on in the next piece
        open = false;
        ended();
        if (data[i] == '\r' && ++i == size) {
            afterCr = true;
            return;
        }
        if (data[i] == '\n') ++i;
    }
}

}  // namespace

FirmwareLines FirmwareLines::FromBytes(std::string_view bytes) {
    FirmwareLines lines;
    lines.Reserve(bytes.size());
    lines.Append(bytes);
    lines.End();
    return lines;
}

void FirmwareLines::Reserve(std::uint64_t bytes) {
    // CR LF for an LF alone costs a byte more than the file; a few lines' worth is spared for it.
    text_.reserve(static_cast<std::size_t>(bytes + bytes / 32 + 64));
}

void FirmwareLines::Append(std::string_view bytes) {
    if (cut_) return;
    if (const std::size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
        bytes = bytes.substr(0, nul);
        cut_ = true;
    }
    Split(
        bytes, open_, afterCr_, [this] { StartLine(); },
        [this](const char* from, std::size_t count) { text_.append(from, count); },
        [this] { text_.append(kEnd); });
}

void FirmwareLines::End() {
    if (open_) text_.append(kEnd);
    open_ = false;
    cut_ = true;
}

void FirmwareLines::StartLine() {
    const auto at = static_cast<std::uint64_t>(text_.size());
    const std::size_t block = static_cast<std::size_t>(count_ >> kBlockShift);
    if (block == blocks_.size())
        blocks_.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(kBlockLines));
    blocks_[block][count_ & (kBlockLines - 1)] = static_cast<std::uint32_t>(at);
    const auto high = static_cast<std::uint32_t>(at >> 32);
    if (high != (highs_.empty() ? 0 : highs_.back().second)) highs_.emplace_back(count_, high);
    ++count_;
}

std::uint32_t FirmwareLines::High(std::int32_t i) const {
    // The last entry that begins at or before line i.
    const auto after =
        std::upper_bound(highs_.begin(), highs_.end(), i,
                         [](std::int32_t line, const auto& entry) { return line < entry.first; });
    return after == highs_.begin() ? 0 : std::prev(after)->second;
}

std::int32_t FirmwareLines::LineAt(std::uint64_t at) const {
    // The last line that begins at or before `at`.
    std::int32_t low = 0;
    std::int32_t high = count_ - 1;
    while (low < high) {
        const std::int32_t mid = low + (high - low + 1) / 2;
        if (Start(mid) <= at)
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}
