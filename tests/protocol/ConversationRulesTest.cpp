// The rules of the conversation that every front end shares: which reader a reply goes to, what each
// reader takes from it, and what the queries are.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/Commands.h"
#include "protocol/ReplyRouting.h"
#include "protocol/UnitDetails.h"

using namespace std::string_literals;

namespace {

// The flag is true for the boot loader and changes the first query alone: "UID:" in place of
// "UID:?". The other three queries and the order stay the same.
TEST(DetailQueries, AskTheBootLoaderInItsShortForm) {
    EXPECT_EQ(DetailQueries(false), (std::array<std::string_view, 4>{"UID:?", "SER:", "MAC:", "VER:"}));
    EXPECT_EQ(DetailQueries(true), (std::array<std::string_view, 4>{"UID:", "SER:", "MAC:", "VER:"}));
}

// The route comes from the command that was sent, not from the reply's text. The keyword needs its
// colon, and the "?" after it makes no difference, so "UID:?" and "UID:" share a reader. A command
// without a known keyword, even an empty one, falls back to Acknowledgement.
TEST(RouteReply, GoesByTheKeywordOfTheCommandInFlightInAnyLetterCase) {
    const std::vector<std::pair<std::string, ReplyRoute>> cases = {
        {"DWN:", ReplyRoute::Download},
        {"dwn:", ReplyRoute::Download},
        {"UID:?", ReplyRoute::Uid},
        {"UID:", ReplyRoute::Uid},
        {"uId:?", ReplyRoute::Uid},
        {"SER:", ReplyRoute::Serial},
        {"MAC:", ReplyRoute::Mac},
        {"VER:", ReplyRoute::Version},
        {"NOP:", ReplyRoute::Acknowledgement},
        {"SER", ReplyRoute::Acknowledgement},  // no colon, no keyword
        {"", ReplyRoute::Acknowledgement},
        {"\xE9R:", ReplyRoute::Acknowledgement},
    };
    for (const auto& [command, route] : cases) EXPECT_EQ(RouteReply(command), route) << command;
}

// Unlike the command keywords, replies are matched case-sensitively and from their first byte.
// Text after the colon and the line end are both optional.
TEST(IsAcknowledgement, TakesTheThreeAcknowledgementsExactly) {
    for (const std::string reply : {"ACK:\r\n", "NAK:\r\n", "ERR:x\r\n", "ACK:"})
        EXPECT_TRUE(IsAcknowledgement(reply)) << reply;
    for (const std::string reply : {"ACK\r\n", "ack:\r\n", "ACKS:\r\n", " ACK:\r\n", "", "SER:1\r\n"})
        EXPECT_FALSE(IsAcknowledgement(reply)) << reply;
}

TEST(ReadDownloadReply, TellsTheThreeAnswersApart) {
    EXPECT_EQ(ReadDownloadReply("ACK:\r\n"), DownloadAnswer::Ack);
    EXPECT_EQ(ReadDownloadReply("NAK:\r\n"), DownloadAnswer::Nak);
    EXPECT_EQ(ReadDownloadReply("ERR:busy\r\n"), DownloadAnswer::Err);
    EXPECT_EQ(ReadDownloadReply("ACK\r\n"), DownloadAnswer::Other);
    EXPECT_EQ(ReadDownloadReply("Ack:\r\n"), DownloadAnswer::Other);
}

TEST(ReadUidReply, TakesTheFirstAndThirdFieldAsTheyAre) {
    const auto answer = ReadUidReply("UID:VX-200,rev-b,Press <b>1</b>\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->product, "VX-200");
    EXPECT_EQ(answer->name, "Press <b>1</b>\r\n") << "the last field keeps its line end";

    // With a single field the first is also the last, so the line end lands in product. The
    // missing third field gives an empty name, whereas a wrong prefix gives no answer at all.
    const auto shortAnswer = ReadUidReply("UID:only\r\n");
    ASSERT_TRUE(shortAnswer);
    EXPECT_EQ(shortAnswer->product, "only\r\n");
    EXPECT_EQ(shortAnswer->name, "");

    EXPECT_FALSE(ReadUidReply("SER:1,2,3\r\n"));
    EXPECT_FALSE(ReadUidReply("uid:a,b,c\r\n"));
}

TEST(ReadVersionReply, ReadsTheBootLoadersVersionFromTheSecondField) {
    EXPECT_EQ(ReadVersionReply("VER:2.10,1.03\r\n", false), "2.10");
    EXPECT_EQ(ReadVersionReply("VER:2.10,1.03\r\n", true), "1.03\r\n");
    // A missing second field still counts as an answer, an empty one.
    EXPECT_EQ(ReadVersionReply("VER:2.10\r\n", true), "");
    EXPECT_FALSE(ReadVersionReply("SER:2.10\r\n", false));
}

TEST(ReadSerialAndMacReplies, TakeTheFirstFieldAndFormatTheMac) {
    EXPECT_EQ(ReadSerialReply("SER:SN-1,x\r\n"), "SN-1");
    // The s suffix keeps the NUL in both strings, which shows that a NUL does not end the field.
    EXPECT_EQ(ReadSerialReply("SER:\0NUL\r\n"s), "\0NUL\r\n"s);
    EXPECT_FALSE(ReadSerialReply("MAC:SN-1\r\n"));
    EXPECT_EQ(ReadMacReply("MAC:001122334455\r\n"), "00:11:22:33:44:55\r\n");
    // Five colons are written whatever the length: four digits fill two pairs and the other four
    // pairs stay empty.
    EXPECT_EQ(ReadMacReply("MAC:0011,x\r\n"), "00:11::::");
    EXPECT_FALSE(ReadMacReply("SER:001122334455\r\n"));
}

}  // namespace
