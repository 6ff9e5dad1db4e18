// The built `varnel` program as a script runs it: a real process, its exit code, Ctrl+C, and the
// simulated-unit program on the other side.

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "sim/SimUnit.h"
#include "tests/cli/VarnelRun.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;
using testsupport::WaitUntil;

namespace {

class VarnelProcess : public ::testing::Test {
protected:
    // Writes `count` Intel HEX data lines and an end record; returns the bytes a unit must store.
    std::string WriteFirmware(int count) {
        std::string bytes;
        std::string stored;
        for (int i = 0; i < count; ++i) {
            const int address = (i * 16) & 0xFFFF;
            // The checksum makes the record's bytes add up to zero; its data bytes 00 to 0F add up to 0x78.
            const int checksum = -(0x10 + (address >> 8) + (address & 0xFF) + 0x78) & 0xFF;
            char line[64];
            std::snprintf(line, sizeof line, ":10%04X00000102030405060708090A0B0C0D0E0F%02X", address,
                          checksum);
            bytes += std::string(line) + "\n";
            stored += std::string(line) + "\r\n";
        }
        bytes += ":00000001FF\n";
        stored += ":00000001FF\r\n";
        QFile file(firmware);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return stored;
    }

    // Runs varnel to its end while the event loop serves the test's own units.
    void Run(QProcess& varnel, const QStringList& arguments) {
        varnel.start(QStringLiteral(VARNEL_PATH), arguments);
        ASSERT_TRUE(varnel.waitForStarted());
        ASSERT_TRUE(WaitUntil([&] { return varnel.state() == QProcess::NotRunning; }, 60s));
    }

    QTemporaryDir folder;
    QString firmware = folder.filePath(u"firmware.hex"_s);
};

TEST_F(VarnelProcess, CtrlCMidUploadClosesEveryConnectionReportsTheUnitsAndExits130) {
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
    ::kill(static_cast<pid_t>(varnel.processId()), SIGINT);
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
    ASSERT_FALSE(errLines.empty());
    EXPECT_TRUE(std::regex_match(
        errLines.back(),
        std::regex("varnel: 0 succeeded, 2 failed, 0 skipped in [0-9.]+ s \\(interrupted\\)")))
        << errLines.back();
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
    varnel.start(QStringLiteral(VARNEL_PATH), {u"info"_s, u"--timeout"_s, u"120"_s, unit.Address().toString()});
    ASSERT_TRUE(WaitUntil([&] { return !unit.Commands().empty(); }, 60s)) << "varnel never asked";
    ::kill(static_cast<pid_t>(varnel.processId()), SIGINT);
    ASSERT_TRUE(WaitUntil([&] { return varnel.state() == QProcess::NotRunning; }, 10s)) << "still running";
    EXPECT_EQ(varnel.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(varnel.exitCode(), 130);
    const std::string err = varnel.readAllStandardError().toStdString();
    EXPECT_NE(err.find("interrupted before the answer to UID:?"), std::string::npos) << err;
    EXPECT_TRUE(WaitUntil([&] { return unit.OpenConnections() == 0; })) << "the connection was left open";
}

TEST_F(VarnelProcess, UpdatesTheSimulatedUnitProgramsUnitsAndSaysSoInItsExitCode) {
    const std::string stored = WriteFirmware(1500);
    const QString store = folder.filePath(u"stored"_s);
    QStringList simArguments{u"--store"_s, store};
    QStringList addresses;
    for (int i = 0; i < 3; ++i) {
        addresses << testsupport::FreshLoopbackAddress().toString();
        simArguments << u"--address"_s << addresses.back();
    }
    QProcess simulator;
    simulator.start(QStringLiteral(VARNEL_SIM_PATH), simArguments);
    ASSERT_TRUE(simulator.waitForReadyRead(5000)) << "varnel-sim did not start";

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
    refusing.start(QStringLiteral(VARNEL_SIM_PATH),
                   QStringList{u"--address"_s, addresses.front(), u"--silent"_s, u"DWN:"_s});
    ASSERT_TRUE(refusing.waitForReadyRead(5000));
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
