// Verification after the final ACK, through the fleet and scripted units: each look at the unit after its
// upload is another scripted connection, so restarts, old versions, units that never come back and other
// units at the old address play out with no port and in well under a second.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Fleet.h"
#include "engine/Verifier.h"
#include "protocol/FirmwareLines.h"
#include "tests/support/ScriptedUnit.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using testsupport::ScriptedUnit;
using U = ScriptedUnit;
using Step = ScriptedUnit::Step;

namespace {

const FirmwareLines& Firmware() {
    static const FirmwareLines lines = FirmwareLines::FromBytes("a\nbb\n");
    return lines;
}

std::vector<Step> Details(const std::string& mac, const std::string& version) {
    return {U::Accept(),
            U::Expect("UID:?\r\n"),
            U::Reply("UID:VX-200,b,Bench\r\n"),
            U::Expect("SER:\r\n"),
            U::Reply("SER:SN-1\r\n"),
            U::Expect("MAC:\r\n"),
            U::Reply("MAC:" + mac + "\r\n"),
            U::Expect("VER:\r\n"),
            U::Reply("VER:" + version + "\r\n")};
}

const std::string kMac = "001122334455";

// The upload: details on 2.10, the file, the final ACK.
std::vector<Step> Upload() {
    std::vector<Step> script = Details(kMac, "2.10");
    for (Step step :
         {U::Expect("DWN:\r\n"), U::Reply("ACK:\r\n"), U::Expect("a\r\nbb\r\n"), U::Reply("ACK:\r\n")})
        script.push_back(step);
    return script;
}

// What a look after the ACK finds.
std::vector<Step> Gone() {
    return {U::Refuse("Connection refused")};
}
std::vector<Step> Up(const std::string& version) {
    return Details(kMac, version);
}
std::vector<Step> Impostor() {
    return Details("00AABBCCDDEE", "1.4");
}

SessionSettings Settings() {
    SessionSettings settings;
    settings.timeout = 40ms;
    settings.commandInterval = 1ms;
    settings.streamRetryInterval = 1ms;
    settings.deliveryCheck = 1ms;
    settings.firmware = &Firmware();
    settings.expectVersion = "2.11";
    settings.verifyTimeout = 300ms;
    settings.verifyFirstPause = 2ms;
    settings.verifyLongestPause = 10ms;
    return settings;
}

// Scripts per address, in the order the connections are made; the last one is used again and again.
class Scripts {
public:
    void Set(const std::string& address, std::vector<std::vector<Step>> scripts) {
        queue_[address] = {scripts.begin(), scripts.end()};
    }
    Fleet::TransportFactory Factory() {
        return [this](const std::string& address) {
            ++made_[address];
            auto& queue = queue_.at(address);
            auto unit = std::make_unique<ScriptedUnit>(queue.front());
            if (queue.size() > 1) queue.pop_front();
            return unit;
        };
    }

    // The connections made to the unit at `address`: its upload and each look since.
    int Made(const std::string& address) { return made_[address]; }

private:
    std::map<std::string, std::deque<std::vector<Step>>> queue_;
    std::map<std::string, int> made_;
};

struct Case {
    const char* name;
    std::vector<std::vector<Step>> looks;  // after the upload
    UnitOutcome outcome;
    std::string error;
    std::optional<std::string> versionAfter;
};

class VerifyOutcome : public testing::TestWithParam<Case> {};

TEST_P(VerifyOutcome, NamesWhatTheUnitRunsAfterItsRestart) {
    const Case& c = GetParam();
    Scripts scripts;
    std::vector<std::vector<Step>> all{Upload()};
    all.insert(all.end(), c.looks.begin(), c.looks.end());
    scripts.Set("10.0.0.7", all);
    Fleet fleet({"10.0.0.7"}, Settings(), {.parallel = 1}, nullptr);
    fleet.SetTransportFactory(scripts.Factory());
    fleet.Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fleet.AllFinished(); }, 3s));
    const UnitResult& result = fleet.Results().at(0);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, c.error.empty() ? "" : "10.0.0.7: " + c.error);
    EXPECT_EQ(result.stage, c.outcome == UnitOutcome::Failed ? FailureStage::Verify : FailureStage::None);
    EXPECT_EQ(result.versionAfter, c.versionAfter);
    ASSERT_TRUE(result.verifySeconds.has_value());
    EXPECT_LE(*result.verifySeconds, 1.0);
    EXPECT_TRUE(result.firmwareTouched);
}

INSTANTIATE_TEST_SUITE_P(
    Fleet, VerifyOutcome,
    testing::Values(
        Case{"VerifiedAfterRestart", {Up("2.10"), Gone(), Gone(), Up("2.11")}, UnitOutcome::Ok, "", "2.11"},
        Case{"OldVersionAfterRestart",
             {Gone(), Up("2.10")},
             UnitOutcome::Failed,
             "unit took the file and restarted, but runs 2.10, not 2.11",
             "2.10"},
        Case{"NeverRestarted",
             {Up("2.10")},
             UnitOutcome::Failed,
             "unit took the file but did not restart within 0.3 s (still runs 2.10)",
             "2.10"},
        Case{"NeverBack",
             {Gone()},
             UnitOutcome::Failed,
             "unit took the file but did not come back within 0.3 s",
             std::nullopt},
        // Another unit at the old address, on the very version expected, is still not this unit.
        Case{"ImpostorAtTheOldAddress",
             {Gone(), Details("00AABBCCDDEE", "2.11")},
             UnitOutcome::Failed,
             "unit took the file but did not come back within 0.3 s; another unit (MAC 00:AA:BB:CC:DD:EE) "
             "answers at "
             "10.0.0.7",
             std::nullopt},
        Case{"ImpostorThenTheUnit", {Impostor(), Up("2.11")}, UnitOutcome::Ok, "", "2.11"}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(Verify, AUnitWaitingForItsRestartHoldsNoUploadPlace) {
    // One place: the second unit's upload runs while the first still waits, and is verified first.
    Scripts scripts;
    scripts.Set("10.0.0.1", {Upload(), Gone()});
    scripts.Set("10.0.0.2", {Upload(), Gone(), Up("2.11")});
    Fleet fleet({"10.0.0.1", "10.0.0.2"}, Settings(), {.parallel = 1}, nullptr);
    fleet.SetTransportFactory(scripts.Factory());
    int mostVerifying = 0;
    fleet.OnUnitStarted = [&](const std::string&, int) {
        mostVerifying = std::max(mostVerifying, fleet.Verifying());
    };
    fleet.Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fleet.AllFinished(); }, 3s));
    ASSERT_EQ(fleet.Results().size(), 2U);
    EXPECT_EQ(fleet.Results()[0].address, "10.0.0.2");
    EXPECT_EQ(fleet.Results()[0].outcome, UnitOutcome::Ok);
    EXPECT_EQ(fleet.Results()[1].outcome, UnitOutcome::Failed);
    EXPECT_EQ(mostVerifying, 1);
}

TEST(Verify, AnInterruptEndsEveryWaitAtOnce) {
    Scripts scripts;
    scripts.Set("10.0.0.1", {Upload(), Gone()});
    scripts.Set("10.0.0.2", {Upload(), Up("2.10")});
    SessionSettings settings = Settings();
    settings.verifyTimeout = 60s;
    Fleet fleet({"10.0.0.1", "10.0.0.2"}, settings, {.parallel = 2}, nullptr);
    fleet.SetTransportFactory(scripts.Factory());
    fleet.Start();
    // The second unit was looked at (and found on its old version) before the third look began.
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return fleet.Verifying() == 2 && scripts.Made("10.0.0.2") >= 3; }, 3s));
    fleet.Interrupt();
    ASSERT_TRUE(fleet.AllFinished());
    ASSERT_EQ(fleet.Results().size(), 2U);
    for (const UnitResult& result : fleet.Results()) {
        EXPECT_EQ(result.outcome, UnitOutcome::Failed);
        EXPECT_EQ(result.stage, FailureStage::Verify);
        EXPECT_EQ(result.error, result.address + ": interrupted while waiting for the unit's restart");
        EXPECT_TRUE(result.firmwareTouched);
    }
    EXPECT_EQ(fleet.Results()[1].versionAfter, std::optional<std::string>("2.10"));
}

// A unit counts for the canaries and the failure limit once its verdict is in: a canary that took the file
// but stays on its old version is a failed canary, and no other unit is contacted meanwhile or after; a
// failed verification counts as a failure towards --max-failed.
TEST(Verify, AUnitCountsForCanariesAndTheFailureLimitOnceVerified) {
    Scripts scripts;
    scripts.Set("10.0.0.1", {Upload(), Gone(), Up("2.10")});
    scripts.Set("10.0.0.2", {Upload(), Gone(), Up("2.11")});
    Fleet canary({"10.0.0.1", "10.0.0.2"}, Settings(), {.parallel = 2, .canaries = 1}, nullptr);
    canary.SetTransportFactory(scripts.Factory());
    canary.Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return canary.AllFinished(); }, 3s));
    ASSERT_EQ(canary.Results().size(), 2U);
    EXPECT_EQ(canary.Results()[0].stage, FailureStage::Verify);
    EXPECT_EQ(canary.Results()[1].outcome, UnitOutcome::NotStarted);
    EXPECT_EQ(scripts.Made("10.0.0.2"), 0) << "another unit was contacted before the canary's verdict";

    scripts.Set("10.0.0.3", {Upload(), Gone(), Up("2.10")});
    Fleet limited({"10.0.0.3"}, Settings(), {.parallel = 1, .maxFailed = FailureLimit::Parse("0")}, nullptr);
    limited.SetTransportFactory(scripts.Factory());
    limited.Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return limited.AllFinished(); }, 3s));
    EXPECT_EQ(limited.StopReason(), "the run stopped after 1 failure: --max-failed 0");
}

TEST(Verify, LooksBackOffFromTheFirstPauseToTheLongest) {
    SessionSettings settings;
    std::vector<long> pauses;
    for (int looks = 1; looks <= 7; ++looks) pauses.push_back(Verifier::Pause(settings, looks).count());
    EXPECT_EQ(pauses, (std::vector<long>{1000, 1500, 2250, 3375, 5000, 5000, 5000}));
}

}  // namespace
