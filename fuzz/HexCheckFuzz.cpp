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
#include <utility>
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

// Appends a record's text to `file`, digits in capitals, written straight in: the target writes a record
// for nearly every input byte, so per byte it does no more than the check it feeds.
void AppendRecord(std::string& file, std::uint8_t type, std::uint16_t address, std::string_view data) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::size_t at = file.size();
    file.resize(at + 1 + 2 * (5 + data.size()));
    char* out = file.data() + at;
    *out++ = ':';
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

    // One string holds the whole file; each record is known by where it lies and the line it is on,
    // counted from the line ends as they are written: "\n\n" adds an empty line.
    struct Placed {
        std::size_t at;
        std::size_t size;
        std::int32_t line;
    };
    std::vector<Placed> records;
    records.reserve(kMostDataRecords + 3);
    std::string file;
    file.reserve(19 * (1 + 2 * 5 + 2) + 2 * bytes.size());
    std::int32_t line = 1;
    const auto add = [&](std::uint8_t type, std::uint16_t address, std::string_view data) {
        static constexpr std::string_view kEnds[] = {"\n", "\r\n", "\r", "\n\n"};
        const std::string_view end =
            kEnds[static_cast<std::uint8_t>(bytes[records.size() % bytes.size()]) % 4];
        const std::size_t at = file.size();
        AppendRecord(file, type, address, data);
        records.push_back({at, file.size() - at, line});
        file.append(end);
        line += end == "\n\n" ? 2 : 1;
    };

    add(0x04, 0, "\x08\x00"sv);
    std::uint16_t address = 0;
    // A few records show every rule; more would only make each input slower to check.
    while (!input.Empty() && records.size() < kMostDataRecords + 1) {
        const std::string_view data = input.Take(input.Byte() % 33);
        add(0x00, address, data);
        address = static_cast<std::uint16_t>(address + data.size());
    }
    add(0x05, 0, "\x08\x00\x01\x31"sv);
    add(0x01, 0, {});
    Check(!CheckIntelHex(FirmwareLines::FromBytes(file)));

    const Placed& record = records[changedRecord % records.size()];
    const std::size_t at = changedAt % record.size;
    char& changed = file[record.at + at];
    const char after = static_cast<char>(changedTo);
    // A line end or NUL would make other lines; the same digit in the other case is no change.
    if (after == '\r' || after == '\n' || after == '\0' || after == changed) return;
    if (at > 0 && HexValue(after) == HexValue(changed)) return;
    changed = after;
    const auto problem = CheckIntelHex(FirmwareLines::FromBytes(file));
    Check(problem.has_value());
    Check(problem->line == record.line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CheckAnyFile(bytes);
    if (!bytes.empty()) CheckWrittenFile(bytes);
    return 0;
}
