// varnel's framing of a unit's replies: the same lines however the bytes were cut on the way, each line
// end a unit may use, and a line too long to be any answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/ReplyLines.h"

namespace {

using Lines = std::vector<std::string>;

struct Framing {
    const char* what;
    std::vector<std::string> chunks;
    Lines lines;  // all the chunks complete, in order
};

void PrintTo(const Framing& c, std::ostream* out) {
    *out << c.what;
}

class ReplyFraming : public ::testing::TestWithParam<Framing> {};

TEST_P(ReplyFraming, GivesEachWholeLineOnceEndedByCrLf) {
    ReplyLines framing;
    Lines lines;
    for (const std::string& chunk : GetParam().chunks)
        for (const std::string& line : framing.Take(chunk)) lines.push_back(line);
    EXPECT_EQ(lines, GetParam().lines);
}

TEST_P(ReplyFraming, GivesTheSameLinesWhenEveryByteComesAlone) {
    ReplyLines framing;
    Lines lines;
    for (const std::string& chunk : GetParam().chunks)
        for (const char c : chunk)
            for (const std::string& line : framing.Take(std::string(1, c))) lines.push_back(line);
    EXPECT_EQ(lines, GetParam().lines);
}

const std::string kLong(ReplyLines::kLongestLine, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyFraming,
    ::testing::Values(
        Framing{"CrLf", {"ACK:\r\n"}, {"ACK:\r\n"}},
        Framing{"EachEnd", {"SER:1\rSER:2\nSER:3\r\n"}, {"SER:1\r\n", "SER:2\r\n", "SER:3\r\n"}},
        Framing{"SplitInTheMiddle", {"AC", "K:\r\n"}, {"ACK:\r\n"}},
        // The LF in the next chunk belongs to the CR before it: no empty second line, no second answer.
        Framing{"CrLfSplitBetweenChunks", {"ACK:\r", "\nNAK:\r\n"}, {"ACK:\r\n", "NAK:\r\n"}},
        Framing{"BehindALineOfItsOwn", {"Flashing...\r\nACK:\r\n"}, {"Flashing...\r\n", "ACK:\r\n"}},
        Framing{"EmptyLinesLeftOut", {"\r\n\n\r\r", "\nACK:\n\n"}, {"ACK:\r\n"}},
        Framing{"NoEndYet", {"ACK:"}, {}},
        Framing{"AnyByte", {std::string("SE\0R:\x80\x01\r\n", 9)}, {std::string("SE\0R:\x80\x01\r\n", 9)}},
        Framing{"LongestLineKept", {kLong, "\r\n"}, {kLong + "\r\n"}},
        // One byte too many: the line is no answer, and the next line is read as ever.
        Framing{"LongerLineDropped", {kLong, "y", "zz\r\nACK:\r\n"}, {"ACK:\r\n"}}),
    [](const auto& param) { return std::string(param.param.what); });

TEST(ReplyLines, ForgetDropsTheLineUnderWay) {
    ReplyLines framing;
    EXPECT_EQ(framing.Take("SER:1\r\nxy"), (Lines{"SER:1\r\n"}));
    framing.Forget();
    EXPECT_EQ(framing.Take("MAC:1\r\n"), (Lines{"MAC:1\r\n"})) << "the rest of the last chunk stuck to it";
}

}  // namespace
