// The one reply dispatch both front ends use: the reply shapes a unit may send, under each front end's
// framing (chunks for the window, lines for varnel) and rule for a reply that comes before its command
// left, and the routes a chunk may take.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/ReplyLines.h"
#include "protocol/ReplyRouting.h"
#include "protocol/ReplyText.h"
#include "tests/support/ReplyShapes.h"

using namespace std::string_literals;
using testsupport::ReplyShape;

namespace {

// The serial number the first accepted reply carries, or nothing when none is accepted. The window
// dispatches each chunk as it came; varnel cuts them into lines first.
std::optional<std::string> SerialRead(const ReplyShape& shape, EarlyReplies rule, bool inLines) {
    // The second value says whether the command has left, hence the negation.
    const CommandInFlight head{"SER:", !shape.beforeTheCommand};
    std::vector<std::string> replies = shape.chunks;
    if (inLines) {
        // One object for all the chunks, because it keeps an unfinished line until a later chunk
        // ends it. A new one per chunk would lose replies that were cut on the way.
        ReplyLines framing;
        // The raw chunks are replaced, not added to; otherwise a reply would be dispatched both as
        // a chunk and as a line.
        replies.clear();
        for (const std::string& chunk : shape.chunks)
            for (std::string& line : framing.Take(chunk)) replies.push_back(std::move(line));
    }
    for (const std::string& chunk : replies) {
        // The head stays the same for all replies, so one that is refused does not use up the
        // command and a later one can still answer it.
        const DispatchedReply reply = DispatchReply(head, chunk, false, rule);
        if (!reply.Accepted()) continue;
        EXPECT_EQ(reply.route, ReplyRoute::Serial);
        // A serial reply must fill in the serial alone and leave the other details unset.
        EXPECT_FALSE(reply.details.product || reply.details.name || reply.details.mac || reply.details.firmware);
        return reply.details.serial;
    }
    // Reached when no reply was accepted, and also when a shape gives no complete line at all.
    return std::nullopt;
}

class ReplyDispatchShape : public ::testing::TestWithParam<ReplyShape> {};

TEST_P(ReplyDispatchShape, GivesEachFrontEndWhatItShows) {
    const ReplyShape& shape = GetParam();
    EXPECT_EQ(SerialRead(shape, EarlyReplies::TakenByTheHead, false), shape.window) << "the window";
    const std::optional<std::string> varnel = SerialRead(shape, EarlyReplies::Dropped, true);
    // Whether there is a value is compared first, so that a reply on one side only is reported
    // before the texts are looked at.
    EXPECT_EQ(varnel.has_value(), shape.varnel.has_value()) << "varnel";
    if (varnel && shape.varnel) {
        // The serial still carries its line end here, while the expected text has none, so it is
        // cut before comparing.
        EXPECT_EQ(FirstLine(*varnel), *shape.varnel) << "varnel shows the first line";
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReplyDispatchShape, ::testing::ValuesIn(testsupport::ReplyShapes()),
                         [](const auto& param) { return std::string(param.param.what); });

// A chunk without a carriage return is no reply, whatever its keyword; "SER:1\n" fails on that
// alone. NotAccepted is for a complete reply that does not fit the command in flight.
TEST(ReplyDispatch, SaysWhyAChunkAnswersNothing) {
    const CommandInFlight ser{"SER:", true};
    EXPECT_EQ(DispatchReply(ser, "SER:1\n", false, EarlyReplies::TakenByTheHead).fate, ReplyFate::NoReply);
    EXPECT_EQ(DispatchReply(std::nullopt, "SER:1\r\n", false, EarlyReplies::TakenByTheHead).fate,
              ReplyFate::NothingInFlight);
    EXPECT_EQ(DispatchReply(CommandInFlight{"SER:", false}, "SER:1\r\n", false, EarlyReplies::Dropped).fate,
              ReplyFate::Early);
    EXPECT_EQ(DispatchReply(ser, "MAC:1\r\n", false, EarlyReplies::Dropped).fate, ReplyFate::NotAccepted);
    EXPECT_EQ(DispatchReply(ser, "SER:1\r\n", false, EarlyReplies::Dropped).fate, ReplyFate::Accepted);
}

// Both calls get the same bytes and the same unsent command, so the rule for early replies alone
// makes the difference.
TEST(ReplyDispatch, AnEarlyAckNeverStartsVarnelsStream) {
    const CommandInFlight unsent{"DWN:", false};
    EXPECT_EQ(DispatchReply(unsent, "ACK:\r\n", false, EarlyReplies::Dropped).fate, ReplyFate::Early);
    const DispatchedReply window = DispatchReply(unsent, "ACK:\r\n", false, EarlyReplies::TakenByTheHead);
    EXPECT_TRUE(window.Accepted());
    EXPECT_EQ(window.answer, DownloadAnswer::Ack);
}

// Text fields keep the line end when they are the last in the reply: the name comes back as "Press
// 1\r\n", but the product, cut at a comma, without one.
TEST(ReplyDispatch, ReadsEveryQueryIntoItsOwnValues) {
    const auto dispatch = [](std::string_view command, const std::string& chunk, bool bootMode = false) {
        return DispatchReply(CommandInFlight{command, true}, chunk, bootMode, EarlyReplies::Dropped);
    };
    const DispatchedReply uid = dispatch("uid:?", "UID:VX-200,rev-b,Press 1\r\n");
    ASSERT_TRUE(uid.Accepted());
    // The middle field, "rev-b", appears in neither the product nor the name.
    EXPECT_EQ(uid.details.product, "VX-200");
    EXPECT_EQ(uid.details.name, "Press 1\r\n");
    EXPECT_FALSE(uid.details.serial);
    EXPECT_EQ(dispatch("MAC:", "MAC:001122334455\r\n").details.mac, "00:11:22:33:44:55\r\n");
    EXPECT_EQ(dispatch("VER:", "VER:2.10,1.03\r\n").details.firmware, "2.10");
    // The reply carries two versions. Boot mode picks the second, which keeps its CR LF because it
    // ends the reply.
    EXPECT_EQ(dispatch("VER:", "VER:2.10,1.03\r\n", true).details.firmware, "1.03\r\n");
    // A NAK counts as an answer to the download command, but OK does not.
    EXPECT_EQ(dispatch("DWN:", "NAK:\r\n").answer, DownloadAnswer::Nak);
    EXPECT_FALSE(dispatch("DWN:", "OK:\r\n").Accepted());
    // An error reply is accepted for this command, while a serial number, the answer to another
    // query, is not.
    EXPECT_TRUE(dispatch("NOP:", "ERR:x\r\n").Accepted());
    EXPECT_FALSE(dispatch("NOP:", "SER:1\r\n").Accepted());
}

}  // namespace
