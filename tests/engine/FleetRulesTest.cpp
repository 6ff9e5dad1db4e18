// The fleet's rules over scripted units, no socket: failure waves at several places against both forms of
// --max-failed and several --parallel, canaries that pass and fail, and a run resumed from what a journal
// says of each unit.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/FailureLimit.h"
#include "engine/Fleet.h"
#include "protocol/FirmwareLines.h"
#include "tests/support/ScriptedUnit.h"
#include "tests/support/Wait.h"

#include <QEventLoop>
#include <QTimer>

using namespace std::chrono_literals;
using testsupport::ScriptedUnit;
using Step = ScriptedUnit::Step;

namespace {

// Static, because SessionSettings keeps only a pointer to it and must not outlive it. Its three
// lines reach a unit as "a\r\nbb\r\nccc\r\n", the text that Script expects.
const FirmwareLines& Firmware() {
    static const FirmwareLines lines = FirmwareLines::FromBytes("a\nbb\nccc\n");
    return lines;
}

// The waits are short so that a run of 40 units fits well within the 10 seconds RunFleet allows.
SessionSettings Settings() {
    SessionSettings settings;
    settings.timeout = 200ms;
    settings.finalTimeout = 200ms;
    settings.commandInterval = 0ms;
    settings.streamRetryInterval = 1ms;
    settings.deliveryCheck = 1ms;
    settings.firmware = &Firmware();
    return settings;
}

// Current: a good unit already on 2.11, the version of the file.
enum class Unit { Good, Bad, Unreachable, Current };

std::vector<Step> Script(Unit kind) {
    if (kind == Unit::Unreachable) return {ScriptedUnit::Refuse("Connection refused")};
    return {ScriptedUnit::Accept(),
            ScriptedUnit::Expect("UID:?\r\n"),
            ScriptedUnit::Reply("UID:VX-200,b,Bench\r\n"),
            ScriptedUnit::Expect("SER:\r\n"),
            ScriptedUnit::Reply("SER:SN-1\r\n"),
            ScriptedUnit::Expect("MAC:\r\n"),
            ScriptedUnit::Reply("MAC:001122334455\r\n"),
            ScriptedUnit::Expect("VER:\r\n"),
            ScriptedUnit::Reply(kind == Unit::Current ? "VER:2.11\r\n" : "VER:2.10\r\n"),
            ScriptedUnit::Expect("DWN:\r\n"),
            ScriptedUnit::Reply("ACK:\r\n"),
            ScriptedUnit::Expect("a\r\nbb\r\nccc\r\n"),
            ScriptedUnit::Reply(kind == Unit::Bad ? "ERR:\r\n" : "ACK:\r\n")};
}

// What each unit saw over all its attempts, kept when the session lets its connection go.
struct Seen {
    int attempts = 0;
    bool sentDownload = false;
    // Empty while the connection still exists; RunFleet waits on that before it reads the records.
    std::string ended;
};

// The session owns and destroys its transport, so what the unit saw has to be copied out to a Seen
// that lives longer.
class LoggedUnit : public ScriptedUnit {
public:
    // One object is made per connection attempt, so counting constructions counts attempts.
    LoggedUnit(std::vector<Step> script, Seen* seen) : ScriptedUnit(std::move(script)), seen_(seen) {
        ++seen_->attempts;
    }
    // Runs before the base class is destroyed, so received and ended can still be read. A download
    // sent in an earlier attempt stays recorded, while ended is overwritten and tells of the last
    // one destroyed.
    ~LoggedUnit() override {
        seen_->sentDownload = seen_->sentDownload || received.find("DWN:") != std::string::npos;
        seen_->ended = ended;
    }

private:
    // Not owned. Points into Rollout::seen, where a std::map keeps its elements in place while
    // others are added.
    Seen* seen_;
};

// Place 0 is 10.0.0.1. Tests turn places into addresses with this, so places must stay below 255
// to give valid ones.
std::string Address(int i) {
    return "10.0.0." + std::to_string(i + 1);
}

struct Rollout {
    std::map<std::string, Seen> seen;
    std::vector<UnitResult> results;
    std::string stopReason;
    // The units that were sent "DWN:", by their place in the input.
    std::set<int> downloads;
};

Rollout RunFleet(const std::vector<Unit>& kinds, FleetLimits limits, Fleet::EarlierRun earlier = nullptr,
                 SessionSettings settings = Settings()) {
    Rollout run;
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < kinds.size(); ++i) addresses.push_back(Address(static_cast<int>(i)));
    Fleet fleet(addresses, settings, limits, nullptr);
    std::map<std::string, Unit> kindOf;
    for (std::size_t i = 0; i < kinds.size(); ++i) kindOf[addresses[i]] = kinds[i];
    fleet.SetTransportFactory([&](const std::string& address) -> std::unique_ptr<Transport> {
        return std::make_unique<LoggedUnit>(Script(kindOf.at(address)), &run.seen[address]);
    });
    if (earlier) fleet.SetEarlierRun(std::move(earlier));
    // A loop of its own rather than a polling wait: each session is deleted, freeing its place, at the
    // next turn of it, with no pause between turns.
    QEventLoop loop;
    bool finished = false;
    fleet.OnAllFinished = [&] {
        finished = true;
        loop.quit();
    };
    QTimer::singleShot(10s, &loop, &QEventLoop::quit);
    fleet.Start();
    if (!finished) loop.exec();
    EXPECT_TRUE(finished);
    // The sessions' connections go once the event loop has deleted them.
    testsupport::WaitUntil([&] {
        for (const auto& [address, seen] : run.seen)
            if (seen.ended.empty()) return false;
        return true;
    });
    run.results = fleet.Results();
    run.stopReason = fleet.StopReason();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const auto seen = run.seen.find(addresses[i]);
        if (seen != run.seen.end() && seen->second.sentDownload) run.downloads.insert(static_cast<int>(i));
    }
    return run;
}

// Results need not be in input order, hence the lookup by address. The pointers lead into
// run.results, so run must outlive the map and stay unchanged.
std::map<std::string, const UnitResult*> ByAddress(const Rollout& run) {
    std::map<std::string, const UnitResult*> byAddress;
    for (const UnitResult& result : run.results) byAddress[result.address] = &result;
    return byAddress;
}

struct WaveCase {
    const char* name;
    int units;
    int waveStart;   // units from here on...
    int waveLength;  // ...this many, fail
    Unit failing;
    const char* maxFailed;
    int parallel;
    bool stops;
    // The exact stop reason, which also ends the error text of units left unstarted. Empty where
    // the run goes through.
    const char* reason;
};

class FailureWave : public testing::TestWithParam<WaveCase> {};

TEST_P(FailureWave, StopsWithinParallelUnitsOfTheThreshold) {
    const WaveCase& c = GetParam();
    std::vector<Unit> kinds(static_cast<std::size_t>(c.units), Unit::Good);
    for (int i = c.waveStart; i < c.waveStart + c.waveLength && i < c.units; ++i)
        kinds[static_cast<std::size_t>(i)] = c.failing;
    FleetLimits limits;
    limits.parallel = c.parallel;
    limits.maxFailed = FailureLimit::Parse(c.maxFailed);
    ASSERT_TRUE(limits.maxFailed);
    const Rollout run = RunFleet(kinds, limits);

    ASSERT_EQ(run.results.size(), static_cast<std::size_t>(c.units)) << "every unit has a result";
    EXPECT_EQ(run.stopReason, c.reason);
    const auto byAddress = ByAddress(run);
    int notStarted = 0;
    for (int i = 0; i < c.units; ++i) {
        const UnitResult& result = *byAddress.at(Address(i));
        if (result.outcome != UnitOutcome::NotStarted) continue;
        ++notStarted;
        EXPECT_EQ(result.error, Address(i) + ": " + c.reason);
        const Seen& seen = run.seen.count(Address(i)) ? run.seen.at(Address(i)) : Seen{};
        EXPECT_FALSE(seen.sentDownload) << Address(i) << " was sent DWN: after the stop";
        // One let go before its DWN: sees the orderly close of a conversation, not an abort.
        if (seen.attempts > 0) {
            EXPECT_EQ(seen.ended, "closed") << Address(i);
        }
    }
    EXPECT_EQ(notStarted > 0, c.stops);
    if (c.stops) {
        EXPECT_FALSE(run.stopReason.empty());
        // Where the threshold is crossed when units end in input order; failures end sooner than good
        // units do, which only brings the stop forward. Past it, at most `parallel` units had started.
        int crossing = 0;
        for (int failed = 0; crossing < c.units; ++crossing) {
            if (kinds[static_cast<std::size_t>(crossing)] != Unit::Good) ++failed;
            if (limits.maxFailed->Exceeded(failed, c.units)) break;
        }
        if (!run.downloads.empty()) {
            EXPECT_LE(*run.downloads.rbegin(), crossing + c.parallel);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fleet, FailureWave,
    testing::Values(WaveCase{"count_at_start_serial", 20, 0, 10, Unit::Bad, "3", 1, true,
                             "the run stopped after 4 failures: --max-failed 3"},
                    WaveCase{"count_at_start_parallel", 30, 0, 30, Unit::Bad, "3", 4, true,
                             "the run stopped after 4 failures: --max-failed 3"},
                    WaveCase{"count_in_the_middle", 30, 12, 8, Unit::Bad, "2", 3, true,
                             "the run stopped after 3 failures: --max-failed 2"},
                    WaveCase{"unreachable_count_too", 20, 5, 10, Unit::Unreachable, "0", 2, true,
                             "the run stopped after 1 failure: --max-failed 0"},
                    WaveCase{"wave_below_the_count", 20, 15, 3, Unit::Bad, "3", 4, false, ""},
                    // A share is of the fleet's size: 20% of 40 units tolerates 8 failures.
                    WaveCase{"share_at_start", 40, 0, 12, Unit::Bad, "20%", 1, true,
                             "the run stopped after 9 failures of 40 units: --max-failed 20%"},
                    WaveCase{"share_late_wave", 40, 10, 30, Unit::Unreachable, "50%", 5, true,
                             "the run stopped after 21 failures of 40 units: --max-failed 50%"},
                    WaveCase{"share_never_reached", 40, 0, 4, Unit::Bad, "50%", 4, false, ""}),
    [](const testing::TestParamInfo<WaveCase>& tested) { return std::string(tested.param.name); });

// A firmware that bricks every unit it reaches: each unit takes the file and answers ACK, then comes back
// from its restart on the old version, or never comes back. Its verdict comes only after the restart,
// while its upload place is long free: the limit must hold back new uploads meanwhile.
enum class Brick { BackOnOld, NeverBack };

struct BrickCase {
    const char* name;
    const char* maxFailed;
    int parallel;
    Brick brick;
    int stopsAfter;  // the failures that stop the run: at most this many units may take the file
};

class BrickingFirmware : public testing::TestWithParam<BrickCase> {};

TEST_P(BrickingFirmware, ReachesNoMoreUnitsThanTheFailuresThatStopTheRun) {
    const BrickCase& c = GetParam();
    constexpr int kUnits = 100;
    SessionSettings settings = Settings();
    settings.expectVersion = "2.11";
    settings.verifyTimeout = 30ms;
    settings.verifyFirstPause = 2ms;
    settings.verifyLongestPause = 5ms;
    FleetLimits limits;
    limits.parallel = c.parallel;
    limits.maxFailed = FailureLimit::Parse(c.maxFailed);
    std::vector<std::string> addresses;
    for (int i = 0; i < kUnits; ++i) addresses.push_back(Address(i));
    Fleet fleet(addresses, settings, limits, nullptr);
    std::map<std::string, int> connections;
    std::map<std::string, Seen> seen;
    fleet.SetTransportFactory([&](const std::string& address) -> std::unique_ptr<Transport> {
        // The first connection is the upload, every later one a look after the restart.
        if (connections[address]++ == 0)
            return std::make_unique<LoggedUnit>(Script(Unit::Good), &seen[address]);
        if (c.brick == Brick::NeverBack) return std::make_unique<ScriptedUnit>(Script(Unit::Unreachable));
        std::vector<Step> look = Script(Unit::Good);
        look.resize(9);  // the details, on the old version
        return std::make_unique<ScriptedUnit>(look);
    });
    int mostOpen = 0;
    fleet.OnUnitStarted = [&](const std::string&, int) {
        mostOpen = std::max(mostOpen, static_cast<int>(fleet.InFlight().size()) + fleet.Verifying());
    };
    fleet.Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fleet.AllFinished(); }, 20s));

    int took = 0;
    for (const auto& [address, unit] : seen) took += unit.sentDownload ? 1 : 0;
    EXPECT_LE(took, c.stopsAfter) << "units that took the bricking firmware";
    EXPECT_LE(mostOpen, c.stopsAfter) << "units under way or waiting for their verdict at once";
    EXPECT_TRUE(
        fleet.StopReason().starts_with("the run stopped after " + std::to_string(c.stopsAfter) + " failures"))
        << fleet.StopReason();
    int failed = 0;
    int notStarted = 0;
    for (const UnitResult& result : fleet.Results()) {
        if (result.outcome == UnitOutcome::Failed) {
            ++failed;
            EXPECT_EQ(result.stage, FailureStage::Verify) << result.error;
        } else {
            EXPECT_EQ(result.outcome, UnitOutcome::NotStarted) << result.address;
            EXPECT_FALSE(seen.contains(result.address)) << result.address << " was contacted after the stop";
            ++notStarted;
        }
    }
    EXPECT_EQ(failed, took);
    EXPECT_EQ(notStarted, kUnits - took);
}

INSTANTIATE_TEST_SUITE_P(
    Fleet, BrickingFirmware,
    testing::Values(BrickCase{"one_serial_back_on_old", "1", 1, Brick::BackOnOld, 2},
                    BrickCase{"one_wide_back_on_old", "1", 16, Brick::BackOnOld, 2},
                    BrickCase{"one_widest_never_back", "1", 100, Brick::NeverBack, 2},
                    BrickCase{"five_serial_never_back", "5", 1, Brick::NeverBack, 6},
                    BrickCase{"five_wide_back_on_old", "5", 16, Brick::BackOnOld, 6},
                    BrickCase{"five_widest_back_on_old", "5", 100, Brick::BackOnOld, 6},
                    BrickCase{"five_widest_never_back", "5", 100, Brick::NeverBack, 6},
                    // 3% of the fleet's 100 units: more than 3 failures stop it.
                    BrickCase{"share_serial_back_on_old", "3%", 1, Brick::BackOnOld, 4},
                    BrickCase{"share_wide_never_back", "3%", 16, Brick::NeverBack, 4},
                    BrickCase{"share_widest_back_on_old", "3%", 100, Brick::BackOnOld, 4}),
    [](const testing::TestParamInfo<BrickCase>& tested) { return std::string(tested.param.name); });

TEST(FleetRules, FailureLimitParsesBothFormsAndRefusesTheRest) {
    for (const char* good : {"0", "3", "1%", "100%"}) EXPECT_TRUE(FailureLimit::Parse(good)) << good;
    for (const char* bad : {"", "-1", "0%", "101%", "3x", "%", "2.5", "1e3"})
        EXPECT_FALSE(FailureLimit::Parse(bad)) << bad;
    // A share of the fleet, rounded down: 10% of 9 units tolerates no failure, of 10 units one.
    const auto share = *FailureLimit::Parse("10%");
    EXPECT_TRUE(share.Exceeded(1, 9));
    EXPECT_FALSE(share.Exceeded(1, 10));
    EXPECT_TRUE(share.Exceeded(2, 10));
}

// The first canaries units of kinds go ahead of the rest; othersRun says whether the rest may
// follow.
struct CanaryCase {
    const char* name;
    std::vector<Unit> kinds;
    int canaries;
    int parallel;
    bool othersRun;
};

class Canaries : public testing::TestWithParam<CanaryCase> {};

TEST_P(Canaries, GateTheRest) {
    const CanaryCase& c = GetParam();
    FleetLimits limits;
    limits.parallel = c.parallel;
    limits.canaries = c.canaries;
    const Rollout run = RunFleet(c.kinds, limits);
    ASSERT_EQ(run.results.size(), c.kinds.size());
    // Capped at the number of units: with 5 canaries for 2 units both are canaries, and the loop
    // over the others has nothing to do.
    const std::size_t canaries = std::min(c.kinds.size(), static_cast<std::size_t>(c.canaries));
    // The canaries end before any other unit's result.
    std::set<std::string> canaryAddresses;
    for (std::size_t i = 0; i < canaries; ++i) canaryAddresses.insert(Address(static_cast<int>(i)));
    for (std::size_t i = 0; i < canaries; ++i) {
        EXPECT_NE(run.results[i].outcome, UnitOutcome::NotStarted);
        // Canaries may run side by side, so their order among themselves is open; only membership
        // is checked.
        EXPECT_TRUE(canaryAddresses.contains(run.results[i].address))
            << run.results[i].address << " ended first";
    }
    for (std::size_t i = canaries; i < c.kinds.size(); ++i) {
        // The map is a temporary, but the result it points to lives in run, so the reference stays
        // valid.
        const UnitResult& result = *ByAddress(run).at(Address(static_cast<int>(i)));
        if (c.othersRun) {
            // No failure limit is set here, so in the case "pass" the Bad unit at place 3 fails
            // and the one after it still has to end Ok.
            EXPECT_EQ(result.outcome, c.kinds[i] == Unit::Good ? UnitOutcome::Ok : UnitOutcome::Failed);
        } else {
            EXPECT_EQ(result.outcome, UnitOutcome::NotStarted);
            EXPECT_EQ(result.error, result.address + ": a canary unit failed");
            EXPECT_FALSE(run.seen.contains(result.address)) << "never contacted";
        }
    }
}

// One failed canary is enough to hold the rest back, even when another canary passed, and a
// refused connection counts the same as a failed upload.
INSTANTIATE_TEST_SUITE_P(
    Fleet, Canaries,
    testing::Values(
        CanaryCase{"pass", {Unit::Good, Unit::Good, Unit::Good, Unit::Bad, Unit::Good}, 2, 4, true},
        CanaryCase{"last_canary_fails", {Unit::Good, Unit::Bad, Unit::Good, Unit::Good}, 2, 4, false},
        CanaryCase{"unreachable_canary", {Unit::Unreachable, Unit::Good, Unit::Good}, 1, 1, false},
        CanaryCase{"more_canaries_than_units", {Unit::Good, Unit::Good}, 5, 2, true}),
    [](const testing::TestParamInfo<CanaryCase>& tested) { return std::string(tested.param.name); });

// A run resumed from a journal: what an earlier run left of each unit, what the unit reports now and the
// run's version rule decide whether it is looked at and left alone, updated, or updated "again"; and what
// its result says of the rollout (firmware_touched, the note).
using State = Fleet::Earlier::State;

struct ResumeCase {
    const char* name;
    State state;
    bool uploadBegun;  // an earlier run had it accept DWN: and was cut off, or failed, after
    Unit unit;
    const char* skipVersion;  // the run's version rule, or none
    UnitOutcome outcome;
    bool download;  // it is sent DWN: in this run
    bool touched;
    const char* note;
};

class ResumedRun : public testing::TestWithParam<ResumeCase> {};

TEST_P(ResumedRun, LooksAtEachUnitAndSaysWhatTheRolloutDid) {
    const ResumeCase& c = GetParam();
    SessionSettings settings = Settings();
    if (*c.skipVersion) settings.skipVersion = c.skipVersion;
    Fleet::Earlier earlier;
    earlier.state = c.state;
    earlier.uploadBegun = earlier.touched = c.uploadBegun;
    // The second unit needs work: a canary, while the resumed unit is none.
    const Rollout run = RunFleet(
        {c.unit, Unit::Good}, {.canaries = 1},
        [&](const std::string& address) { return address == Address(0) ? earlier : Fleet::Earlier{}; },
        settings);
    const UnitResult& result = *ByAddress(run).at(Address(0));
    EXPECT_EQ(result.outcome, c.outcome) << result.error;
    EXPECT_EQ(run.downloads.contains(0), c.download);
    EXPECT_EQ(result.firmwareTouched, c.touched);
    EXPECT_EQ(result.note, c.note);
    EXPECT_EQ(run.seen.at(Address(0)).attempts, 1) << "every unit is looked at once";
    if (c.state == State::Nothing) {
        EXPECT_EQ(run.results[0].address, Address(0)) << "the canary is the first unit that needs work";
    }
}

const std::string kChanged = std::string(Fleet::kDoneEarlier) + ", but it runs 2.10 now";

INSTANTIATE_TEST_SUITE_P(
    Fleet, ResumedRun,
    testing::Values(
        // Without a version rule the journal's word stands once the unit answered.
        ResumeCase{"done_without_a_rule", State::Done, false, Unit::Good, "", UnitOutcome::Skipped, false,
                   false, Fleet::kDoneEarlier},
        ResumeCase{"done_and_still_current", State::Done, false, Unit::Current, "2.11", UnitOutcome::Skipped,
                   false, false, Fleet::kDoneEarlier},
        // Swapped or flashed back since: the look finds it on the old version, and it is updated.
        ResumeCase{"done_but_changed_since", State::Done, false, Unit::Good, "2.11", UnitOutcome::Ok, true,
                   true, kChanged.c_str()},
        // Acknowledged before a run that verifies nothing: its ACK was its end.
        ResumeCase{"acknowledged_without_verification", State::Acknowledged, false, Unit::Good, "",
                   UnitOutcome::Skipped, false, false, Fleet::kDoneEarlier},
        ResumeCase{"cut_off_mid_stream", State::Nothing, true, Unit::Good, "", UnitOutcome::Ok, true, true,
                   Fleet::kRedone},
        // No DWN: goes out again, so it is not "updated again"; but the rollout did touch it.
        ResumeCase{"cut_off_mid_stream_now_unreachable", State::Nothing, true, Unit::Unreachable, "",
                   UnitOutcome::Failed, false, true, Fleet::kBegunEarlier},
        ResumeCase{"cut_off_mid_stream_now_current", State::Nothing, true, Unit::Current, "2.11",
                   UnitOutcome::Skipped, false, true, Fleet::kBegunEarlier},
        ResumeCase{"never_begun", State::Nothing, false, Unit::Good, "", UnitOutcome::Ok, true, true, ""}),
    [](const testing::TestParamInfo<ResumeCase>& tested) { return std::string(tested.param.name); });

}  // namespace
