// Recordings of awkward units, replayed by varnel-sim to the real program: the same verdict every time,
// and a replay driven otherwise than recorded names the first step that disagrees.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/LoopbackAddress.h"
#include "platform/PeerIntake.h"
#include "tests/support/ProgramStart.h"
#include "tests/support/RecordedScript.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// These tests start simulator processes on fresh loopback addresses, run the real program against
// them to its end, and judge by exit codes, printed text and the recordings varnel writes. Replays
// owns the replaying simulators; it must be started before the command line is built, because it
// chooses the addresses, and must outlive the varnel run. A replaying simulator is expected to
// exit by itself once its conversation is over, and its exit code counts too: 0 when the
// conversation matched the recording, 2 when a step disagreed or was left unused. Live simulators
// have no such script, so their test kills them and reads the recording instead.
constexpr int kRuns = 20;

// The macro must be a string literal, since it is joined to the slash at compile time.
QString Data(const char* name) {
    return QStringLiteral(VARNEL_RECORDINGS_PATH "/") + QString::fromLatin1(name);
}

// An error's words without what may differ from run to run: times and line counts.
std::string Shape(const std::string& error) {
    return std::regex_replace(error, std::regex("[0-9][0-9,.]*"), "N");
}

struct ReplayCase {
    const char* recording;
    QStringList command;  // FILE stands for the recorded firmware file; the addresses follow
    int exitCode;
    const char* outcome;
    const char* error;  // its shape
    // Replayed at speed 0 as well: not where the recorded moments decide (two pieces sent at once arrive
    // as one).
    bool timingFree;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const ReplayCase& c, std::ostream* out) {
    *out << c.recording;
}

struct Replays {
    std::vector<std::unique_ptr<QProcess>> units;
    QStringList addresses;

    // Also runs when an ASSERT leaves a test early, so no simulator outlives its test. Units that
    // already ended are skipped.
    ~Replays() {
        for (const auto& unit : units) {
            if (unit->state() == QProcess::NotRunning) continue;
            unit->kill();
            unit->waitForFinished(5000);
        }
    }

    // One replaying varnel-sim per address; fails when one did not start.
    ::testing::AssertionResult Start(const QString& recording, int count, const QString& speed) {
        for (int i = 0; i < count; ++i) {
            const QString address = testsupport::FreshLoopbackAddress().toString();
            auto unit = std::make_unique<QProcess>();
            unit->start(QStringLiteral(VARNEL_SIM_PATH),
                        {u"--replay"_s, recording, u"--address"_s, address, u"--replay-speed"_s, speed});
            units.push_back(std::move(unit));
            if (auto started = testsupport::Started(*units.back()); !started) return started;
            addresses << address;
        }
        return ::testing::AssertionSuccess();
    }
};

// The command with its options, --json and for an upload room for every unit at once, then the addresses;
// each unit's conversation recorded under `folder`.
QStringList Arguments(const QStringList& command, const QStringList& addresses, const QString& folder) {
    QStringList arguments{u"--record"_s, folder, command.constFirst(), u"--json"_s};
    if (command.constFirst() == u"upload"_s)
        arguments << u"--parallel"_s << QString::number(addresses.size());
    for (const QString& word : command.mid(1)) arguments << (word == u"FILE"_s ? Data("firmware.hex") : word);
    return arguments + addresses;
}

class VarnelReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(VarnelReplay, GivesTheRecordedVerdictEveryTime) {
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    const ReplayCase& c = GetParam();
    for (const char* speed : {"1", "0"}) {
        if (std::string(speed) == "0" && !c.timingFree) continue;
        SCOPED_TRACE(std::string("speed ") + speed);
        Replays replays;
        ASSERT_TRUE(replays.Start(Data(c.recording), kRuns, QString::fromLatin1(speed)));
        QTemporaryDir folder;
        QProcess varnel;
        varnel.start(QStringLiteral(VARNEL_PATH), Arguments(c.command, replays.addresses, folder.path()));
        ASSERT_TRUE(varnel.waitForFinished(60000));
        EXPECT_EQ(varnel.exitCode(), c.exitCode) << varnel.readAllStandardError().toStdString();
        const QList<QByteArray> lines = varnel.readAllStandardOutput().trimmed().split('\n');
        ASSERT_EQ(lines.size(), kRuns);
        for (const QByteArray& line : lines) {
            const QJsonObject result = QJsonDocument::fromJson(line).object();
            EXPECT_EQ(result.value(u"result"_s).toString().toStdString(), c.outcome) << line.toStdString();
            // The error names the unit: "ADDRESS: ...".
            const QString address = result.value(u"address"_s).toString();
            const QString error = result.value(u"error"_s).toString();
            EXPECT_EQ(Shape(error.mid(error.isEmpty() ? 0 : address.size() + 2).toStdString()), c.error)
                << line.toStdString();
            // The connection ended as it did when recorded: by the same side, a reset where it was one.
            EXPECT_EQ(testsupport::RecordedEnd(folder.filePath(address + u".jsonl"_s).toStdString()),
                      testsupport::RecordedEnd(Data(c.recording).toStdString()))
                << address.toStdString();
        }
        for (const auto& unit : replays.units) {
            ASSERT_TRUE(unit->waitForFinished(10000));
            EXPECT_EQ(unit->exitCode(), 0) << unit->readAllStandardError().toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AwkwardUnits, VarnelReplay,
    ::testing::Values(
        ReplayCase{"slow-small-buffer.jsonl", {u"upload"_s, u"FILE"_s}, 0, "ok", "", true},
        ReplayCase{"early-ack.jsonl", {u"upload"_s, u"FILE"_s}, 1, "failed", "unit answered ACK after line N of N",
                   true},
        ReplayCase{"stops-taking.jsonl", {u"upload"_s, u"--stall-timeout"_s, u"1"_s, u"FILE"_s}, 1, "failed",
                   "unit took nothing for N s after line N of N (it took its first N bytes at once, and nothing since)", true},
        ReplayCase{"closes-mid-stream.jsonl", {u"upload"_s, u"FILE"_s}, 1, "failed",
                   "connection lost after line N of N", true},
        ReplayCase{"resets-mid-stream.jsonl", {u"upload"_s, u"FILE"_s}, 1, "failed",
                   "connection lost after line N of N", true},
        ReplayCase{"stalls-then-resumes.jsonl", {u"upload"_s, u"FILE"_s}, 0, "ok", "", true},
        ReplayCase{"split-replies.jsonl", {u"info"_s, u"--timeout"_s, u"1"_s}, 0, "ok", "", false}),
    [](const auto& param) {
        std::string name = param.param.recording;
        name = name.substr(0, name.find('.'));
        std::erase(name, '-');
        return name;
    });

// The misbehaviours the recordings above were made from, live: what a recording keeps of them, and that
// it keeps it in a fraction of the file.
struct LiveCase {
    const char* what;
    QStringList sim;
    int exitCode;
    const char* end;
    // The longest stretch of the recorded intake without a byte taken, at least: samples come no closer
    // than 100 ms, so a pause's first one may come a little after it began.
    std::int64_t stallMs;
};

void PrintTo(const LiveCase& c, std::ostream* out) {
    *out << c.what;
}

// The longest time between two intake samples with the same count.
std::int64_t LongestFlatIntake(const QString& recording) {
    QFile file(recording);
    // -1 is below even a bound of 0, so a recording that cannot be opened fails the test.
    if (!file.open(QIODevice::ReadOnly)) return -1;
    std::int64_t longest = 0;
    // No real count is -1, so the first sample always begins a stretch.
    qint64 bytes = -1;
    std::int64_t since = 0;
    while (!file.atEnd()) {
        const QJsonObject event = QJsonDocument::fromJson(file.readLine()).object();
        // Other events are passed over and do not end a stretch.
        if (event.value(u"event"_s).toString() != u"intake"_s) continue;
        const std::int64_t at = event.value(u"t"_s).toInteger();
        // A new count restarts the clock at its own time. Samples of 4096 bytes at 100, 300 and
        // 1900 ms, then 8192 at 2000 ms, give 1800: the gap up to the change is not counted.
        if (event.value(u"bytes"_s).toInteger() != bytes) {
            bytes = event.value(u"bytes"_s).toInteger();
            since = at;
        }
        longest = std::max(longest, at - since);
    }
    return longest;
}

// The recording's bytes but for its two fixed lines, the header and the stream's start, which say what
// made it and which file it sent.
qint64 EventBytes(const QString& recording) {
    QFile file(recording);
    if (!file.open(QIODevice::ReadOnly)) return -1;
    qint64 bytes = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        const QString event = QJsonDocument::fromJson(line).object().value(u"event"_s).toString();
        if (event != u"recording"_s && event != u"stream-start"_s) bytes += line.size();
    }
    return bytes;
}

class VarnelRecordsALiveUnit : public ::testing::TestWithParam<LiveCase> {};

TEST_P(VarnelRecordsALiveUnit, KeepsHowItBehavedInAFractionOfTheFile) {
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    const LiveCase& c = GetParam();
    const QString address = testsupport::FreshLoopbackAddress().toString();
    QProcess unit;
    unit.start(QStringLiteral(VARNEL_SIM_PATH),
               QStringList{u"--no-discovery"_s, u"--address"_s, address} + c.sim);
    ASSERT_TRUE(testsupport::Started(unit));
    QTemporaryDir folder;
    QProcess varnel;
    varnel.start(QStringLiteral(VARNEL_PATH),
                 {u"--record"_s, folder.path(), u"upload"_s, Data("firmware.hex"), address});
    ASSERT_TRUE(varnel.waitForFinished(30000));
    unit.kill();
    unit.waitForFinished(5000);
    EXPECT_EQ(varnel.exitCode(), c.exitCode) << varnel.readAllStandardError().toStdString();
    const QString recording = folder.filePath(address + u".jsonl"_s);
    EXPECT_EQ(testsupport::RecordedEnd(recording.toStdString()), c.end);
    EXPECT_GE(LongestFlatIntake(recording), c.stallMs);
    // What varies with the upload is a small part of the file: its bytes are not kept.
    EXPECT_LT(EventBytes(recording) * 10, QFileInfo(Data("firmware.hex")).size());
}

INSTANTIATE_TEST_SUITE_P(Misbehaviours, VarnelRecordsALiveUnit,
                         ::testing::Values(LiveCase{"ResetMidStream",
                                                    {u"--reset-after-lines"_s, u"80"_s, u"--receive-buffer"_s,
                                                     u"4096"_s},
                                                    1,
                                                    "unit reset",
                                                    0},
                                           LiveCase{"PausesThenTakesTheRest",
                                                    {u"--pause-after-lines"_s, u"50"_s, u"--pause-seconds"_s,
                                                     u"2"_s, u"--receive-buffer"_s, u"4096"_s},
                                                    0,
                                                    "host close",
                                                    1500}),
                         [](const auto& param) { return std::string(param.param.what); });

struct DisagreementCase {
    const char* what;
    QStringList command;
    // Only the start of what the simulator says, so a case can stop before a part that is not
    // spelled out, such as the digest after "sha256 ".
    const char* stderrText;
};

void PrintTo(const DisagreementCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelReplayDisagreement : public ::testing::TestWithParam<DisagreementCase> {};

TEST_P(VarnelReplayDisagreement, NamesTheFirstStepThatDisagrees) {
    Replays replays;
    ASSERT_TRUE(replays.Start(Data("slow-small-buffer.jsonl"), 1, u"0"_s));
    QStringList arguments;
    // Words ending in .hex become paths in the recordings folder; the rest pass unchanged.
    for (const QString& word : GetParam().command)
        arguments << (word.endsWith(u".hex"_s) ? Data(word.toLatin1().constData()) : word);
    QProcess varnel;
    varnel.start(QStringLiteral(VARNEL_PATH), arguments + replays.addresses);
    ASSERT_TRUE(varnel.waitForFinished(30000));
    QProcess& unit = *replays.units.front();
    ASSERT_TRUE(unit.waitForFinished(10000));
    // The verdict tested is the simulator's; how varnel itself fared is left open.
    EXPECT_EQ(unit.exitCode(), 2);
    const std::string said = unit.readAllStandardError().toStdString();
    EXPECT_TRUE(said.starts_with(GetParam().stderrText)) << said;
    // Exactly one line: the steps after the first disagreement must not add complaints of their
    // own.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

INSTANTIATE_TEST_SUITE_P(
    DrivenOtherwise, VarnelReplayDisagreement,
    ::testing::Values(
        DisagreementCase{"another firmware file",
                         {u"upload"_s, u"other.hex"_s},
                         "varnel-sim: step 14: expected a stream of 301 lines, 13513 bytes, sha256 "},
        DisagreementCase{"another command",
                         {u"info"_s},
                         "varnel-sim: step 12: expected \"DWN:\", received an orderly close by the host\n"},
        DisagreementCase{"another boot mode",
                         {u"info"_s, u"--boot"_s},
                         "varnel-sim: step 4: expected \"UID:?\", received \"UID:\"\n"}),
    [](const auto& param) {
        std::string name = param.param.what;
        std::erase(name, ' ');
        return name;
    });

// QProcess::terminate() is SIGTERM on Linux; on Windows it asks the program's windows to close, and a console
// program has none.
TEST(LinuxVarnelReplayStop, NamesTheFirstStepsLeftUnusedAndCountsTheRestWhenTerminated) {
    Replays replays;
    ASSERT_TRUE(replays.Start(Data("split-replies.jsonl"), 1, u"1"_s));
    QProcess& unit = *replays.units.front();
    unit.terminate();
    ASSERT_TRUE(unit.waitForFinished(5000));
    EXPECT_EQ(unit.exitCode(), 2);
    const std::string said = unit.readAllStandardError().toStdString();
    EXPECT_EQ(said,
              "varnel-sim: stopped with 13 recorded steps unused:\n"
              "  step 2 (an attempt to connect)\n"
              "  step 3 (a connection)\n"
              "  step 4 (\"UID:?\")\n"
              "  step 5 (to send \"UID:VX-200,rev-b,Bench unit\\r\\n\")\n"
              "  step 6 (\"SER:\")\n"
              "  and 8 more\n");
}

}  // namespace
