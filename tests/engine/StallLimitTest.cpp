// The stall limit on a clock of the test's own: a unit that reads steadily through a small buffer takes
// nothing for about buffer ÷ rate at a time and must never meet it; a unit that stops must, within the
// ceiling, and a fast one that stops still at the floor.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/StallLimit.h"

using namespace std::chrono_literals;
using Clock = StallLimit::Clock;

namespace {

constexpr std::chrono::milliseconds kFloor = 30s;
constexpr std::chrono::milliseconds kCeiling = 110s;

// Intakes as (time after the start, bytes taken then); returns the first gap after which the limit was
// met before the next intake, or nothing.
struct Unit {
    StallLimit limit{kFloor, kCeiling, 1s};
    Clock::time_point start = Clock::time_point() + 1h;
    std::uint64_t taken = 0;

    Unit() { limit.Start(start); }
    // The unit takes `bytes` at `at`; false when it had counted as stalled before then.
    bool Takes(std::chrono::milliseconds at, std::uint64_t bytes) {
        // Looked at as often as a session looks, up to the moment the bytes come.
        for (auto now = last; now < at; now += 20ms)
            if (limit.Stalled(start + now)) return false;
        taken += bytes;
        limit.Took(taken, start + at);
        last = at;
        return true;
    }
    // When, after the last intake, the limit is met.
    std::chrono::milliseconds StallsAfter() const {
        auto now = last;
        while (!limit.Stalled(start + now)) now += 20ms;
        return now - last;
    }
    std::chrono::milliseconds last{0};
};

TEST(StallLimit, ASteadySlowUnitNeverMeetsItAndMeetsTheCeilingOnceItStops) {
    // 100 B/s through a 4 KiB buffer (which Linux doubles), as measured: a buffer's worth at first, then
    // nothing for 12.8 s, then nearly a minute between each window's worth.
    Unit unit;
    ASSERT_TRUE(unit.Takes(50ms, 3000));
    ASSERT_TRUE(unit.Takes(120ms, 3000));  // the same intake, seen in two looks
    ASSERT_TRUE(unit.Takes(12800ms, 1300));
    std::chrono::milliseconds at = 12800ms;
    for (const auto gap : {58900ms, 57000ms, 58900ms, 57000ms, 58900ms}) {
        at += gap;
        ASSERT_TRUE(unit.Takes(at, 5800))
            << "failed after a wait of " << gap.count() << " ms, at " << at.count();
    }
    EXPECT_EQ(unit.StallsAfter(), kCeiling);
    // Its rate to the last intake, the first fill of its buffers left out.
    EXPECT_EQ(unit.limit.FirstIntake(), 6000u);
    ASSERT_TRUE(unit.limit.SteadyBytesPerSecond());
    EXPECT_NEAR(static_cast<double>(*unit.limit.SteadyBytesPerSecond()), 100, 2);
}

// A fast unit whose large buffers took a burst and which then took nothing more: its first intake is the
// network's speed, not the unit's pace, and gives it no longer limit.
TEST(StallLimit, OneLargeBurstIntoTheBuffersAndNothingMoreMeetsTheFloor) {
    Unit unit;
    ASSERT_TRUE(unit.Takes(40ms, 300000));
    ASSERT_TRUE(unit.Takes(90ms, 140000));
    EXPECT_EQ(unit.StallsAfter(), kFloor);
    EXPECT_EQ(unit.limit.FirstIntake(), 440000u);
    EXPECT_FALSE(unit.limit.SteadyBytesPerSecond()) << "no pace to tell after the first intake";
}

// A small window's first fill: the unit may be draining it slowly, for as long as its window stays shut.
TEST(StallLimit, ASmallFirstIntakeMayWaitForItsWindowUpToTheCeiling) {
    Unit unit;
    ASSERT_TRUE(unit.Takes(40ms, 6144));
    EXPECT_EQ(unit.StallsAfter(), kCeiling);
    EXPECT_FALSE(unit.limit.SteadyBytesPerSecond());
}

TEST(StallLimit, AFastUnitThatStopsMeetsTheFloor) {
    Unit unit;
    for (int second = 1; second <= 100; ++second)
        for (int look = 0; look < 50; ++look)
            ASSERT_TRUE(unit.Takes(std::chrono::milliseconds(second * 1000 + look * 20), 200));
    EXPECT_EQ(unit.StallsAfter(), kFloor);
    EXPECT_NEAR(static_cast<double>(*unit.limit.SteadyBytesPerSecond()), 10000, 200);
}

TEST(StallLimit, NothingTakenMeetsTheFloor) {
    Unit unit;
    EXPECT_EQ(unit.StallsAfter(), kFloor);
    EXPECT_EQ(unit.limit.FirstIntake(), 0u);
    EXPECT_FALSE(unit.limit.SteadyBytesPerSecond());
}

TEST(StallLimit, AFixedLimitNeverGrows) {
    StallLimit limit(5s, 5s, 1s);
    const Clock::time_point start{};
    limit.Start(start);
    limit.Took(6000, start + 100ms);
    limit.Took(7300, start + 12800ms);
    EXPECT_EQ(limit.Limit(start + 17s), 5s);
    EXPECT_TRUE(limit.Stalled(start + 17800ms));
}

}  // namespace
