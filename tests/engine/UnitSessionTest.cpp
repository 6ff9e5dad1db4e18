// One unit's session against a scripted unit, no socket: every stage it can be in meets every event that
// can end it there (the unit closing, a time-out, an interrupt, a refusal, an answer too early), and the
// reply shapes a unit may send are read as varnel reads them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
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
    settings.finalTimeout = 80ms;
    settings.commandInterval = 1ms;
    settings.streamRetryInterval = 1ms;
    settings.deliveryCheck = 1ms;
    if (upload) settings.firmware = &Firmware();
    return settings;
}

std::vector<Step> Queries() {
    return {ScriptedUnit::Accept(),
            ScriptedUnit::Expect("UID:?\r\n"), ScriptedUnit::Reply("UID:VX-200,b,Bench\r\n"),
            ScriptedUnit::Expect("SER:\r\n"),  ScriptedUnit::Reply("SER:SN-1\r\n"),
            ScriptedUnit::Expect("MAC:\r\n"),  ScriptedUnit::Reply("MAC:001122334455\r\n"),
            ScriptedUnit::Expect("VER:\r\n"),  ScriptedUnit::Reply("VER:2.10\r\n")};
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
        ASSERT_TRUE(testsupport::WaitUntil([&] { return run->session->CurrentStage() == *c.interruptIn; }, 2s));
        run->session->Interrupt();
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return run->ending.has_value(); }, 2s));
    EXPECT_EQ(run->unit->unexpected, "") << "the session sent what the unit did not expect";
    EXPECT_EQ(run->ending->outcome, c.outcome);
    EXPECT_EQ(run->ending->error, c.error);
    EXPECT_EQ(run->ending->retryable, c.retryable);
    EXPECT_EQ(run->session->LinesSent(), c.linesSent);
    // A failure is a stop: the unit must get nothing more, and see an abort.
    if (run->unit->opened) {
        EXPECT_EQ(run->unit->ended, c.outcome == UnitOutcome::Failed ? "aborted" : "closed");
    }
}

using U = ScriptedUnit;
const std::vector<StageEvent> kStageEvents = {
    // Connecting
    {"ConnectingRefused", {U::Refuse("Connection refused")}, {}, UnitOutcome::Failed,
     "cannot connect: Connection refused", true, 0},
    {"ConnectingTimeOut", {U::Stall()}, {}, UnitOutcome::Failed, "no connection within 0.04 s", true, 0},
    {"ConnectingInterrupt", {U::Stall()}, Stage::Connecting, UnitOutcome::Failed,
     "interrupted while connecting", false, 0},
    // Pausing: connected, the first command not yet sent
    {"PausingClose", {U::Accept(), U::CloseByUnit()}, {}, UnitOutcome::Failed,
     "connection lost before the answer to UID:?", true, 0, true},
    {"PausingInterrupt", {U::Accept(), U::Stall()}, Stage::Pausing, UnitOutcome::Failed,
     "interrupted before the answer to UID:?", false, 0, true},
    // An "ACK" before "DWN:" left is no answer to it: no stream starts, "DWN:" goes out and waits.
    {"PausingEarlyAck", Then(Queries(), {U::Reply("ACK:\r\n"), U::Expect("DWN:\r\n"), U::Stall()}), {},
     UnitOutcome::Failed, "no answer to DWN: within 0.04 s", true, 0},
    // Waiting: a command in flight
    {"WaitingClose", {U::Accept(), U::Expect("UID:?\r\n"), U::CloseByUnit()}, {}, UnitOutcome::Failed,
     "connection lost before the answer to UID:?", true, 0},
    {"WaitingTimeOut", {U::Accept(), U::Expect("UID:?\r\n"), U::Stall()}, {}, UnitOutcome::Failed,
     "no answer to UID:? within 0.04 s", true, 0},
    {"WaitingInterrupt", {U::Accept(), U::Expect("UID:?\r\n"), U::Stall()}, Stage::Waiting,
     UnitOutcome::Failed, "interrupted before the answer to UID:?", false, 0},
    {"WaitingNakToAQuery", {U::Accept(), U::Expect("UID:?\r\n"), U::Reply("NAK:\r\n"), U::Stall()}, {},
     UnitOutcome::Failed, "no answer to UID:? within 0.04 s", true, 0},
    {"WaitingNakToDwn", Then(Queries(), {U::Expect("DWN:\r\n"), U::Reply("NAK:\r\n")}), {},
     UnitOutcome::Failed, "unit refused DWN: (it answered NAK)", false, 0},
    {"WaitingEarlyAckIsTheAnswer", Accepted({U::Expect(kLines), U::Reply("ACK:\r\n")}), {}, UnitOutcome::Ok,
     "", false, 3},
    // Streaming: the connection takes nothing
    {"StreamingClose", Accepted({U::Full(), U::CloseByUnit()}), {}, UnitOutcome::Failed,
     "connection lost after line 0 of 3", false, 0},
    {"StreamingStall", Accepted({U::Full(), U::Stall()}), {}, UnitOutcome::Failed,
     "unit took nothing for 0.06 s after line 0 of 3", false, 0},
    {"StreamingInterrupt", Accepted({U::Full(), U::Stall()}), Stage::Streaming, UnitOutcome::Failed,
     "interrupted after line 0 of 3", false, 0},
    {"StreamingEarlyAck", Accepted({U::Full(), U::Reply("ACK:\r\n")}), {}, UnitOutcome::Failed,
     "unit answered ACK after line 0 of 3", false, 0},
    // Delivering: every line handed on, the unit has acknowledged only some
    {"DeliveringClose", Accepted({U::HoldAcks(), U::Expect(kLines), U::Acknowledge(3), U::CloseByUnit()}), {},
     UnitOutcome::Failed, "connection lost after line 1 of 3", false, 1},
    {"DeliveringStall", Accepted({U::HoldAcks(), U::Expect(kLines), U::Stall()}), {}, UnitOutcome::Failed,
     "unit took nothing for 0.06 s after line 0 of 3", false, 0},
    {"DeliveringInterrupt", Accepted({U::HoldAcks(), U::Expect(kLines), U::Stall()}), Stage::Delivering,
     UnitOutcome::Failed, "interrupted after line 0 of 3", false, 0},
    {"DeliveringEarlyAck", Accepted({U::HoldAcks(), U::Expect(kLines), U::Acknowledge(7), U::Reply("ACK:\r\n")}),
     {}, UnitOutcome::Failed, "unit answered ACK after line 2 of 3", false, 2},
    // Finishing: the unit has every line
    {"FinishingClose", Accepted({U::Expect(kLines), U::CloseByUnit()}), {}, UnitOutcome::Failed,
     "connection lost after the last line was sent, before the unit's answer", false, 3},
    {"FinishingTimeOut", Accepted({U::Expect(kLines), U::Stall()}), {}, UnitOutcome::Failed,
     "no answer after the last line within 0.08 s", false, 3},
    {"FinishingInterrupt", Accepted({U::Expect(kLines), U::Stall()}), Stage::Finishing, UnitOutcome::Failed,
     "interrupted after the last line was sent, before the unit's answer", false, 3},
    {"FinishingNak", Accepted({U::Expect(kLines), U::Reply("NAK:\r\n")}), {}, UnitOutcome::Failed,
     "unit answered NAK after the last line", false, 3},
};

INSTANTIATE_TEST_SUITE_P(Table, SessionStageEvent, ::testing::ValuesIn(kStageEvents),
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
    script = Then(script, {U::Expect("UID:?\r\n"), U::Reply("UID:VX-200,b,Bench\r\n"), U::Expect("SER:\r\n")});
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
    auto good = StartSession(Accepted({ScriptedUnit::Expect(kLines), ScriptedUnit::Reply("ACK:\r\n")}),
                             Settings());
    auto stalled = StartSession(
        Accepted({ScriptedUnit::HoldAcks(), ScriptedUnit::Expect(kLines), ScriptedUnit::Stall()}), Settings());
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
