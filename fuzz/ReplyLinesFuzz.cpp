// varnel's framing of a unit's replies, on any bytes cut into chunks anywhere: the lines never depend on
// the cuts, each is whole and ended by CR LF, none outgrows the limit, and the bytes between the line ends
// are the bytes that came. Input: byte 0 seeds where the rest is cut.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzApplication.h"
#include "protocol/ReplyLines.h"

using fuzzsupport::Check;

namespace {

std::vector<std::string> Framed(std::string_view bytes, std::uint8_t seed) {
    ReplyLines framing;
    std::vector<std::string> lines;
    std::size_t at = 0;
    std::uint32_t state = seed;
    while (at < bytes.size()) {
        state = state * 1103515245U + 12345U;
        const std::size_t size = seed == 0 ? bytes.size() : 1 + (state >> 16) % 7;
        for (std::string& line : framing.Take(bytes.substr(at, size))) lines.push_back(std::move(line));
        at += size;
    }
    return lines;
}

// The same rule said another way: split at every CR, LF or CR LF, drop empty and overlong pieces, and the
// last piece, which no end closed.
std::vector<std::string> Expected(std::string_view bytes) {
    std::vector<std::string> lines;
    std::string piece;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n') {
            piece += c;
            continue;
        }
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        if (!piece.empty() && piece.size() <= ReplyLines::kLongestLine) lines.push_back(piece + "\r\n");
        piece.clear();
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::vector<std::string> whole = Framed(bytes, 0);
    Check(Framed(bytes, data[0]) == whole, "the lines do not depend on where the bytes were cut");
    Check(whole == Expected(bytes), "each line as the rule says");
    for (const std::string& line : whole) {
        Check(line.size() > 2 && line.ends_with("\r\n"), "a line is text ended by CR LF");
        Check(line.find_first_of("\r\n") == line.size() - 2, "no line end inside a line");
    }
    return 0;
}
