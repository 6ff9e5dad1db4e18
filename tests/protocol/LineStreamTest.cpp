// Lines handed to a connection that takes as much as it likes: every line must reach it whole, in order,
// each followed by CR LF, however the connection cuts them.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/FirmwareLines.h"
#include "protocol/LineStream.h"

namespace {

// A connection that takes the given numbers of bytes, one number per offer (then everything); a
// negative number refuses the offer whole, as a full connection does.
struct ScriptedConnection {
    explicit ScriptedConnection(std::vector<int> script) : takes(std::move(script)) {}

    std::vector<int> takes;
    std::size_t offers = 0;
    std::string received;

    int operator()(std::string_view text, std::string_view end) {
        const std::string offered = std::string(text) + std::string(end);
        const int take = offers < takes.size() ? takes[offers] : static_cast<int>(offered.size());
        ++offers;
        if (take <= 0) return take;
        const auto count = std::min(offered.size(), static_cast<std::size_t>(take));
        received += offered.substr(0, count);
        return static_cast<int>(count);
    }
};

std::string StreamAll(LineStream& stream, const FirmwareLines& lines, ScriptedConnection& connection) {
    std::int32_t next = 0;
    for (int guard = 0; guard < 1000 && !stream.Finished(lines, next); ++guard)
        stream.HandOnNext(connection, lines, next);
    EXPECT_TRUE(stream.Finished(lines, next));
    return connection.received;
}

TEST(LineStream, EveryLineArrivesWholeAndInOrderHoweverTheConnectionCutsIt) {
    const FirmwareLines lines = FirmwareLines::FromBytes(":10AB\r\n\r\nsecond\nthird");
    const std::string expected = ":10AB\r\n\r\nsecond\r\nthird\r\n";
    const std::vector<std::vector<int>> scripts = {
        {},                     // everything at once
        {1, 1, 1, 1, 1, 1, 1},  // a byte at a time
        {5, 1, 1},              // the line whole, then its CR and LF apart
        {6, -1, 0, 1, 3},       // refusals in the middle of a line's end
        {-1, -1, 2, -1, 9},     // refused before anything was taken
        {3, 100, 2},            // a cut inside the text, then more than the rest
    };
    for (const auto& takes : scripts) {
        LineStream stream;
        ScriptedConnection connection(takes);
        EXPECT_EQ(StreamAll(stream, lines, connection), expected) << ::testing::PrintToString(takes);
    }
}

TEST(LineStream, AKeptRestOutlivesTheLinesItCameFrom) {
    auto lines = std::make_unique<FirmwareLines>(FirmwareLines::FromBytes("abcdef\nxyz\n"));
    LineStream stream;
    ScriptedConnection connection({2});
    std::int32_t next = 0;
    ASSERT_EQ(stream.HandOnNext(connection, *lines, next), 2);
    EXPECT_EQ(next, 1) << "a line counts as taken once any of it is";
    stream.KeepRest();
    lines = std::make_unique<FirmwareLines>(FirmwareLines::FromBytes("other\n"));
    stream.HandOnNext(connection, *lines, next);
    EXPECT_EQ(connection.received, "abcdef\r\n");
}

TEST(LineStream, ClearingForgetsTheRest) {
    const FirmwareLines lines = FirmwareLines::FromBytes("abcdef\n");
    LineStream stream;
    ScriptedConnection connection({2});
    std::int32_t next = 0;
    stream.HandOnNext(connection, lines, next);
    ASSERT_TRUE(stream.HasRest());
    stream.Clear();
    EXPECT_FALSE(stream.HasRest());
    EXPECT_TRUE(stream.Finished(lines, next));
}

TEST(LineStream, ALineIsTakenOnceEveryByteOfItAndItsLineEndIs) {
    // On the wire: "a\r\n" (bytes 1-3), "bc\r\n" (4-7), "\r\n" (8-9), "def\r\n" (10-14).
    const FirmwareLines lines = FirmwareLines::FromBytes("a\nbc\n\ndef\n");
    struct Case {
        std::uint64_t bytes;
        std::int32_t known;
        std::int32_t offered;
        std::int32_t taken;
    };
    const std::vector<Case> cases = {
        {0, 0, 4, 0},    {2, 0, 4, 0},  {3, 0, 4, 1},    {6, 0, 4, 1},  // the CR alone is not enough
        {7, 0, 4, 2},    {9, 0, 4, 3},  {13, 0, 4, 3},   {14, 0, 4, 4},  {1000, 0, 4, 4},
        {1000, 0, 2, 2},  // never more than were offered
        {9, 2, 4, 3},    {14, 3, 4, 4}, {14, 4, 4, 4},   {9, 1, 1, 1},   // searching on from a known count
    };
    for (const Case& c : cases)
        EXPECT_EQ(LineStream::LinesWithin(lines, c.bytes, c.known, c.offered), c.taken)
            << c.bytes << " bytes, " << c.known << " known, " << c.offered << " offered";
    EXPECT_EQ(LineStream::LinesWithin(FirmwareLines{}, 100, 0, 0), 0);
}

TEST(LineStream, TheRestsSizeIsWhatStillPrecedesTheNextLine) {
    const FirmwareLines lines = FirmwareLines::FromBytes("abcdef\n");
    LineStream stream;
    ScriptedConnection connection({2});
    std::int32_t next = 0;
    stream.HandOnNext(connection, lines, next);
    EXPECT_EQ(stream.RestSize(), 6u);  // "cdef" and CR LF
}

}  // namespace
