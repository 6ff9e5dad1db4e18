// A unit that misbehaves mid-stream, met live and recorded, then replayed at speeds 0, 1 and 4: the host
// says the same words, and its line counts are the live ones within what the replaying unit's kernel
// takes in at once. On loopback here; tests/e2e/replay-lab.sh runs the same cases across a veth between two
// network namespaces, with VARNEL_LAB_HOST and VARNEL_LAB_UNIT naming them and VARNEL_LAB_ADDRESS the
// unit's address.

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/PeerIntake.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/ProgramStart.h"

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kLines = 9000;
constexpr int kLineBytes = 45;  // ":10AAAA00" + 32 digits + checksum, and CR LF
// A kernel takes in a window's worth past the point where its reader stops: the replaying unit's own
// receive buffer is the smallest the system gives (a few KiB, of which it offers the host about half).
// Its bytes count as taken, so the replay stops short by them; what the last opening of its window lets
// through before the point is reached is all it adds.
constexpr int kWindowBytes = 2048;
constexpr int kWindowLines = kWindowBytes / kLineBytes + 1;

// Runs `program` in the host's or the unit's network namespace, when the test has a lab.
QStringList In(const char* side, const QString& program, const QStringList& arguments) {
    const QByteArray name = qgetenv(side);
    if (name.isEmpty()) return QStringList{program} + arguments;
    return QStringList{u"ip"_s, u"netns"_s, u"exec"_s, QString::fromLocal8Bit(name), program} + arguments;
}

QString UnitAddress() {
    const QByteArray lab = qgetenv("VARNEL_LAB_ADDRESS");
    return lab.isEmpty() ? testsupport::FreshLoopbackAddress().toString() : QString::fromLocal8Bit(lab);
}

// Sound Intel HEX records of 16 bytes each, and the end record.
QString WriteFirmware(const QTemporaryDir& folder) {
    const QString path = folder.filePath(u"fw.hex"_s);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    for (int i = 0; i < kLines; ++i) {
        const int address = (i * 16) % 65536;
        int sum = 0x10 + (address >> 8) + (address & 0xFF);
        QByteArray data;
        for (int k = 0; k < 16; ++k) {
            const int byte = (i * 7 + k * 13) & 0xFF;
            sum += byte;
            data += QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        }
        file.write(":10" + QByteArray::number(address, 16).rightJustified(4, '0').toUpper() + "00" + data +
                   QByteArray::number((0x100 - (sum & 0xFF)) & 0xFF, 16).rightJustified(2, '0').toUpper() +
                   "\n");
    }
    file.write(":00000001FF\n");
    return path;
}

struct Verdict {
    std::string result;
    std::string words;  // the error, its numbers left out
    int lines = -1;     // the line the error names
};

Verdict Upload(const QStringList& options, const QString& firmware, const QString& address) {
    QProcess varnel;
    const QStringList command =
        In("VARNEL_LAB_HOST", QStringLiteral(VARNEL_PATH),
           QStringList{options.mid(0, options.indexOf(u"upload"_s) + 1)} + QStringList{u"--json"_s} +
               options.mid(options.indexOf(u"upload"_s) + 1) + QStringList{firmware, address});
    varnel.start(command.constFirst(), command.mid(1));
    EXPECT_TRUE(varnel.waitForFinished(60000));
    const QJsonObject result = QJsonDocument::fromJson(varnel.readAllStandardOutput()).object();
    Verdict verdict;
    verdict.result = result.value(u"result"_s).toString().toStdString();
    QString error = result.value(u"error"_s).toString();
    error.remove(0, error.indexOf(u": "_s) + 2);
    const auto line = QRegularExpression(u"line ([0-9,]+) of"_s).match(error);
    verdict.lines =
        line.hasMatch() ? line.captured(1).remove(u',').toInt() : result.value(u"lines_sent"_s).toInt();
    verdict.words = error.replace(QRegularExpression(u"[0-9][0-9,.]*"_s), u"N"_s).toStdString();
    return verdict;
}

struct Misbehaviour {
    const char* what;
    QStringList sim;
    QStringList varnel;  // options before and after "upload"
    // The line after which the unit answers mid-stream, if it does: the line the host then names is the
    // one where it read the answer, which is its own pace, live and replayed alike.
    int answersAfter = 0;
};

void PrintTo(const Misbehaviour& c, std::ostream* out) {
    *out << c.what;
}

class ReplayIntake : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(ReplayIntake, GivesTheLiveWordsAndLineAtEverySpeed) {
    // A bound recorded as the unit's intake is replayed as the unit's intake: line for line it cannot be.
    if (!PeerIntake::Exact()) GTEST_SKIP() << "this system counts what a unit took only as a bound";
    const Misbehaviour& c = GetParam();
    QTemporaryDir folder;
    const QString firmware = WriteFirmware(folder);
    const QString address = UnitAddress();
    const QString recordings = folder.filePath(u"rec"_s);

    QProcess unit;
    QStringList command = In("VARNEL_LAB_UNIT", QStringLiteral(VARNEL_SIM_PATH),
                             QStringList{u"--address"_s, address, u"--no-discovery"_s} + c.sim);
    unit.start(command.constFirst(), command.mid(1));
    ASSERT_TRUE(testsupport::Started(unit));
    const Verdict live = Upload(QStringList{u"--record"_s, recordings} + c.varnel, firmware, address);
    unit.kill();
    unit.waitForFinished();

    std::string row = std::string(c.what) + " | live " + std::to_string(live.lines);
    for (const char* speed : {"0", "1", "4"}) {
        SCOPED_TRACE(std::string("speed ") + speed);
        QProcess replay;
        command = In("VARNEL_LAB_UNIT", QStringLiteral(VARNEL_SIM_PATH),
                     {u"--replay"_s, recordings + u"/"_s + address + u".jsonl"_s, u"--replay-speed"_s,
                      QString::fromLatin1(speed)});
        replay.start(command.constFirst(), command.mid(1));
        ASSERT_TRUE(testsupport::Started(replay));
        const Verdict played = Upload(c.varnel, firmware, address);
        ASSERT_TRUE(replay.waitForFinished(30000));
        EXPECT_EQ(replay.exitCode(), 0) << replay.readAllStandardError().toStdString();
        EXPECT_EQ(played.result, live.result);
        EXPECT_EQ(played.words, live.words);
        // Never short of the live line (of the unit's answer, where the host's pace decides the rest), and
        // past it by no more than the replaying kernel's window.
        EXPECT_GE(played.lines, c.answersAfter > 0 ? c.answersAfter : live.lines - 1);
        EXPECT_LE(played.lines, live.lines + kWindowLines);
        row += " | speed " + std::string(speed) + " " + std::to_string(played.lines);
    }
    std::printf("replay intake: %s\n", row.c_str());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    MidStream, ReplayIntake,
    ::testing::Values(
        Misbehaviour{"Close", {u"--close-after-lines"_s, u"300"_s, u"--receive-buffer"_s, u"4096"_s,
                               u"--read-rate"_s, u"100000"_s}, {u"upload"_s}},
        Misbehaviour{"Reset", {u"--reset-after-lines"_s, u"300"_s, u"--receive-buffer"_s, u"4096"_s,
                               u"--read-rate"_s, u"100000"_s}, {u"upload"_s}},
        Misbehaviour{"EarlyAck", {u"--upload-lines"_s, u"300"_s, u"--receive-buffer"_s, u"4096"_s,
                                  u"--read-rate"_s, u"100000"_s}, {u"upload"_s}, 300},
        Misbehaviour{"Stall", {u"--pause-after-lines"_s, u"300"_s, u"--pause-seconds"_s, u"60"_s,
                               u"--receive-buffer"_s, u"4096"_s}, {u"upload"_s, u"--stall-timeout"_s, u"2"_s}},
        Misbehaviour{"StallThenResume", {u"--pause-after-lines"_s, u"300"_s, u"--pause-seconds"_s, u"2"_s,
                                         u"--receive-buffer"_s, u"4096"_s}, {u"upload"_s}}),
    [](const auto& param) { return std::string(param.param.what); });
// clang-format on

}  // namespace
