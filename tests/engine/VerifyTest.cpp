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

#include <QElapsedTimer>
#include <QTimer>

#include "engine/DiscoveryLink.h"
#include "engine/Fleet.h"
#include "engine/NetworkFinder.h"
#include "engine/Verifier.h"
#include "protocol/FirmwareLines.h"
#include "tests/support/ScriptedUnit.h"
#include "tests/support/StaticInterfaces.h"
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
std::vector<Step> Upload(const std::string& mac = kMac) {
    std::vector<Step> script = Details(mac, "2.10");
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
    // Long enough for the second unit's upload and verification on a busy machine.
    SessionSettings settings = Settings();
    settings.verifyTimeout = 1s;
    Fleet fleet({"10.0.0.1", "10.0.0.2"}, settings, {.parallel = 1}, nullptr);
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

TEST(Verify, LooksComeATenthOfTheWaitSoFarApartFromTheFirstPauseToTheLongest) {
    // A unit back 10 s after its ACK is seen within a second; one back after a minute within 5 s.
    SessionSettings settings;
    std::vector<long> pauses;
    for (const auto waited : {0s, 5s, 10s, 15s, 30s, 49s, 60s, 300s})
        pauses.push_back(Verifier::Pause(settings, waited).count());
    EXPECT_EQ(pauses, (std::vector<long>{1000, 1000, 1000, 1500, 3000, 4900, 5000, 5000}));
}

// The run's search for units that came back on another address: discovery on the host's interfaces
// (eth0 10.0.0.1/24, eth1 10.0.1.1/24), answered by the test; each address it reads is another scripted
// connection.
class FakeLink : public DiscoveryLink {
public:
    bool Open() override { return !taken; }
    void Query(const std::string& broadcast) override {
        sent.push_back({broadcast, clock.elapsed()});
        for (const std::string& from : answerers[broadcast])
            QTimer::singleShot(0, &context, [this, from] { OnAnswer("UID:VX-200,Bench\r\n", from); });
    }
    QObject context;  // the answers under way go with the link
    bool taken = false;
    std::map<std::string, std::vector<std::string>> answerers;  // by the broadcast address queried
    struct Sent {
        std::string broadcast;
        qint64 at;  // ms since the link was made
    };
    std::vector<Sent> sent;
    QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
};

testsupport::StaticInterfaces TwoInterfaces() {
    return testsupport::StaticInterfaces(InterfaceQuery{0,
                                                        {{true, 0x7F000001, 0xFF000000, "lo"},
                                                         {false, 0x0A000001, 0xFFFFFF00, "eth0"},
                                                         {false, 0x0A000101, 0xFFFFFF00, "eth1"}}});
}

struct FinderCase {
    const char* name;
    std::string address;                 // the unit's, where it never answers again after its upload
    std::vector<std::string> answerers;  // on eth0, besides the host itself
    bool portTaken;
    UnitOutcome outcome;
    std::string error;
    std::string addressAfter;
    std::optional<std::string> versionAfter;
    std::vector<std::string> read;  // the addresses whose details were read
    bool impostor = false;          // another unit takes the old address
};

class FinderOutcome : public testing::TestWithParam<FinderCase> {};

TEST_P(FinderOutcome, FindsTheUnitWhereItCameBack) {
    const FinderCase& c = GetParam();
    Scripts scripts;
    scripts.Set(c.address, c.impostor ? std::vector<std::vector<Step>>{Upload(), Gone(), Impostor()}
                                      : std::vector<std::vector<Step>>{Upload(), Gone()});
    // The unit itself on the new version; another unit; a unit of the run (read at its upload, on MAC
    // ...66), which is not read again.
    scripts.Set("10.0.0.9", {Up("2.11")});
    scripts.Set("10.0.0.10", {Up("2.10")});
    scripts.Set("10.0.0.8", {Impostor()});
    scripts.Set("10.0.0.5", {Upload("001122334466"), Details("001122334466", "2.11")});
    auto link = std::make_unique<FakeLink>();
    FakeLink& fake = *link;
    fake.taken = c.portTaken;
    fake.answerers["10.0.0.255"] = c.answerers;
    fake.answerers["10.0.0.255"].push_back("10.0.0.1");
    auto interfaces = TwoInterfaces();
    NetworkFinder finder(interfaces, std::move(link), Settings(), scripts.Factory(), nullptr);
    Fleet fleet({"10.0.0.5", c.address}, Settings(), {.parallel = 2}, nullptr);
    fleet.SetTransportFactory(scripts.Factory());
    fleet.SetUnitFinder(&finder);
    fleet.Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fleet.AllFinished(); }, 3s));
    ASSERT_EQ(fleet.Results().size(), 2U);
    const UnitResult& result = fleet.Results()[1];
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, c.error.empty() ? "" : c.address + ": " + c.error);
    EXPECT_EQ(result.addressAfter, c.addressAfter);
    EXPECT_EQ(result.versionAfter, c.versionAfter);
    std::vector<std::string> read;
    for (const std::string address :
         {"10.0.0.1", "10.0.0.5", "10.0.0.7", "10.0.0.8", "10.0.0.9", "10.0.0.10"})
        if (address != c.address && scripts.Made(address) > (address == "10.0.0.5" ? 2 : 0))
            read.push_back(address);
    EXPECT_EQ(read, c.read);
    const bool onNetwork = c.address.starts_with("10.0.0.");
    EXPECT_EQ(fake.sent.empty(), !onNetwork || c.portTaken);
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, FinderOutcome,
    testing::Values(
        FinderCase{"FoundOnANewAddress",
                   "10.0.0.7",
                   {"10.0.0.5", "10.0.0.7", "10.0.0.8", "10.0.0.9"},
                   false,
                   UnitOutcome::Ok,
                   "",
                   "10.0.0.9",
                   "2.11",
                   {"10.0.0.8", "10.0.0.9"}},
        FinderCase{"FoundOnANewAddressOnAnotherVersion",
                   "10.0.0.7",
                   {"10.0.0.10"},
                   false,
                   UnitOutcome::Failed,
                   "unit took the file and restarted, but runs 2.10, not 2.11",
                   "10.0.0.10",
                   "2.10",
                   {"10.0.0.10"}},
        // The unit's old address answers, with another MAC, both discovery and each look.
        FinderCase{
            "NotFound",
            "10.0.0.7",
            {"10.0.0.5", "10.0.0.7", "10.0.0.8"},
            false,
            UnitOutcome::Failed,
            "unit took the file but did not come back within 0.3 s; another unit (MAC 00:AA:BB:CC:DD:EE) "
            "answers at 10.0.0.7",
            "",
            std::nullopt,
            {"10.0.0.8"},
            true},
        FinderCase{
            "PortTaken",
            "10.0.0.7",
            {"10.0.0.9"},
            true,
            UnitOutcome::Failed,
            "unit took the file but did not come back within 0.3 s; not searched for elsewhere: UDP port "
            "31784 is taken by another program",
            "",
            std::nullopt,
            {}},
        // Not on any of the host's networks: nowhere to look, and nothing to say about it.
        FinderCase{"OffTheHostsNetworks",
                   "10.9.9.7",
                   {"10.0.0.9"},
                   false,
                   UnitOutcome::Failed,
                   "unit took the file but did not come back within 0.3 s",
                   "",
                   std::nullopt,
                   {}}),
    [](const testing::TestParamInfo<FinderCase>& param) { return std::string(param.param.name); });

TEST(Verify, OneDiscoveryQueryPerInterfaceAtMostEveryIntervalForTheWholeRun) {
    // Three units that never come back, two on eth0 and one on eth1, each looked at every few ms; a unit of
    // the run already verified answers discovery too, and is not read again.
    Scripts scripts;
    scripts.Set("10.0.0.7", {Upload("001122334401"), Gone()});
    scripts.Set("10.0.0.8", {Upload("001122334402"), Gone()});
    scripts.Set("10.0.1.7", {Upload("001122334403"), Gone()});
    scripts.Set("10.0.0.5", {Upload("001122334466"), Details("001122334466", "2.11")});
    SessionSettings settings = Settings();
    settings.searchInterval = 100ms;
    settings.verifyTimeout = 450ms;
    auto link = std::make_unique<FakeLink>();
    FakeLink& fake = *link;
    fake.answerers["10.0.0.255"] = {"10.0.0.5"};
    auto interfaces = TwoInterfaces();
    NetworkFinder finder(interfaces, std::move(link), settings, scripts.Factory(), nullptr);
    Fleet fleet({"10.0.0.5", "10.0.0.7", "10.0.0.8", "10.0.1.7"}, settings, {.parallel = 4}, nullptr);
    fleet.SetTransportFactory(scripts.Factory());
    fleet.SetUnitFinder(&finder);
    fleet.Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fleet.AllFinished(); }, 3s));
    std::map<std::string, std::vector<qint64>> times;
    for (const FakeLink::Sent& sent : fake.sent) times[sent.broadcast].push_back(sent.at);
    ASSERT_EQ(times.size(), 2U) << "each interface a unit was sought on";
    for (const auto& [broadcast, at] : times) {
        EXPECT_GE(at.size(), 3U) << broadcast << ": the search goes on while the units are away";
        for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 99) << broadcast;
    }
    EXPECT_EQ(scripts.Made("10.0.0.5"), 2) << "a unit read in this run is not read again";
}

}  // namespace
