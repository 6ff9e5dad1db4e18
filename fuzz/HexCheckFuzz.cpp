// Checking any file as Intel HEX. Two ways in from one input:
// - the bytes as a file: the check names a line that exists, in one line of plain text, and a file it
//   passes does look like Intel HEX;
// - the bytes as the data of a file written the right way (up to 16 data records of varying size, any
//   line ends): the check passes it; with one character of one record then changed to any other value
//   (not a line end), the check names exactly that record's line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/FirmwareLines.h"
#include "protocol/HexCheck.h"

using namespace std::string_view_literals;

namespace {

constexpr std::size_t kMostDataRecords = 16;

void Check(bool condition) {
    if (!condition) std::abort();
}

// Takes bytes off the front of the input, zeros once it runs out.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    std::uint8_t Byte() {
        if (bytes_.empty()) return 0;
        const auto byte = static_cast<std::uint8_t>(bytes_.front());
        bytes_.remove_prefix(1);
        return byte;
    }
    // Up to `count` bytes off the front; fewer once it runs out.
    std::string_view Take(std::size_t count) {
        const std::string_view taken = bytes_.substr(0, count);
        bytes_.remove_prefix(taken.size());
        return taken;
    }
    bool Empty() const { return bytes_.empty(); }

private:
    std::string_view bytes_;
};

// A record's text, digits in capitals. Written straight into one string: the target builds a record for
// nearly every input byte, so per byte it does no more than the check it feeds.
std::string Record(std::uint8_t type, std::uint16_t address, std::string_view data) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(1 + 2 * (5 + data.size()), ':');
    char* out = text.data() + 1;
    unsigned sum = 0;
    const auto put = [&](std::uint8_t byte) {
        sum += byte;
        *out++ = kDigits[byte >> 4];
        *out++ = kDigits[byte & 0x0F];
    };
    put(static_cast<std::uint8_t>(data.size()));
    put(static_cast<std::uint8_t>(address >> 8));
    put(static_cast<std::uint8_t>(address & 0xFF));
    put(type);
    for (const char byte : data) put(static_cast<std::uint8_t>(byte));
    put(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    return text;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void CheckAnyFile(std::string_view bytes) {
    const FirmwareLines lines = FirmwareLines::FromBytes(bytes);
    const auto problem = CheckIntelHex(lines);
    if (!problem) {
        Check(LooksLikeIntelHex(lines));
        return;
    }
    Check(problem->line >= 1 && problem->line <= std::max<std::int32_t>(lines.Count(), 1));
    Check(!problem->message.empty());
    Check(problem->message.find_first_of("\r\n") == std::string::npos);
}

void CheckWrittenFile(std::string_view bytes) {
    Reader input(bytes);
    const std::uint8_t changedRecord = input.Byte();
    const std::uint8_t changedAt = input.Byte();
    const std::uint8_t changedTo = input.Byte();

    std::vector<std::string> records{Record(0x04, 0, "\x08\x00"sv)};
    std::uint16_t address = 0;
    // A few records show every rule; more would only make each input slower to check.
    while (!input.Empty() && records.size() < kMostDataRecords + 1) {
        const std::string_view data = input.Take(input.Byte() % 33);
        records.push_back(Record(0x00, address, data));
        address = static_cast<std::uint16_t>(address + data.size());
    }
    records.push_back(Record(0x05, 0, "\x08\x00\x01\x31"sv));
    records.push_back(Record(0x01, 0, {}));

    const auto write = [&bytes](const std::vector<std::string>& lines) {
        static constexpr std::string_view kEnds[] = {"\n", "\r\n", "\r", "\n\n"};
        std::size_t size = 0;
        for (const std::string& line : lines) size += line.size() + 2;
        std::string file;
        file.reserve(size);
        for (std::size_t i = 0; i < lines.size(); ++i)
            file.append(lines[i]).append(kEnds[static_cast<std::uint8_t>(bytes[i % bytes.size()]) % 4]);
        return file;
    };
    Check(!CheckIntelHex(FirmwareLines::FromBytes(write(records))));

    const std::size_t r = changedRecord % records.size();
    std::string& record = records[r];
    const std::size_t at = changedAt % record.size();
    const char before = record[at];
    const char after = static_cast<char>(changedTo);
    // A line end or NUL would make other lines; the same digit in the other case is no change.
    if (after == '\r' || after == '\n' || after == '\0' || after == before) return;
    if (at > 0 && HexValue(after) == HexValue(before)) return;
    record[at] = after;
    const FirmwareLines lines = FirmwareLines::FromBytes(write(records));
    const auto problem = CheckIntelHex(lines);
    Check(problem.has_value());
    // The changed record's line: each line end "\n\n" adds an empty line.
    std::int32_t line = 0;
    while (line < lines.Count() && lines.Line(line) != record) ++line;
    Check(problem->line == line + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CheckAnyFile(bytes);
    if (!bytes.empty()) CheckWrittenFile(bytes);
    return 0;
}
