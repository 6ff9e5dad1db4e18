#include "protocol/FirmwareLines.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Splits `bytes`, a piece of a file, into lines: `start()` when a line begins, `text(from, count)` for
// each run of a line's bytes. `open` says a line has begun and not ended, `afterCr` that a CR ended the last
// one; both carry over to the next piece. Each kind of line end is found by memchr from a cursor that only
// moves forward, so the piece is read about once whatever its line ends: a character-by-character search
// (find_first_of) makes a library call per byte, and strcspn reads the whole rest of the text on every call
// under AddressSanitizer's strict string checks, which makes a large file quadratic.
template <class Start, class Text>
void Split(std::string_view bytes, bool& open, bool& afterCr, Start&& start, Text&& text) {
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
    lines.Append(bytes);
    return lines;
}

FirmwareLines FirmwareLines::FromBuffer(std::string bytes) {
    const std::size_t nul = bytes.find('\0');
    if (nul != std::string::npos) bytes.resize(nul);

    FirmwareLines lines;
    lines.text_ = std::move(bytes);
    // The text is squeezed towards the front of its own buffer: what is written never passes what is read.
    char* const data = lines.text_.data();
    std::size_t kept = 0;
    Split(
        lines.text_, lines.open_, lines.afterCr_,
        [&] {
            lines.size_ = kept;
            lines.StartLine();
        },
        [&](const char* from, std::size_t count) {
            if (data + kept != from) std::char_traits<char>::move(data + kept, from, count);
            kept += count;
        });
    lines.text_.resize(kept);
    lines.size_ = kept;
    lines.ended_ = nul != std::string::npos;
    // Give back the room only when much of it is wasted (text cut at an early NUL): shrinking copies.
    if (lines.text_.capacity() > 2 * lines.text_.size() + 4096) lines.text_.shrink_to_fit();
    return lines;
}

void FirmwareLines::Reserve(std::uint64_t bytes) {
    text_.reserve(static_cast<std::size_t>(bytes));
}

void FirmwareLines::Append(std::string_view bytes) {
    if (ended_) return;
    if (const std::size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
        bytes = bytes.substr(0, nul);
        ended_ = true;
    }
    Split(
        bytes, open_, afterCr_,
        [this] {
            size_ = text_.size();
            StartLine();
        },
        [this](const char* from, std::size_t count) { text_.append(from, count); });
    size_ = text_.size();
}

void FirmwareLines::StartLine() {
    const std::size_t block = static_cast<std::size_t>(count_ >> kBlockShift);
    if (block == blocks_.size())
        blocks_.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(kBlockLines));
    blocks_[block][count_ & (kBlockLines - 1)] = static_cast<std::uint32_t>(size_);
    const auto high = static_cast<std::uint32_t>(size_ >> 32);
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
