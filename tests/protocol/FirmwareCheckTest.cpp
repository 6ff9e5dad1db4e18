// The checks before any unit is asked to take a file: nothing to send, a damaged Intel HEX record, and
// everything else let through; the same verdict whether the file is looked at whole or as it is read.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/FirmwareCheck.h"
#include "protocol/FirmwareLines.h"

namespace {

const std::string kData = ":10010000214601360121470136007EFE09D2190140\r\n";
const std::string kEnd = ":00000001FF\r\n";

struct CheckCase {
    const char* what;
    std::string file;
    RecordCheck records;
    std::optional<FirmwareRefusal> refusal;
};

void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << c.what;
}

class FirmwareCheckTest : public ::testing::TestWithParam<CheckCase> {};

void ExpectRefusal(const std::optional<FirmwareRefusal>& got, const std::optional<FirmwareRefusal>& wanted) {
    ASSERT_EQ(got.has_value(), wanted.has_value()) << (got ? got->reason : "let through");
    if (!got) return;
    EXPECT_EQ(got->line, wanted->line);
    EXPECT_EQ(got->reason, wanted->reason);
}

TEST_P(FirmwareCheckTest, RefusesOnlyWhatWouldHarmAUnitWholeOrPieceByPiece) {
    ExpectRefusal(CheckFirmware(FirmwareLines::FromBytes(GetParam().file), GetParam().records),
                  GetParam().refusal);
    // Looked at after every few bytes, as a file is while it is read.
    FirmwareLines lines;
    FirmwareCheck check(GetParam().records);
    for (std::size_t at = 0; at < GetParam().file.size(); at += 7) {
        lines.Append(std::string_view(GetParam().file).substr(at, 7));
        if (!check.Look(lines)) break;
    }
    ExpectRefusal(check.Finish(lines), GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FirmwareCheckTest,
    ::testing::Values(
        CheckCase{"Empty", "", RecordCheck::IntelHex, FirmwareRefusal{0, "holds no lines to send"}},
        CheckCase{"BlankLinesOnly", "\r\n  \n\t\r\n", RecordCheck::Skipped,
                  FirmwareRefusal{0, "holds no lines to send"}},
        CheckCase{"SoundHex", "\r\n" + kData + kData + kEnd + "\r\n", RecordCheck::IntelHex, std::nullopt},
        CheckCase{"DamagedHex", kData + kData + ":10010000214601360121470136007EFE09D2190141\r\n" + kEnd,
                  RecordCheck::IntelHex,
                  FirmwareRefusal{3, "checksum is 0x41, the record's other bytes call for 0x40"}},
        CheckCase{"DamagedHexUnchecked", kData + "text\r\n" + kEnd, RecordCheck::Skipped, std::nullopt},
        // Blanks before the first record would go to the unit with it.
        CheckCase{"BlanksBeforeTheFirstRecord", "\r\n \r\n" + kData + kEnd, RecordCheck::IntelHex,
                  FirmwareRefusal{2, "the line does not start with ':' as every record does"}},
        CheckCase{"AnotherFormat", "S00600004844521B\r\n:not a record\r\n", RecordCheck::IntelHex,
                  std::nullopt}),
    [](const ::testing::TestParamInfo<CheckCase>& param) { return std::string(param.param.what); });

}  // namespace
