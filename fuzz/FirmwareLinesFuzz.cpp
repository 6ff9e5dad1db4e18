// Splitting any file into firmware lines. The lines are checked against the file read another way:
// cut at the first NUL, every CR LF and every lone CR turned into LF, the text must be the lines
// joined by LF, with one LF more when the file ended with a terminator.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/FirmwareLines.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

std::string WithLineFeedsOnly(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find('\0'));
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r') {
            text += bytes[i];
            continue;
        }
        text += '\n';
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const FirmwareLines lines = FirmwareLines::FromBytes(bytes);

    std::string joined;
    for (std::int32_t i = 0; i < lines.Count(); ++i) {
        const std::string_view line = lines.Line(i);
        Check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
        if (i > 0) joined += '\n';
        joined += line;
    }
    const std::string expected = WithLineFeedsOnly(bytes);
    if (!expected.empty() && expected.back() == '\n') joined += '\n';
    Check(joined == expected);
    return 0;
}
