// One unit's session against a scripted unit, no socket: every stage it can be in meets every event that
// can end it there (the unit closing, a time-out, an interrupt, a refusal, an answer too early), and the
// reply shapes a unit may send are read as varnel reads them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/UnitSession.h"
#include "protocol/FirmwareLines.h"
#include "tests/support/ReplyShapes.h"
#include "tests/support/ScriptedUnit.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using testsupport::ScriptedUnit;
using Step = ScriptedUnit::Step;
using Stage = UnitSession::Stage;

namespace {

const FirmwareLines& Firmware() {
    static const FirmwareLines lines = FirmwareLines::FromBytes("a\nbb\nccc\n");
    return lines;
}
const std::string kLines = "a\r\nbb\r\nccc\r\n";

// Time-outs short enough for a test, far enough apart to tell which one ran out.
SessionSettings Settings(bool upload = true) {
    SessionSettings settings;
    settings.timeout = 40ms;
    settings.stallTimeout = 60ms;
    settings.longestStall = 60ms;  // fixed, unless a test says otherwise
    settings.intakeSpan = 20ms;
    settings.finalTimeout = 80ms;
    settings.commandInterval = 1ms;
    settings.streamRetryInterval = 1ms;
    settings.deliveryCheck = 1ms;
    if (upload) settings.firmware = &Firmware();
    return settings;
}

std::vector<Step> Queries() {
    return {ScriptedUnit::Accept(),
            ScriptedUnit::Expect("UID:?\r\n"),
            ScriptedUnit::Reply("UID:VX-200,b,Bench\r\n"),
            ScriptedUnit::Expect("SER:\r\n"),
            ScriptedUnit::Reply("SER:SN-1\r\n"),
            ScriptedUnit::Expect("MAC:\r\n"),
            ScriptedUnit::Reply("MAC:001122334455\r\n"),
            ScriptedUnit::Expect("VER:\r\n"),
            ScriptedUnit::Reply("VER:2.10\r\n")};
}

std::vector<Step> Then(std::vector<Step> script, const std::vector<Step>& more) {
    script.insert(script.end(), more.begin(), more.end());
    return script;
}

// Up to the unit's "ACK" to "DWN:": the stream begins.
std::vector<Step> Accepted(const std::vector<Step>& more) {
    return Then(Then(Queries(), {ScriptedUnit::Expect("DWN:\r\n"), ScriptedUnit::Reply("ACK:\r\n")}), more);
}

struct Run {
    std::unique_ptr<UnitSession> session;
    ScriptedUnit* unit = nullptr;
    std::optional<UnitSession::Ending> ending;
};

std::unique_ptr<Run> StartSession(std::vector<Step> script, const SessionSettings& settings) {
    auto run = std::make_unique<Run>();
    auto unit = std::make_unique<ScriptedUnit>(std::move(script));
    run->unit = unit.get();
    run->session = std::make_unique<UnitSession>("10.0.0.7", settings, std::move(unit), nullptr);
    run->session->OnFinished = [r = run.get()](const UnitSession::Ending& ending) { r->ending = ending; };
    run->session->Start();
    return run;
}

struct StageEvent {
    const char* what;
    std::vector<Step> script;
    std::optional<Stage> interruptIn;  // the test interrupts the session once it is in this stage
    UnitOutcome outcome;
    FailureStage stage;    // for a script
    bool firmwareTouched;  // the unit accepted "DWN:"
    std::string error;
    bool retryable;
    int linesSent;
    bool slowPace = false;  // the first command waits long enough to be caught before it leaves
};

void PrintTo(const StageEvent& c, std::ostream* out) {
    *out << c.what;
}

class SessionStageEvent : public ::testing::TestWithParam<StageEvent> {};

TEST_P(SessionStageEvent, EndsAsTheStageAndTheEventSay) {
    const StageEvent& c = GetParam();
    SessionSettings settings = Settings();
    if (c.slowPace) settings.commandInterval = 10s;
    auto run = StartSession(c.script, settings);
    if (c.interruptIn) {
        ASSERT_TRUE(
            testsupport::WaitUntil([&] { return run->session->CurrentStage() == *c.interruptIn; }, 2s));
        run->session->Interrupt();
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return run->ending.has_value(); }, 2s));
    EXPECT_EQ(run->unit->unexpected, "") << "the session sent what the unit did not expect";
    EXPECT_EQ(run->ending->outcome, c.outcome);
    EXPECT_EQ(run->ending->stage, c.stage);
    EXPECT_EQ(run->session->FirmwareTouched(), c.firmwareTouched);
    EXPECT_EQ(run->ending->error, c.error);
    EXPECT_EQ(run->ending->retryable, c.retryable);
    EXPECT_EQ(run->session->LinesSent(), c.linesSent);
    // A failure is a stop: the unit must get nothing more, and see an abort.
    if (run->unit->opened) {
        EXPECT_EQ(run->unit->ended, c.outcome == UnitOutcome::Failed ? "aborted" : "closed");
    }
}

using U = ScriptedUnit;
// clang-format off
const std::vector<StageEvent> kStageEvents = {
    // Connecting
    {"ConnectingRefused", {U::Refuse("Connection refused")}, {},
     UnitOutcome::Failed, FailureStage::Connect, false, "cannot connect: Connection refused", true, 0},
    {"ConnectingTimeOut", {U::Stall()}, {},
     UnitOutcome::Failed, FailureStage::Connect, false, "no connection within 0.04 s", true, 0},
    {"ConnectingInterrupt", {U::Stall()}, Stage::Connecting,
     UnitOutcome::Failed, FailureStage::Connect, false, "interrupted while connecting", false, 0},
    // Pausing: connected, the first command not yet sent
    {"PausingClose", {U::Accept(), U::CloseByUnit()}, {},
     UnitOutcome::Failed, FailureStage::Details, false,
     "connection lost before the answer to UID:?", true, 0, true},
    {"PausingInterrupt", {U::Accept(), U::Stall()}, Stage::Pausing,
     UnitOutcome::Failed, FailureStage::Details, false,
     "interrupted before the answer to UID:?", false, 0, true},
    // An "ACK" before "DWN:" left is no answer to it: no stream starts, "DWN:" goes out and waits.
    {"PausingEarlyAck", Then(Queries(), {U::Reply("ACK:\r\n"), U::Expect("DWN:\r\n"), U::Stall()}), {},
     UnitOutcome::Failed, FailureStage::DownloadRequest, false, "no answer to DWN: within 0.04 s", true, 0},
    // Waiting: a command in flight
    {"WaitingClose", {U::Accept(), U::Expect("UID:?\r\n"), U::CloseByUnit()}, {},
     UnitOutcome::Failed, FailureStage::Details, false,
     "connection lost before the answer to UID:?", true, 0},
    {"WaitingTimeOut", {U::Accept(), U::Expect("UID:?\r\n"), U::Stall()}, {},
     UnitOutcome::Failed, FailureStage::Details, false, "no answer to UID:? within 0.04 s", true, 0},
    {"WaitingInterrupt", {U::Accept(), U::Expect("UID:?\r\n"), U::Stall()}, Stage::Waiting,
     UnitOutcome::Failed, FailureStage::Details, false, "interrupted before the answer to UID:?", false, 0},
    {"WaitingNakToAQuery", {U::Accept(), U::Expect("UID:?\r\n"), U::Reply("NAK:\r\n"), U::Stall()}, {},
     UnitOutcome::Failed, FailureStage::Details, false, "no answer to UID:? within 0.04 s", true, 0},
    {"WaitingNakToDwn", Then(Queries(), {U::Expect("DWN:\r\n"), U::Reply("NAK:\r\n")}), {},
     UnitOutcome::Failed, FailureStage::DownloadRequest, false,
     "unit refused DWN: (it answered NAK)", true, 0},
    {"WaitingEarlyAckIsTheAnswer", Accepted({U::Expect(kLines), U::Reply("ACK:\r\n")}), {},
     UnitOutcome::Ok, FailureStage::None, true, "", false, 3},
    // Streaming: the connection takes nothing
    {"StreamingClose", Accepted({U::Full(), U::CloseByUnit()}), {},
     UnitOutcome::Failed, FailureStage::Stream, true, "connection lost after line 0 of 3", false, 0},
    {"StreamingStall", Accepted({U::Full(), U::Stall()}), {},
     UnitOutcome::Failed, FailureStage::Stream, true,
     "unit took nothing for 0.06 s after line 0 of 3", false, 0},
    {"StreamingInterrupt", Accepted({U::Full(), U::Stall()}), Stage::Streaming,
     UnitOutcome::Failed, FailureStage::Stream, true, "interrupted after line 0 of 3", false, 0},
    {"StreamingEarlyAck", Accepted({U::Full(), U::Reply("ACK:\r\n")}), {},
     UnitOutcome::Failed, FailureStage::Stream, true, "unit answered ACK after line 0 of 3", false, 0},
    // Delivering: every line handed on, the unit has acknowledged only some
    // The system's words for the end ("Socket is not connected") add nothing to "connection lost".
    {"DeliveringClose",
     Accepted({U::HoldAcks(), U::Expect(kLines), U::Acknowledge(3), U::CloseByUnit("Socket is not connected")}), {},
     UnitOutcome::Failed, FailureStage::Stream, true, "connection lost after line 1 of 3", false, 1},
    {"DeliveringStall", Accepted({U::HoldAcks(), U::Expect(kLines), U::Stall()}), {},
     UnitOutcome::Failed, FailureStage::Stream, true,
     "unit took nothing for 0.06 s after line 0 of 3", false, 0},
    {"DeliveringInterrupt", Accepted({U::HoldAcks(), U::Expect(kLines), U::Stall()}), Stage::Delivering,
     UnitOutcome::Failed, FailureStage::Stream, true, "interrupted after line 0 of 3", false, 0},
    {"DeliveringEarlyAck",
     Accepted({U::HoldAcks(), U::Expect(kLines), U::Acknowledge(7), U::Reply("ACK:\r\n")}), {},
     UnitOutcome::Failed, FailureStage::Stream, true, "unit answered ACK after line 2 of 3", false, 2},
    // Finishing: the unit has every line
    {"FinishingClose", Accepted({U::Expect(kLines), U::CloseByUnit()}), {},
     UnitOutcome::Failed, FailureStage::FinalAnswer, true,
     "connection lost after the last line was sent, before the unit's answer", false, 3},
    {"FinishingTimeOut", Accepted({U::Expect(kLines), U::Stall()}), {},
     UnitOutcome::Failed, FailureStage::FinalAnswer, true,
     "no answer after the last line within 0.08 s", false, 3},
    {"FinishingInterrupt", Accepted({U::Expect(kLines), U::Stall()}), Stage::Finishing,
     UnitOutcome::Failed, FailureStage::FinalAnswer, true,
     "interrupted after the last line was sent, before the unit's answer", false, 3},
    {"FinishingNak", Accepted({U::Expect(kLines), U::Reply("NAK:\r\n")}), {},
     UnitOutcome::Failed, FailureStage::FinalAnswer, true, "unit answered NAK after the last line", false, 3},
    // Answers cut anywhere, behind a line of the unit's own, or ended by LF alone are answers all the same.
    {"AnswersInPieces",
     Then(Queries(), {U::Expect("DWN:\r\n"), U::Reply("A"), U::Reply("CK:\r"), U::Reply("\n"),
                      U::Expect(kLines), U::Reply("AC"), U::Reply("K:\r\n")}), {},
     UnitOutcome::Ok, FailureStage::None, true, "", false, 3},
    {"FinalAnswerBehindALine", Accepted({U::Expect(kLines), U::Reply("Flashing...\r\nACK:\r\n")}), {},
     UnitOutcome::Ok, FailureStage::None, true, "", false, 3},
    {"FinalAnswerEndedByLf", Accepted({U::Expect(kLines), U::Reply("Flashing...\n"), U::Reply("NAK:\n")}), {},
     UnitOutcome::Failed, FailureStage::FinalAnswer, true, "unit answered NAK after the last line", false, 3},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, SessionStageEvent, ::testing::ValuesIn(kStageEvents),
                         [](const auto& param) { return std::string(param.param.what); });

// A slow unit's side takes the file a few bytes at a time, with pauses longer than the stall time-out
// between: as a unit that reads steadily through a small buffer takes nothing until its window reopens.
struct SlowUnit {
    const char* what;
    std::vector<Step> afterTheFirstBytes;
    std::chrono::milliseconds longestStall;
    UnitOutcome outcome;
    std::string error;                // a pattern
    std::chrono::milliseconds least;  // the session lasts at least this long
};

void PrintTo(const SlowUnit& c, std::ostream* out) {
    *out << c.what;
}

class SessionSlowUnit : public ::testing::TestWithParam<SlowUnit> {};

TEST_P(SessionSlowUnit, IsGivenTimeInProportionToItsIntakeUnlessTheLimitIsFixed) {
    const SlowUnit& c = GetParam();
    SessionSettings settings = Settings();
    settings.stallTimeout = 100ms;
    settings.longestStall = c.longestStall;
    const auto started = std::chrono::steady_clock::now();
    auto run = StartSession(
        Accepted(Then({U::HoldAcks(), U::Expect(kLines), U::Acknowledge(4)}, c.afterTheFirstBytes)),
        settings);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return run->ending.has_value(); }, 5s));
    EXPECT_EQ(run->unit->unexpected, "");
    EXPECT_EQ(run->ending->outcome, c.outcome);
    EXPECT_TRUE(std::regex_match(run->ending->error, std::regex(c.error))) << run->ending->error;
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.least);
}

// After its first bytes (the buffers' fill), a second intake soon, within the floor: from then on its pace
// is known, and a later pause of more than twice the floor is its window opening slowly.
const std::vector<Step> kSteady = {U::Pause(40ms), U::Acknowledge(4), U::Pause(250ms), U::Acknowledge(4),
                                   U::Reply("ACK:\r\n")};

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionSlowUnit,
    ::testing::Values(
        // The later pauses are more than twice the 100 ms floor: the limit grew with the unit's steady pace.
        SlowUnit{"SteadyOutlastsTheFloor", kSteady, 600ms, UnitOutcome::Ok, "", 250ms},
        SlowUnit{"FixedLimitHolds", kSteady, 100ms, UnitOutcome::Failed,
                 "unit took nothing for 0\\.1 s after line 2 of 3 \\(it had been taking [0-9,]+ bytes/s\\)",
                 100ms},
        // A unit that stops for good, once its pace was known, meets the ceiling.
        SlowUnit{"StoppedFailsAtTheCeiling",
                 {U::Pause(40ms), U::Acknowledge(4), U::Stall()},
                 600ms,
                 UnitOutcome::Failed,
                 "unit took nothing for 0\\.6 s after line 2 of 3 \\(it had been taking [0-9,]+ bytes/s\\)",
                 600ms},
        // One that took a small window's worth and nothing since may be waiting for its window: it meets
        // the ceiling.
        SlowUnit{"SmallFirstIntakeMeetsTheCeiling",
                 {U::Stall()},
                 600ms,
                 UnitOutcome::Failed,
                 "unit took nothing for 0\\.6 s after line 1 of 3 \\(it took its first 4 bytes at once, and "
                 "nothing "
                 "since\\)",
                 600ms}),
    [](const auto& param) { return std::string(param.param.what); });

// varnel's column of the reply-shape table: what it reports of a unit that answers "SER:" so.
class SessionReplyShape : public ::testing::TestWithParam<testsupport::ReplyShape> {};

TEST_P(SessionReplyShape, ReportsTheFirstLineOrKeepsWaiting) {
    const testsupport::ReplyShape& shape = GetParam();
    std::vector<Step> script = {U::Accept()};
    const auto chunks = [&] {
        for (const std::string& chunk : shape.chunks) script.push_back(U::Reply(chunk));
    };
    if (shape.beforeTheCommand) chunks();
    script =
        Then(script, {U::Expect("UID:?\r\n"), U::Reply("UID:VX-200,b,Bench\r\n"), U::Expect("SER:\r\n")});
    if (!shape.beforeTheCommand) chunks();
    if (shape.varnel) {
        script = Then(script, {U::Expect("MAC:\r\n"), U::Reply("MAC:001122334455\r\n"), U::Expect("VER:\r\n"),
                               U::Reply("VER:2.10\r\n")});
    } else {
        script.push_back(U::Stall());
    }
    auto run = StartSession(script, Settings(false));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return run->ending.has_value(); }, 2s));
    EXPECT_EQ(run->unit->unexpected, "");
    if (shape.varnel) {
        EXPECT_EQ(run->ending->outcome, UnitOutcome::Ok);
        EXPECT_EQ(run->session->Details().serial, *shape.varnel);
        EXPECT_EQ(run->session->Details().product, "VX-200");
    } else {
        EXPECT_EQ(run->ending->error, "no answer to SER: within 0.04 s");
        EXPECT_EQ(run->session->Details().serial, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SessionReplyShape, ::testing::ValuesIn(testsupport::ReplyShapes()),
                         [](const auto& param) { return std::string(param.param.what); });

// A process killed mid-stream cannot abort its connections itself: from "DWN:" on, the connection is set
// to reset on any close, and only a stream that ended well closes it in order again.
TEST(SessionLinger, ResetsOnAnyCloseWhileTheStreamRuns) {
    auto good =
        StartSession(Accepted({ScriptedUnit::Expect(kLines), ScriptedUnit::Reply("ACK:\r\n")}), Settings());
    auto stalled = StartSession(
        Accepted({ScriptedUnit::HoldAcks(), ScriptedUnit::Expect(kLines), ScriptedUnit::Stall()}),
        Settings());
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return good->ending && stalled->session->CurrentStage() == Stage::Delivering; }, 2s));
    EXPECT_TRUE(stalled->unit->abortOnClose) << "mid-stream";
    EXPECT_TRUE(good->unit->everAbortOnClose);
    EXPECT_FALSE(good->unit->abortOnClose) << "the orderly close again, once the stream ended well";
    EXPECT_EQ(good->unit->ended, "closed");
    auto reading = StartSession(Queries(), Settings(false));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return reading->ending.has_value(); }, 2s));
    EXPECT_FALSE(reading->unit->everAbortOnClose) << "reading details sends no DWN:";
}

}  // namespace
