// The built `varnel` program as a script runs it: a real process, its exit code, Ctrl+C, and the
// simulated-unit program on the other side.

#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "sim/SimUnit.h"
#include "tests/cli/VarnelProcess.h"
#include "tests/cli/VarnelRun.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/ProgramStart.h"
#include "tests/support/SystemFiles.h"
#include "tests/support/Wait.h"
#include "platform/PeerIntake.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;
using testsupport::WaitUntil;

namespace {

TEST_F(VarnelProcess, CtrlCMidUploadClosesEveryConnectionReportsTheUnitsAndExits130) {
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    // Far more than the connection and the kernel hold for a unit, so its stream is under way at the signal.
    WriteFirmware(30000);
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    QStringList arguments{u"upload"_s, u"--json"_s, firmware};
    for (int i = 0; i < 2; ++i) {
        units.push_back(std::make_unique<sim::SimUnit>(testsupport::FreshLoopbackAddress()));
        ASSERT_TRUE(units.back()->Listen());
        units.back()->upload.readRate = 50000;  // half a minute for the whole file
        arguments << units.back()->Address().toString();
    }
    QProcess varnel;
    varnel.start(QStringLiteral(VARNEL_PATH), arguments);
    ASSERT_TRUE(WaitUntil(
        [&] { return !units[0]->UploadedLines().empty() && !units[1]->UploadedLines().empty(); }, 10s))
        << "the streams did not begin";
    ASSERT_TRUE(testsupport::SendSignal(varnel, SIGINT));
    ASSERT_TRUE(WaitUntil([&] { return varnel.state() == QProcess::NotRunning; }, 5s)) << "still running";
    EXPECT_EQ(varnel.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(varnel.exitCode(), 130);

    const std::vector<std::string> out =
        testsupport::SplitLines(varnel.readAllStandardOutput().toStdString());
    const std::string err = varnel.readAllStandardError().toStdString();
    ASSERT_EQ(out.size(), 2u) << err;
    for (const std::string& line : out) {
        EXPECT_NE(line.find("\"ok\":false"), std::string::npos) << line;
        EXPECT_TRUE(std::regex_search(
            line, std::regex("\"error\":\"[0-9.]+: interrupted after line [0-9,]+ of 30,001\"")))
            << line;
    }
    const std::vector<std::string> errLines = testsupport::SplitLines(err);
    ASSERT_GE(errLines.size(), 3u);
    EXPECT_TRUE(std::regex_match(
        errLines.end()[-3],
        std::regex("varnel: 0 succeeded, 2 failed, 0 skipped in [0-9.]+ s \\(interrupted\\)")))
        << err;
    for (const std::string& line : {errLines.end()[-2], errLines.end()[-1]})
        EXPECT_TRUE(std::regex_match(line, std::regex("[0-9.]+: interrupted after line [0-9,]+ of 30,001")))
            << err;
    for (const std::string& line : out)
        EXPECT_NE(line.find("\"stage\":\"stream\""), std::string::npos) << line;
    EXPECT_TRUE(WaitUntil([&] {
        return units[0]->OpenConnections() == 0 && units[1]->OpenConnections() == 0;
    })) << "a connection was left open";
}

// The short Ctrl+C: the signal meets a wait on the unit rather than a stream, so it also runs where
// everything is slow (under the sanitizers).
TEST_F(VarnelProcess, CtrlCWhileAUnitIsSilentEndsTheWaitAtOnceAndExits130) {
    sim::SimUnit unit(testsupport::FreshLoopbackAddress());
    ASSERT_TRUE(unit.Listen());
    unit.faults.silent.insert("UID:?");
    QProcess varnel;
    varnel.start(QStringLiteral(VARNEL_PATH),
                 {u"info"_s, u"--timeout"_s, u"120"_s, unit.Address().toString()});
    ASSERT_TRUE(WaitUntil([&] { return !unit.Commands().empty(); }, 60s)) << "varnel never asked";
    ASSERT_TRUE(testsupport::SendSignal(varnel, SIGINT));
    ASSERT_TRUE(WaitUntil([&] { return varnel.state() == QProcess::NotRunning; }, 10s)) << "still running";
    EXPECT_EQ(varnel.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(varnel.exitCode(), 130);
    const std::string err = varnel.readAllStandardError().toStdString();
    EXPECT_NE(err.find("interrupted before the answer to UID:?"), std::string::npos) << err;
    EXPECT_TRUE(WaitUntil([&] { return unit.OpenConnections() == 0; })) << "the connection was left open";
}

// A signal while no stream runs: a unit waits out the pause before its next attempt, or units wait their
// turn behind --parallel 1. The run ends at once with 128 + the signal's number, no unit is contacted
// after the signal, and each unit's result says where the run left it.
enum class Waiting { RetryPause, Queued };

struct WaitingCase {
    const char* what;
    Waiting waiting;
    int signal;
};

void PrintTo(const WaitingCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelSignalWhileWaiting : public VarnelProcess, public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(VarnelSignalWhileWaiting, EndsTheRunAtOnceAndContactsNoUnitAfterIt) {
    WriteFirmware(10);
    const bool pausing = GetParam().waiting == Waiting::RetryPause;
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    for (int i = 0; i < (pausing ? 1 : 3); ++i) {
        units.push_back(std::make_unique<sim::SimUnit>(testsupport::FreshLoopbackAddress()));
        ASSERT_TRUE(units.back()->Listen());
    }
    const std::string first = units.front()->Address().toString().toStdString();
    QStringList arguments{u"upload"_s, u"--json"_s};
    if (pausing) {
        // Every attempt ends before DWN:, so it is tried again after 0.5, 1 and 2 s; the signal comes at
        // the start of the fourth pause, 4 s long.
        units.front()->faults.closeAfter = "UID:?";
        arguments << u"--retries"_s << u"4"_s;
    } else {
        units.front()->faults.silent.insert("UID:?");  // holds the one place
        arguments << u"--parallel"_s << u"1"_s << u"--timeout"_s << u"60"_s;
    }
    arguments << firmware;
    for (const auto& unit : units) arguments << unit->Address().toString();

    QProcess varnel;
    varnel.start(QStringLiteral(VARNEL_PATH), arguments);
    std::string err;
    const auto waiting = [&] {
        err += varnel.readAllStandardError().toStdString();
        return pausing ? err.find("; attempt 5 in 4 s\n") != std::string::npos
                       : !units.front()->Commands().empty();
    };
    ASSERT_TRUE(WaitUntil(waiting, 30s)) << err;
    const int connections = units.front()->Connections();
    ASSERT_TRUE(testsupport::SendSignal(varnel, GetParam().signal));
    // Far sooner than the pause would have ended.
    ASSERT_TRUE(WaitUntil([&] { return varnel.state() == QProcess::NotRunning; }, 2s)) << "still running";
    EXPECT_EQ(varnel.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(varnel.exitCode(), 128 + GetParam().signal);
    testsupport::RunFor(200ms);  // a connection the program made on its way out is taken by now

    const testsupport::VarnelRun run{varnel.exitCode(), varnel.readAllStandardOutput().toStdString(),
                                     err + varnel.readAllStandardError().toStdString()};
    ASSERT_EQ(run.JsonLines().size(), units.size()) << run.err;
    for (const QJsonObject& result : run.JsonLines()) EXPECT_EQ(result.value(u"ok"_s), false);
    const QJsonObject held = run.JsonFor(first);
    // The unit under way, or in its pause, failed where it stood: before the firmware was touched.
    EXPECT_EQ(held.value(u"result"_s), u"failed"_s);
    EXPECT_EQ(held.value(u"stage"_s), u"details"_s);
    EXPECT_EQ(held.value(u"firmware_touched"_s), false);
    EXPECT_EQ(units.front()->Connections(), connections) << "contacted after the signal";
    if (pausing) {
        // The pauses so far, in order: doubled each time.
        std::size_t at = 0;
        for (const char* attempt :
             {"attempt 2 in 0.5 s", "attempt 3 in 1 s", "attempt 4 in 2 s", "attempt 5 in 4 s"}) {
            at = run.err.find(first + ": connection lost before the answer to SER:; " + attempt + "\n", at);
            EXPECT_NE(at, std::string::npos) << attempt << " in\n" << run.err;
        }
        EXPECT_EQ(connections, 4);
        EXPECT_EQ(
            held.value(u"error"_s).toString().toStdString(),
            first + ": interrupted before attempt 5 (attempt 4: connection lost before the answer to SER:)");
        EXPECT_EQ(held.value(u"attempts"_s).toInt(), 4);
    } else {
        EXPECT_EQ(held.value(u"error"_s).toString().toStdString(),
                  first + ": interrupted before the answer to UID:?");
        for (std::size_t i = 1; i < units.size(); ++i) {
            const std::string queued = units[i]->Address().toString().toStdString();
            EXPECT_EQ(units[i]->Connections(), 0) << queued;
            // Never contacted: not started, not failed; nothing happened to it.
            const QJsonObject result = run.JsonFor(queued);
            EXPECT_EQ(result.value(u"result"_s), u"not-started"_s);
            EXPECT_EQ(result.value(u"error"_s).toString().toStdString(),
                      queued + ": interrupted before it started");
            EXPECT_FALSE(result.contains(u"stage"_s));
            EXPECT_EQ(result.value(u"firmware_touched"_s), false);
            EXPECT_EQ(result.value(u"attempts"_s).toInt(), 0);
            EXPECT_EQ(run.err.find(queued), std::string::npos) << "counted, not listed: " << run.err;
        }
    }
    // The counts, the not-started units apart, then the one failed unit.
    const std::vector<std::string> errLines = run.ErrLines();
    ASSERT_GE(errLines.size(), 2u);
    const std::string notStarted = pausing ? "" : ", " + std::to_string(units.size() - 1) + " not started";
    EXPECT_TRUE(
        std::regex_match(errLines.end()[-2], std::regex("varnel: 0 succeeded, 1 failed, 0 skipped" +
                                                        notStarted + " in [0-9.]+ s \\(interrupted\\)")))
        << run.err;
    EXPECT_EQ(errLines.back(), held.value(u"error"_s).toString().toStdString());
}

INSTANTIATE_TEST_SUITE_P(Phases, VarnelSignalWhileWaiting,
                         ::testing::Values(WaitingCase{"CtrlCInARetryPause", Waiting::RetryPause, SIGINT},
                                           WaitingCase{"CtrlCWithUnitsQueued", Waiting::Queued, SIGINT}),
                         [](const auto& param) { return std::string(param.param.what); });
// Windows has no SIGTERM to send; closing the console, which stands for it there, no test can do.
INSTANTIATE_TEST_SUITE_P(LinuxPhases, VarnelSignalWhileWaiting,
                         ::testing::Values(WaitingCase{"SigtermWithUnitsQueued", Waiting::Queued, SIGTERM}),
                         [](const auto& param) { return std::string(param.param.what); });

TEST_F(VarnelProcess, UpdatesTheSimulatedUnitProgramsUnitsAndSaysSoInItsExitCode) {
    const std::string stored = WriteFirmware(1500);
    const QString store = folder.filePath(u"stored"_s);
    QStringList simArguments{u"--no-discovery"_s, u"--store"_s, store};
    QStringList addresses;
    for (int i = 0; i < 3; ++i) {
        addresses << testsupport::FreshLoopbackAddress().toString();
        simArguments << u"--address"_s << addresses.back();
    }
    QProcess simulator;
    simulator.start(QStringLiteral(VARNEL_SIM_PATH), simArguments);
    ASSERT_TRUE(testsupport::Started(simulator)) << "varnel-sim did not start";

    QProcess varnel;
    Run(varnel, QStringList{u"upload"_s, firmware} + addresses);
    EXPECT_EQ(varnel.exitCode(), 0) << varnel.readAllStandardError().toStdString();
    for (const QString& file : {store, store + u".2"_s, store + u".3"_s}) {
        QFile written(file);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << file.toStdString();
        EXPECT_TRUE(written.readAll().toStdString() == stored) << file.toStdString();
    }
    simulator.kill();
    simulator.waitForFinished();

    // The same units refusing the download: a failed unit is exit code 1.
    QProcess refusing;
    refusing.start(QStringLiteral(VARNEL_SIM_PATH), QStringList{u"--no-discovery"_s, u"--address"_s,
                                                                addresses.front(), u"--silent"_s, u"DWN:"_s});
    ASSERT_TRUE(testsupport::Started(refusing));
    QProcess failing;
    Run(failing,
        {u"upload"_s, u"--timeout"_s, u"0.5"_s, u"--retries"_s, u"0"_s, firmware, addresses.front()});
    EXPECT_EQ(failing.exitCode(), 1);
    EXPECT_NE(failing.readAllStandardError().toStdString().find(addresses.front().toStdString() +
                                                                ": no answer to DWN: within 0.5 s\n"),
              std::string::npos);
    refusing.kill();
    refusing.waitForFinished();

    // A bad address: exit 2, and no unit was called.
    sim::SimUnit watching(testsupport::FreshLoopbackAddress());
    ASSERT_TRUE(watching.Listen());
    QProcess usage;
    Run(usage, {u"info"_s, watching.Address().toString(), u"10.0.0"_s});
    EXPECT_EQ(usage.exitCode(), 2);
    EXPECT_EQ(usage.readAllStandardOutput(), QByteArray());
    testsupport::RunFor(100ms);
    EXPECT_EQ(watching.Connections(), 0);
}

}  // namespace
