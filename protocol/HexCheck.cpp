#include "protocol/HexCheck.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "protocol/FirmwareLines.h"

namespace {

// Colon, length, address (2 bytes), type, checksum: the bytes every record has besides its data.
constexpr std::size_t kFrameBytes = 5;
constexpr std::uint8_t kEndRecord = 0x01;

struct RecordType {
    const char* name;
    int dataBytes;  // the size this type always has; -1: any
};

constexpr std::array<RecordType, 6> kRecordTypes{{
    {"data", -1},
    {"end", 0},
    {"extended segment address", 2},
    {"start segment address", 4},
    {"extended linear address", 2},
    {"start linear address", 4},
}};

// Each byte's value as a hex digit, -1 for none: one look-up per digit of a file that may hold millions.
struct HexValues {
    std::int8_t of[256];
    constexpr HexValues() : of() {
        for (std::int8_t& value : of) value = -1;
        for (int i = 0; i < 10; ++i) of['0' + i] = static_cast<std::int8_t>(i);
        for (int i = 0; i < 6; ++i) of['A' + i] = of['a' + i] = static_cast<std::int8_t>(10 + i);
    }
};
constexpr HexValues kHexValues;

int HexValue(char c) {
    return kHexValues.of[static_cast<unsigned char>(c)];
}

std::string Hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

// A character as the message shows it: itself in quotes when printable, else its byte value.
std::string Shown(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
    return "byte 0x" + Hex(byte);
}

std::string DataBytes(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " data byte" : " data bytes");
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// What comes before a record's colon when an editor or a tool added it: a UTF-8 byte-order mark, blanks.
std::size_t LeadIn(std::string_view line) {
    std::size_t at = line.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    while (at < line.size() && IsBlank(line[at])) ++at;
    return at;
}

// The problem with one record on its own, or nothing. `type` receives the record's type when it is sound.
std::optional<std::string> RecordProblem(std::string_view line, std::uint8_t& type) {
    if (line.front() != ':') {
        // A unit takes the line as it stands, lead-in and all, so a record behind one is a bad record.
        const std::size_t leadIn = LeadIn(line);
        if (leadIn < line.size() && line[leadIn] == ':')
            return line.starts_with(kByteOrderMark)
                       ? std::string("the line starts with a UTF-8 byte-order mark before ':'")
                       : std::string("the line starts with a blank before ':'");
        return "the line does not start with ':' as every record does";
    }
    // One pass checks every character and adds up the bytes, a pair of digits at a time: per byte one
    // look-up per digit and one test, since a file may hold millions of them.
    const std::string_view digits = line.substr(1);
    const char* const digit = digits.data();
    const auto notADigit = [digit](std::size_t i) {
        return "character " + std::to_string(i + 2) + " is " + Shown(digit[i]) + ", not a hex digit";
    };
    unsigned sum = 0;
    std::size_t i = 0;
    for (; i + 1 < digits.size(); i += 2) {
        const int high = HexValue(digit[i]);
        const int low = HexValue(digit[i + 1]);
        if ((high | low) < 0) return notADigit(high < 0 ? i : i + 1);
        sum += static_cast<unsigned>(high * 16 + low);
    }
    if (i < digits.size() && HexValue(digit[i]) < 0) return notADigit(i);
    if (digits.size() % 2 != 0)
        return "the record has an odd number of hex digits (" + std::to_string(digits.size()) + ")";
    const std::size_t bytes = digits.size() / 2;
    if (bytes < kFrameBytes)
        return "the record has " + std::to_string(digits.size()) + " hex digits, the shortest record has " +
               std::to_string(kFrameBytes * 2);

    const auto byte = [digit](std::size_t at) {
        return static_cast<std::uint8_t>(HexValue(digit[2 * at]) * 16 + HexValue(digit[2 * at + 1]));
    };
    const std::size_t held = bytes - kFrameBytes;
    const std::uint8_t length = byte(0);
    if (length != held)
        return "the length byte says " + DataBytes(length) + " (0x" + Hex(length) + "), the record holds " +
               std::to_string(held);

    // The checksum is the byte that makes all the record's bytes add up to zero (modulo 256).
    const std::uint8_t checksum = byte(bytes - 1);
    const auto wanted = static_cast<std::uint8_t>(0x100 - ((sum - checksum) & 0xFFu));
    if (checksum != wanted)
        return "checksum is 0x" + Hex(checksum) + ", the record's other bytes call for 0x" + Hex(wanted);

    type = byte(3);
    if (type >= kRecordTypes.size()) return "record type " + Hex(type) + " is none of 00 to 05";
    const RecordType& known = kRecordTypes[type];
    if (known.dataBytes >= 0 && static_cast<std::size_t>(known.dataBytes) != held)
        return std::string(known.name[0] == 'e' ? "an " : "a ") + known.name + " record (" + Hex(type) +
               ") has " +
               (known.dataBytes ? DataBytes(static_cast<std::size_t>(known.dataBytes)) : "no data bytes") +
               ", this one has " + std::to_string(held);
    return std::nullopt;
}

}  // namespace

bool IsBlankLine(std::string_view line) {
    return LeadIn(line) == line.size();
}

bool StartsLikeARecord(std::string_view line) {
    const std::size_t leadIn = LeadIn(line);
    return leadIn < line.size() && line[leadIn] == ':';
}

bool LooksLikeIntelHex(const FirmwareLines& lines) {
    for (std::int32_t i = 0; i < lines.Count(); ++i) {
        const std::string_view line = lines.Line(i);
        if (!IsBlankLine(line)) return StartsLikeARecord(line);
    }
    return false;
}

bool IntelHexCheck::Take(std::string_view line, std::int32_t number) {
    if (problem_) return false;
    if (line.empty()) return true;
    if (endLine_) {
        problem_ = HexProblem{
            number, "only empty lines may follow the end record on line " + std::to_string(endLine_)};
        return false;
    }
    std::uint8_t type = 0;
    if (auto problem = RecordProblem(line, type)) {
        problem_ = HexProblem{number, std::move(*problem)};
        return false;
    }
    if (type == kEndRecord) endLine_ = number;
    lastLine_ = number;
    return true;
}

std::optional<HexProblem> IntelHexCheck::Finish() {
    // Named at the last record, where the end record should have followed; line 1 in a file without any.
    if (!problem_ && !endLine_)
        problem_ = HexProblem{std::max(lastLine_, 1), "the file ends without an end record (01)"};
    return problem_;
}

std::optional<HexProblem> CheckIntelHex(const FirmwareLines& lines) {
    IntelHexCheck check;
    for (std::int32_t i = 0; i < lines.Count() && check.Take(lines.Line(i), i + 1); ++i) {
    }
    return check.Finish();
}
