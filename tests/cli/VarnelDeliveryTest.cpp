// Uploads to units as small as embedded ones: a few KiB of receive buffer, read slowly. What `varnel`
// says a unit got must be what the unit stored, its clocks must wait on the unit, and a stop must stop.

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/Wording.h"
#include "sim/SimUnit.h"
#include "tests/cli/VarnelRun.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/SystemFiles.h"
#include "tests/support/Wait.h"
#include "platform/PeerIntake.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;
using testsupport::RunFor;
using testsupport::RunVarnelHere;
using testsupport::VarnelRun;
using testsupport::WaitUntil;

namespace {

// Every line below is this long on the wire, CR LF included.
constexpr int kLineBytes = 48;
// How far what a unit's side acknowledged and what it stored may part: its kernel buffer (4 KiB, which
// Linux doubles), Qt's small one and a partly read line one way, bytes received but not yet acknowledged
// (a delayed acknowledgement) the other; with room to spare.
constexpr int kWindowLines = 12 * 1024 / kLineBytes;
// A file that a unit reading 100 B/s through 4 KiB takes in a little over a minute.
constexpr int kSlowFileLines = 8400 / kLineBytes;

std::string Text(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toString().toStdString();
}

class VarnelDelivery : public ::testing::Test {
protected:
    // A unit with a 4 KiB receive buffer that takes an upload at `rate` bytes per second.
    std::unique_ptr<sim::SimUnit> SmallUnit(std::int64_t rate) {
        auto unit = std::make_unique<sim::SimUnit>(testsupport::FreshLoopbackAddress());
        unit->receiveBuffer = 4096;
        unit->upload.readRate = rate;
        EXPECT_TRUE(unit->Listen());
        return unit;
    }
    static QString Arg(const sim::SimUnit& unit) { return unit.Address().toString(); }
    static std::string Address(const sim::SimUnit& unit) { return unit.Address().toString().toStdString(); }

    // Uploads `count` lines to a unit taking `rate` bytes per second through 4 KiB, with varnel's default
    // settings: the run must end well with every line stored. Returns the unit's result.
    QJsonObject UploadsWholeAtDefaultSettings(std::int64_t rate, int count) {
        const std::vector<std::string> lines = WriteFirmware(count);
        auto unit = SmallUnit(rate);
        unit->upload.lines = lines.size();
        const VarnelRun run = RunVarnelHere({u"upload"_s, u"--json"_s, firmware, Arg(*unit)});
        EXPECT_EQ(run.code, 0) << run.err;
        QJsonObject result = run.JsonFor(Address(*unit));
        EXPECT_EQ(result.value(u"lines_sent"_s).toInt(), static_cast<int>(lines.size()));
        EXPECT_EQ(unit->UploadedLines(), lines);
        return result;
    }

    // `count` lines of kLineBytes each on the wire; returns them as the unit must store them.
    std::vector<std::string> WriteFirmware(int count) {
        std::vector<std::string> lines;
        std::string bytes;
        for (int i = 0; i < count; ++i) {
            // Appended piece by piece: GCC 12 at -O3 takes "L" + std::string for an overlapping copy.
            std::string line(1, 'L');
            line += std::to_string(100000 + i);
            line.append(kLineBytes - 9, static_cast<char>('A' + i % 26));
            bytes += line;
            bytes += '\n';
            lines.push_back(std::move(line));
        }
        QFile file(firmware);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return lines;
    }

    // The unit has settled once its own buffers are read: nothing more reaches it after that.
    static std::size_t Settled(const sim::SimUnit& unit) {
        RunFor(500ms);
        const std::size_t stored = unit.UploadedLines().size();
        RunFor(500ms);
        EXPECT_EQ(unit.UploadedLines().size(), stored) << "the unit still received lines after the stop";
        return stored;
    }

    QTemporaryDir folder;
    QString firmware = folder.filePath(u"firmware.txt"_s);
};

// ---- an answer before the unit had the whole file ----

class VarnelEarlyAnswer : public VarnelDelivery, public ::testing::WithParamInterface<const char*> {};

TEST_P(VarnelEarlyAnswer, FailsTheUnitAndSaysAfterWhichLine) {
    if (!PeerIntake::Exact()) GTEST_SKIP() << "this system counts what a unit took only as a bound";
    // Small enough for every buffer on our side to take it whole at once.
    const std::vector<std::string> lines = WriteFirmware(2000);
    auto unit = SmallUnit(20000);
    unit->upload.lines = 100;
    unit->upload.finalReply = std::string(GetParam()) + ":\r\n";
    const VarnelRun run = RunVarnelHere({u"upload"_s, u"--json"_s, firmware, Arg(*unit)});
    EXPECT_EQ(run.code, 1) << run.err;
    const QJsonObject result = run.JsonFor(Address(*unit));
    EXPECT_EQ(Text(result, "result"), "failed");
    const int taken = result.value(u"lines_sent"_s).toInt();
    EXPECT_GE(taken, 100);
    EXPECT_LE(taken, 100 + kWindowLines);
    EXPECT_EQ(Text(result, "error"), Address(*unit) + ": unit answered " + GetParam() + " after line " +
                                         Grouped(taken) + " of 2,000");
    EXPECT_TRUE(testsupport::IsPrefixOf(unit->UploadedLines(), lines));
    EXPECT_EQ(unit->UploadedLines().size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Answers, VarnelEarlyAnswer, ::testing::Values("ACK", "ERR", "NAK"));

// ---- healthy slow units ----

class VarnelSlowUnit : public VarnelDelivery, public ::testing::WithParamInterface<int> {};

TEST_P(VarnelSlowUnit, SucceedsAtDefaultSettingsWithEveryLineStored) {
    // About two and a half seconds of reading, whatever the rate.
    const int rate = GetParam();
    UploadsWholeAtDefaultSettings(rate, rate * 5 / 2 / kLineBytes);
}

INSTANTIATE_TEST_SUITE_P(BytesPerSecond, VarnelSlowUnit, ::testing::Values(2000, 8000, 20000));

TEST_F(VarnelDelivery, AUnitReadingAHundredBytesASecondThroughFourKibSucceedsAtDefaultSettings) {
    // Its window reopens only once its buffer has largely drained: after the first buffer's worth its side
    // takes nothing for about a minute at a time, twice the stall time-out's floor. The file ends a little
    // after the first such wait.
    const QJsonObject result = UploadsWholeAtDefaultSettings(100, kSlowFileLines);
    RecordProperty("seconds", std::to_string(result.value(u"seconds"_s).toDouble()));
}

// A unit's answers cut into pieces on the way, as a stack that writes byte by byte sends them, and its
// final answer behind a line of its own, ended by LF alone.
TEST_F(VarnelDelivery, AnswersInPiecesAreAnswers) {
    const std::vector<std::string> lines = WriteFirmware(200);
    auto unit = SmallUnit(20000);
    unit->upload.lines = lines.size();
    for (const char* command : {"UID:?", "SER:", "MAC:", "VER:", "DWN:"}) unit->faults.split.insert(command);
    unit->upload.finalReply = "Flashing...\r\nACK:\n";
    const VarnelRun info = RunVarnelHere({u"info"_s, u"--json"_s, Arg(*unit)});
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(Text(info.JsonFor(Address(*unit)), "serial"), "SN-0042");
    const VarnelRun upload = RunVarnelHere({u"upload"_s, u"--json"_s, firmware, Arg(*unit)});
    EXPECT_EQ(upload.code, 0) << upload.err;
    const QJsonObject result = upload.JsonFor(Address(*unit));
    EXPECT_EQ(Text(result, "serial"), "SN-0042");
    EXPECT_EQ(result.value(u"attempts"_s).toInt(), 1) << "no attempt lost to a split answer";
    EXPECT_EQ(unit->UploadedLines(), lines);
}

TEST_F(VarnelDelivery, TheFinalAnswersClockStartsWhenTheUnitHasEveryLine) {
    if (!PeerIntake::Exact()) GTEST_SKIP() << "this system counts what a unit took only as a bound";
    // Three seconds of reading for the unit, against a second's wait for its answer.
    const std::vector<std::string> lines = WriteFirmware(60000 / kLineBytes);
    auto unit = SmallUnit(20000);
    const VarnelRun run =
        RunVarnelHere({u"upload"_s, u"--json"_s, u"--final-timeout"_s, u"1"_s, firmware, Arg(*unit)});
    const QJsonObject result = run.JsonFor(Address(*unit));
    EXPECT_EQ(Text(result, "error"), Address(*unit) + ": no answer after the last line within 1 s");
    EXPECT_EQ(unit->UploadedLines(), lines) << "the unit was cut off while it still read the file";
    EXPECT_EQ(result.value(u"lines_sent"_s).toInt(), static_cast<int>(lines.size()));
    EXPECT_GT(result.value(u"seconds"_s).toDouble(), 3.5);
}

// ---- a stop: what the unit got, and nothing after ----

struct StopCase {
    const char* what;
    std::function<void(sim::SimUnit&, QTimer&)> misbehave;
    QStringList options;
    std::string error;  // a pattern after "<address>: "
    bool reset;         // the unit sees a reset, not a clean end
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelStop : public VarnelDelivery, public ::testing::WithParamInterface<StopCase> {};

TEST_P(VarnelStop, LinesSentIsWhatTheUnitTookAndNothingMoreReachesIt) {
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    const std::vector<std::string> lines = WriteFirmware(2000);
    auto unit = SmallUnit(20000);
    QTimer watch;
    GetParam().misbehave(*unit, watch);
    const VarnelRun run = RunVarnelHere(QStringList{u"upload"_s, u"--json"_s} + GetParam().options +
                                        QStringList{firmware, Arg(*unit)});
    EXPECT_EQ(run.code, 1) << run.err;
    const QJsonObject result = run.JsonFor(Address(*unit));
    EXPECT_TRUE(std::regex_match(Text(result, "error"), std::regex(Address(*unit) + ": " + GetParam().error)))
        << Text(result, "error");
    const std::size_t stored = Settled(*unit);
    EXPECT_TRUE(testsupport::IsPrefixOf(unit->UploadedLines(), lines));
    EXPECT_LT(stored, lines.size()) << "stopped on its way";
    const auto taken = static_cast<std::size_t>(result.value(u"lines_sent"_s).toInt());
    // Either way by at most a window: the unit may not yet have acknowledged the last bytes it received.
    EXPECT_LE(stored, taken + kWindowLines);
    EXPECT_LE(taken, stored + kWindowLines) << "counted lines the unit never had";
    EXPECT_EQ(unit->ResetConnections().size(), GetParam().reset ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, VarnelStop,
    ::testing::Values(
        StopCase{
            "Stalls",
            [](sim::SimUnit& u, QTimer& watch) {
                // Stops reading after 500 lines, and never reads again.
                QObject::connect(&watch, &QTimer::timeout, [&u] {
                    if (u.UploadedLines().size() >= 500) u.upload.readRate = 0;
                });
                watch.start(1);
            },
            {u"--stall-timeout"_s, u"1"_s},
            "unit took nothing for 1 s after line [0-9,]+ of 2,000 \\((it had been taking [0-9,]+ bytes/s|it took "
            "its first [0-9,]+ bytes at once, and nothing since)\\)",
            true},
        StopCase{"Closes",
                 [](sim::SimUnit& u, QTimer&) { u.upload.closeAfter = 700; },
                 {},
                 "connection lost after line [0-9,]+ of 2,000",
                 false}),
    [](const auto& param) { return std::string(param.param.what); });

// Ctrl+C and SIGTERM to the program itself, with units on the test's own event loop.
class VarnelSignal : public VarnelDelivery, public ::testing::WithParamInterface<int> {};

TEST_P(VarnelSignal, AbortsEveryStreamAndReportsWhatEachUnitTook) {
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    const std::vector<std::string> lines = WriteFirmware(4000);
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    const QString report = folder.filePath(u"report.json"_s);
    QStringList arguments{u"upload"_s, u"--json"_s, u"--report"_s, report, firmware};
    for (int i = 0; i < 2; ++i) {
        units.push_back(SmallUnit(20000));
        arguments << Arg(*units.back());
    }
    QProcess varnel;
    varnel.start(QStringLiteral(VARNEL_PATH), arguments);
    ASSERT_TRUE(WaitUntil(
        [&] { return units[0]->UploadedLines().size() > 300 && units[1]->UploadedLines().size() > 300; },
        20s))
        << "the streams did not begin";
    ASSERT_TRUE(testsupport::SendSignal(varnel, GetParam()));
    ASSERT_TRUE(WaitUntil([&] { return varnel.state() == QProcess::NotRunning; }, 5s)) << "still running";
    EXPECT_EQ(varnel.exitCode(), 128 + GetParam());

    const std::vector<std::string> out =
        testsupport::SplitLines(varnel.readAllStandardOutput().toStdString());
    ASSERT_EQ(out.size(), 2u);
    QFile reportFile(report);
    ASSERT_TRUE(reportFile.open(QIODevice::ReadOnly));
    const QByteArray reportText = reportFile.readAll();
    for (const auto& unit : units) {
        const std::size_t stored = Settled(*unit);
        const std::string address = Address(*unit);
        EXPECT_TRUE(testsupport::IsPrefixOf(unit->UploadedLines(), lines)) << address;
        EXPECT_LT(stored, lines.size()) << address << ": stopped on its way";
        const auto line = std::find_if(out.begin(), out.end(), [&](const std::string& l) {
            return l.find("\"address\":\"" + address + "\"") != std::string::npos;
        });
        ASSERT_NE(line, out.end()) << address;
        std::smatch taken;
        ASSERT_TRUE(std::regex_search(*line, taken, std::regex("\"lines_sent\":([0-9]+)"))) << *line;
        const std::size_t sent = std::stoul(taken[1]);
        EXPECT_LE(stored, sent + kWindowLines) << address;
        EXPECT_LE(sent, stored + kWindowLines) << address << ": counted lines the unit never had";
        EXPECT_TRUE(reportText.contains(QByteArray::fromStdString("\"lines_sent\": " + std::to_string(sent))))
            << "the report says what the output says";
        EXPECT_EQ(unit->ResetConnections().size(), 1u) << address << ": an abort, not a clean end";
    }
    // Each unit was cut off mid-stream, its firmware touched; none was left unstarted.
    EXPECT_EQ(reportText.count("\"stage\": \"stream\""), 2) << reportText.toStdString();
    EXPECT_EQ(reportText.count("\"firmware_touched\": true"), 2);
    EXPECT_TRUE(reportText.contains("\"not_started\": 0"));
}

INSTANTIATE_TEST_SUITE_P(Signals, VarnelSignal, ::testing::Values(SIGINT),
                         [](const auto&) { return "Interrupt"; });
// Windows has no SIGTERM to send; closing the console, which stands for it there, no test can do.
INSTANTIATE_TEST_SUITE_P(LinuxSignals, VarnelSignal, ::testing::Values(SIGTERM),
                         [](const auto&) { return "Terminate"; });

}  // namespace
