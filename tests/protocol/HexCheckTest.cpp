/*
 * Runs CheckIntelHex and LooksLikeIntelHex over small files held as strings, each turned into
 * lines by FirmwareLines::FromBytes first. The check yields either nothing or one problem with a
 * line number and a message, and the tables pin both exactly. A sweep then changes the sound
 * records digit by digit to show that no such change slips through. The shape test is the looser
 * of the two: it accepts a byte-order mark or blanks before the first colon, which the check
 * reports as a problem.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/FirmwareLines.h"
#include "protocol/HexCheck.h"

using namespace std::string_literals;

namespace {

// Sound records, each checked by hand: the bytes after the colon add up to zero modulo 256.
const std::string kAddress = ":020000040800F2";                           // extended linear address
// The error cases below repeat this record with small changes and count characters in it, so a new
// value here means new literals and positions there. It has 42 digits after the colon, and its
// bytes add up to 0x400.
const std::string kData = ":10010000214601360121470136007EFE09D2190140";  // 16 data bytes
const std::string kStart = ":0400000508000131BD";                         // start linear address
// With no data bytes this is also the shortest record there can be: ten digits for length,
// address, type and checksum.
const std::string kEnd = ":00000001FF";

// One file and the verdict expected on it. The file is a std::string so that a NUL byte can be
// part of it.
struct HexCase {
    const char* what;
    // Lines may end in LF or CR LF, and the last one may have no end at all.
    std::string file;
    std::optional<std::int32_t> line;  // none: the file is sound
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HexCase. A failure then shows the case's name instead of a dump of the object.
void PrintTo(const HexCase& c, std::ostream* out) {
    *out << c.what;
}

class CheckIntelHexTest : public ::testing::TestWithParam<HexCase> {};

// The message is compared whole, so a change of wording in the check has to be made in the table
// too.
TEST_P(CheckIntelHexTest, NamesTheFirstBadLineOrNothing) {
    const auto problem = CheckIntelHex(FirmwareLines::FromBytes(GetParam().file));
    if (!GetParam().line) {
        // The streamed text is evaluated only when the expectation fails, and then problem holds a
        // value, so reading through it is valid here.
        EXPECT_FALSE(problem) << "line " << problem->line << ": " << problem->message;
        return;
    }
    // Has to be an ASSERT: it leaves the test when there is no problem, before the next lines read
    // through the empty optional.
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->line, *GetParam().line);
    EXPECT_EQ(problem->message, GetParam().message);
}

// Characters are counted from 1 with the colon as the first, so a blank after the eleven
// characters of the end record is character 12. Several cases break one rule only, with a checksum
// that still fits: 01+00+00+01+AA+54 is 0x100. Others break two and fix which is named:
// TwoDigitsLost also spoils the sum, yet the length is reported. A missing end record is named on
// the last line that is not empty. The lambda makes each name part of a test name, so names must
// be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, CheckIntelHexTest,
    ::testing::Values(
        HexCase{"Sound", kAddress + "\n" + kData + "\n" + kStart + "\n" + kEnd + "\n", {}, ""},
        HexCase{"SoundWithCrLfLowerCaseAndEmptyLines",
                kAddress + "\r\n\r\n:10010000214601360121470136007efe09d2190140\r\n" + kEnd + "\r\n\r\n\n",
                {},
                ""},
        HexCase{"SoundWithoutLastTerminator", kData + "\n" + kEnd, {}, ""},
        HexCase{"Checksum", kAddress + "\n:10010000214601360121470136007EFE09D2190141\n" + kEnd, 2,
                "checksum is 0x41, the record's other bytes call for 0x40"},
        HexCase{"ChecksumOfAChangedDataByte", ":10010000214601360121470136007EFE09D3190140\n" + kEnd, 1,
                "checksum is 0x40, the record's other bytes call for 0x3F"},
        HexCase{"Space", ":1001000021460136012147013600 7EFE09D2190140\n" + kEnd, 1,
                "character 30 is ' ', not a hex digit"},
        HexCase{"TrailingSpace", kData + "\n" + kEnd + " \n", 2, "character 12 is ' ', not a hex digit"},
        HexCase{"ControlByte", ":10010000\t214601360121470136007EFE09D2190140\n" + kEnd, 1,
                "character 10 is byte 0x09, not a hex digit"},
        HexCase{"NotADigitSecondInItsPair",
                ":10010000214601360121470136007G" + kData.substr(31) + "\n" + kEnd, 1,
                "character 31 is 'G', not a hex digit"},
        HexCase{"TwoNonDigitsInOnePairTheFirstIsNamed",
                ":10010000214601360121470136007EFE09D21901xy\n" + kEnd, 1,
                "character 42 is 'x', not a hex digit"},
        HexCase{"HighByte",
                ":1001000021460136012147013600\xE9"
                "EFE09D2190140\n" +
                    kEnd,
                1, "character 30 is byte 0xE9, not a hex digit"},
        HexCase{"TwoDigitsLost", ":10010000214601360121470136007EFE09D21940\n" + kEnd, 1,
                "the length byte says 16 data bytes (0x10), the record holds 15"},
        HexCase{"OneDigitLost", ":10010000214601360121470136007EFE09D219040\n" + kEnd, 1,
                "the record has an odd number of hex digits (41)"},
        HexCase{"TooShort", ":000001FF\n" + kEnd, 1,
                "the record has 8 hex digits, the shortest record has 10"},
        HexCase{"ColonAlone", kData + "\n:\n" + kEnd, 2,
                "the record has 0 hex digits, the shortest record has 10"},
        HexCase{"UnknownType", ":00000006FA\n" + kEnd, 1, "record type 06 is none of 00 to 05"},
        HexCase{"EndRecordWithData", kData + "\n:01000001AA54\n", 2,
                "an end record (01) has no data bytes, this one has 1"},
        HexCase{"AddressRecordOfThreeBytes", ":03000004000102F6\n" + kEnd, 1,
                "an extended linear address record (04) has 2 data bytes, this one has 3"},
        HexCase{"LaterLineWithoutColon", kData + "\n020000040800F2\n" + kEnd, 2,
                "the line does not start with ':' as every record does"},
        HexCase{"ByteOrderMarkFirst", "\xEF\xBB\xBF" + kAddress + "\n" + kEnd, 1,
                "the line starts with a UTF-8 byte-order mark before ':'"},
        HexCase{"BlankBeforeTheColon", kAddress + "\n\t " + kData + "\n" + kEnd, 2,
                "the line starts with a blank before ':'"},
        HexCase{"BlanksOnlyLineFirst", "  \n" + kData + "\n" + kEnd, 1,
                "the line does not start with ':' as every record does"},
        HexCase{"NoEndRecord", kAddress + "\n" + kData + "\n\n", 2,
                "the file ends without an end record (01)"},
        HexCase{"EndRecordCutOffAtANul", kData + "\n\0"s + kEnd + "\n", 1,
                "the file ends without an end record (01)"},
        HexCase{"SecondEndRecord", kData + "\n" + kEnd + "\n\n" + kEnd + "\n", 4,
                "only empty lines may follow the end record on line 2"},
        HexCase{"RecordAfterEnd", kEnd + "\n" + kData + "\n", 2,
                "only empty lines may follow the end record on line 1"},
        HexCase{"SpaceAfterEnd", kData + "\n" + kEnd + "\n \n", 3,
                "only empty lines may follow the end record on line 2"},
        HexCase{"FirstOfTwoProblems", kAddress + "\n\n\n" + ":00000006FA\n:000001FF\n" + kEnd, 4,
                "record type 06 is none of 00 to 05"}),
    [](const ::testing::TestParamInfo<HexCase>& param) { return std::string(param.param.what); });

// Any one hex digit changed to any other value breaks the record it is in: the record's bytes then add up
// to something else, whatever rule notices it first. The problem is named on that record's line.
TEST(CheckIntelHex, EverySingleDigitChangeIsCaughtOnItsLine) {
    // The end record has to stay last, since records after it would be a problem of their own and
    // hide the one being tested.
    const std::vector<std::string> records{kAddress, kData, kStart, kEnd};
    const std::string digits = "0123456789ABCDEF";
    int changes = 0;
    for (std::size_t r = 0; r < records.size(); ++r) {
        // Starts at 1 to leave the colon alone; only digits are changed.
        for (std::size_t at = 1; at < records[r].size(); ++at) {
            for (const char digit : digits) {
                // Putting the same digit back would leave the file sound and fail the assertion
                // below. The records are in upper case, so exactly one of the 16 digits is skipped
                // at each position.
                if (digit == records[r][at]) continue;
                // A fresh copy each time, so that the file differs from the sound one in a single
                // digit.
                std::vector<std::string> changed = records;
                // A digit moves its byte by 1 to 15, or by 16 to 240 in the upper half. Neither is
                // a multiple of 256, so the sum cannot come back to zero.
                changed[r][at] = digit;
                std::string file;
                for (const std::string& record : changed) file += record + "\r\n";
                const auto problem = CheckIntelHex(FirmwareLines::FromBytes(file));
                ASSERT_TRUE(problem) << changed[r];
                // The index r starts at 0, line numbers at 1.
                EXPECT_EQ(problem->line, static_cast<std::int32_t>(r + 1))
                    << changed[r] << ": " << problem->message;
                ++changes;
            }
        }
    }
    // Fifteen other values for each of the 84 digits in the four records, 1260 in all. This fails
    // if the loops ever skip a position, which would otherwise pass unnoticed.
    EXPECT_EQ(changes, 15 * (14 + 42 + 18 + 10));
}

// A file and whether it should be taken for Intel HEX at all, sound or not.
struct ShapeCase {
    const char* what;
    std::string file;
    bool hex;
};

void PrintTo(const ShapeCase& c, std::ostream* out) {
    *out << c.what;
}

class LooksLikeIntelHexTest : public ::testing::TestWithParam<ShapeCase> {};

// Lines holding only blanks are passed over like empty ones, as the case with a blank and a tab on
// its second line shows. With no other line left the answer is false.
TEST_P(LooksLikeIntelHexTest, DecidesByTheFirstNonEmptyLine) {
    EXPECT_EQ(LooksLikeIntelHex(FirmwareLines::FromBytes(GetParam().file)), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LooksLikeIntelHexTest,
    ::testing::Values(ShapeCase{"Records", kData + "\n" + kEnd + "\n", true},
                      ShapeCase{"EmptyLinesFirst", "\n\r\n" + kData + "\n", true},
                      // A later line without its colon is damage that the check names, not another format.
                      ShapeCase{"LaterLineWithoutColon", kData + "\nhello\n", true},
                      ShapeCase{"MotorolaRecords", "S00F000068656C6C6F202020202000003C\nS9030000FC\n", false},
                      ShapeCase{"TextFirst", "firmware v2\n" + kData + "\n", false},
                      // What an editor puts before the first record does not make the file another format.
                      ShapeCase{"SpaceBeforeColon", " " + kData + "\n", true},
                      ShapeCase{"ByteOrderMarkBeforeColon", "\xEF\xBB\xBF" + kData + "\n", true},
                      ShapeCase{"BlankLineThenByteOrderMarkAndTab", "\n \t\n\xEF\xBB\xBF\t" + kData, true},
                      ShapeCase{"ByteOrderMarkBeforeText",
                                "\xEF\xBB\xBF"
                                "firmware v2\n",
                                false},
                      ShapeCase{"Empty", "", false}, ShapeCase{"EmptyLinesOnly", "\n\r\n\r", false},
                      ShapeCase{"ColonAfterANul", "\0"s + kData, false}),
    [](const ::testing::TestParamInfo<ShapeCase>& param) { return std::string(param.param.what); });

}  // namespace
