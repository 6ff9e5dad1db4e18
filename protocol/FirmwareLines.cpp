#include "protocol/FirmwareLines.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Calls line(begin, end) for each line of `text`, in order; returns the number of lines. Each kind of
// line end is found by memchr from a cursor that only moves forward, so the text is read about once
// whatever its line ends: a character-by-character search (find_first_of) makes a library call per byte,
// slow under the sanitizers, and strcspn reads the whole rest of the text on every call under
// AddressSanitizer's strict string checks, which makes a large file quadratic.
template <class LineFn>
std::size_t ForEachLine(const std::string& text, LineFn&& line) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    const auto next = [data, size](char end, std::size_t from) {
        const void* found = std::memchr(data + from, end, size - from);
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
    };
    std::size_t cr = next('\r', 0);
    std::size_t lf = next('\n', 0);
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < size) {
        if (cr < i) cr = next('\r', i);
        if (lf < i) lf = next('\n', i);
        const std::size_t end = std::min(cr, lf);
        line(i, end);
        ++count;
        i = end;
        if (i < size && data[i] == '\r') ++i;
        if (i < size && data[i] == '\n') ++i;
    }
    return count;
}

}  // namespace

FirmwareLines FirmwareLines::FromBytes(std::string_view bytes) {
    return FromBuffer(std::string(bytes.substr(0, bytes.find('\0'))));
}

FirmwareLines FirmwareLines::FromBuffer(std::string bytes) {
    const std::size_t nul = bytes.find('\0');
    if (nul != std::string::npos) bytes.resize(nul);

    FirmwareLines lines;
    // Count first, so the offsets take exactly their room and never a doubled one while growing.
    lines.starts_.reserve(ForEachLine(bytes, [](std::size_t, std::size_t) {}));
    char* const data = bytes.data();
    std::size_t kept = 0;
    ForEachLine(bytes, [&](std::size_t begin, std::size_t end) {
        lines.starts_.push_back(kept);
        if (kept != begin) std::char_traits<char>::move(data + kept, data + begin, end - begin);
        kept += end - begin;
    });
    bytes.resize(kept);
    // Give back the room only when much of it is wasted (text cut at an early NUL): shrinking copies.
    if (bytes.capacity() > 2 * bytes.size() + 4096) bytes.shrink_to_fit();
    lines.text_ = std::move(bytes);
    return lines;
}
