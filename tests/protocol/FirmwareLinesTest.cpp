// Splitting a firmware file into lines. The line ends are found from two cursors, one per kind of end,
// so the cases mix the kinds: a run of one kind ended by the other, ends next to each other, none.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/FirmwareLines.h"

using namespace std::string_literals;

namespace {

struct SplitCase {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
};

void PrintTo(const SplitCase& c, std::ostream* out) {
    *out << c.what;
}

class FirmwareLinesSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(FirmwareLinesSplit, GivesEachLineWithoutItsEnd) {
    const FirmwareLines lines = FirmwareLines::FromBytes(GetParam().bytes);
    std::vector<std::string> got;
    std::string wire;
    for (std::int32_t i = 0; i < lines.Count(); ++i) {
        EXPECT_EQ(lines.WireStart(i), wire.size()) << "line " << i;
        got.emplace_back(lines.Line(i));
        wire += got.back() + "\r\n";
        EXPECT_EQ(lines.LineAt(wire.size() - 1), i) << "line " << i;
    }
    EXPECT_EQ(got, GetParam().lines);
    EXPECT_EQ(lines.Wire(), wire) << "each line followed by CR LF";
    EXPECT_EQ(lines.WireStart(lines.Count()), wire.size());
}

INSTANTIATE_TEST_SUITE_P(
    Files, FirmwareLinesSplit,
    ::testing::Values(SplitCase{"Empty", "", {}}, SplitCase{"EndsOnly", "\r\n\n\r", {"", "", ""}},
                      SplitCase{"CrLfWithoutLastEnd", "ab\r\ncd", {"ab", "cd"}},
                      SplitCase{"CrRunThenLf", "a\rbb\rc\nd\re", {"a", "bb", "c", "d", "e"}},
                      SplitCase{"LfRunThenCrLfThenCr", "a\nb\nc\r\nd\re\n", {"a", "b", "c", "d", "e"}},
                      SplitCase{"LfCrIsTwoEnds", "a\n\rb\r\r\nc", {"a", "", "b", "", "c"}},
                      SplitCase{"EveryOtherByteStays", " :\t\xff\x01 \n", {" :\t\xff\x01 "}},
                      SplitCase{"TextEndsAtTheFirstNul", "a\r\nb\0c\r\nd"s, {"a", "b"}}),
    [](const ::testing::TestParamInfo<SplitCase>& param) { return std::string(param.param.what); });

// The same split made of a file read piece by piece, cut anywhere: inside a line, between CR and LF, or
// right after a NUL.
TEST_P(FirmwareLinesSplit, ComesOutTheSameFromPiecesCutAnywhere) {
    const std::string& bytes = GetParam().bytes;
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        for (std::size_t second = cut; second <= bytes.size(); ++second) {
            FirmwareLines lines;
            lines.Append(std::string_view(bytes).substr(0, cut));
            lines.Append(std::string_view(bytes).substr(cut, second - cut));
            lines.Append(std::string_view(bytes).substr(second));
            lines.End();
            std::vector<std::string> got;
            for (std::int32_t i = 0; i < lines.Count(); ++i) got.emplace_back(lines.Line(i));
            EXPECT_EQ(got, GetParam().lines) << "cut at " << cut << " and " << second;
            EXPECT_EQ(lines.Wire(), FirmwareLines::FromBytes(bytes).Wire())
                << "cut at " << cut << " and " << second;
        }
    }
}

// While pieces are still coming, the last line may grow: only the lines before it are whole.
TEST(FirmwareLines, TheLastLineIsWholeOnlyOnceItsEndCame) {
    FirmwareLines lines;
    lines.Append("ab\r\ncd");
    EXPECT_EQ(lines.WholeCount(), 1);
    lines.Append("e\r");
    EXPECT_EQ(lines.WholeCount(), 2);
    EXPECT_EQ(lines.Line(1), "cde");
    lines.Append("f");
    EXPECT_EQ(lines.WholeCount(), 2);
    EXPECT_EQ(lines.Line(2), "f");
    lines.End();
    EXPECT_EQ(lines.WholeCount(), 3);
    EXPECT_EQ(lines.Wire(), "ab\r\ncde\r\nf\r\n");
}

}  // namespace
