// What varnel-sim --replay makes of a recording before it plays a step: one that cannot be played, damaged
// in any way, is refused whole (exit 2, one line naming the file's line), options that make no sense are
// refused, a host that never comes ends the play, and --show tells what made a recording.

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/LoopbackAddress.h"

using namespace Qt::Literals::StringLiterals;

namespace {

QString Data(const char* name) {
    return QStringLiteral(VARNEL_RECORDINGS_PATH "/") + QString::fromLatin1(name);
}

const std::string kHeader =
    R"({"address":"127.0.0.2","command":["varnel","--record","rec","info","127.0.0.2"],"event":"recording",)"
    R"("format":2,"program":"varnel","t":0,"time":"2025-01-01T00:00:00.000Z","time_zone":"UTC","version":"1"})";

struct SimRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

SimRun Sim(const QStringList& arguments, int waitMs = 10000) {
    QProcess sim;
    sim.start(QStringLiteral(VARNEL_SIM_PATH), arguments);
    SimRun run;
    if (!sim.waitForFinished(waitMs)) {
        sim.kill();
        sim.waitForFinished();
        return run;
    }
    run.exitCode = sim.exitCode();
    run.out = sim.readAllStandardOutput().toStdString();
    run.err = sim.readAllStandardError().toStdString();
    return run;
}

// Writes `text` into `folder` and replays it; nothing listens, so nothing could be played to anyone.
SimRun Replay(const QTemporaryDir& folder, const std::string& text, QString& path) {
    path = folder.filePath(u"unit.jsonl"_s);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.data(), static_cast<qint64>(text.size()));
    file.close();
    return Sim({u"--replay"_s, path, u"--address"_s, testsupport::FreshLoopbackAddress().toString(),
                u"--replay-speed"_s, u"0"_s});
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

struct RefusalCase {
    const char* what;
    std::vector<std::string> lines;
    const char* said;  // after "varnel-sim: FILE:"; its start
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.what;
}

class RefusedRecording : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedRecording, IsRefusedWholeInOneLineNamingItsLine) {
    QTemporaryDir folder;
    QString path;
    const SimRun run = Replay(folder, Lines(GetParam().lines), path);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "") << "it played";
    const std::string start = "varnel-sim: " + path.toStdString() + ":" + GetParam().said;
    EXPECT_TRUE(run.err.starts_with(start)) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Damaged, RefusedRecording,
    ::testing::Values(
        RefusalCase{"Empty", {}, "1: empty: not a recording"},
        RefusalCase{"HeaderAlone", {kHeader}, "1: a header and nothing after it: no step to play"},
        // Once, played with no connection to send on.
        RefusalCase{"ReceiveWithNoConnection", {kHeader, R"({"bytes":"x","event":"receive","t":1})"},
                    "2: bytes received with no connection open"},
        RefusalCase{"StreamWithNoConnection",
                    {kHeader, R"({"bytes":3,"event":"stream-start","file":"f","file_size":3,)"
                              R"("file_sha256":")" + std::string(64, 'a') + R"(","head_sha256":")" +
                              std::string(64, 'a') + R"(","lines":1,"sha256":")" + std::string(64, 'a') +
                              R"(","t":1})"},
                    "2: a stream started with no connection open"},
        RefusalCase{"LineTwice",
                    {kHeader, R"({"event":"open","t":1})", R"({"event":"connected","t":1})",
                     R"({"event":"connected","t":1})"},
                    "4: a connection made twice"},
        // Not taken as a default and blamed on a later step.
        RefusalCase{"WrongType",
                    {kHeader, R"({"event":"open","t":1})", R"({"event":"connected","t":1})",
                     R"({"event":"send","line":"UID:?","t":2})", R"({"bytes":5,"event":"receive","t":3})"},
                    "5: \"bytes\" must be text, not a number"},
        RefusalCase{"TimeBeyondAYear", {kHeader, R"({"event":"open","t":1e12})"},
                    "2: \"t\" must be a whole number from 0 to 31622400000, not 1000000000000"},
        RefusalCase{"TimeGoesBack",
                    {kHeader, R"({"event":"open","t":10})", R"({"event":"connected","t":9})"},
                    "3: the time goes back, from 10 to 9"},
        RefusalCase{"EndsMidConversation",
                    {kHeader, R"({"event":"open","t":1})", R"({"event":"connected","t":1})",
                     R"({"event":"send","line":"UID:?","t":2})"},
                    "4: the recording stops in the middle of the connection opened on line 2"},
        RefusalCase{"TornLine", {kHeader, R"({"event":"open","t":1})", R"({"event":"conn)"},
                    "3: not a JSON object"},
        RefusalCase{"UnknownEvent", {kHeader, R"({"event":"reboot","t":1})"}, "2: no event is called \"reboot\""},
        RefusalCase{"NoByte",
                    {kHeader, R"({"event":"open","t":1})", R"({"event":"connected","t":1})",
                     R"({"bytes":"\u20ac","event":"receive","t":3})"},
                    "4: \"bytes\" holds U+20AC, which is no byte"},
        // A recording of the earlier format named its stream by what was handed over, not what was taken.
        RefusalCase{"EarlierFormat",
                    {R"({"address":"127.0.9.6","event":"recording","t":2})", R"({"event":"open","t":2})"},
                    "1: a recording made by an earlier version"}),
    [](const auto& param) { return std::string(param.param.what); });
// clang-format on

TEST(RefusedRecording, IsRefusedCutAfterAnyOfItsLines) {
    QFile whole(Data("slow-small-buffer.jsonl"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = whole.readAll().split('\n');
    QTemporaryDir folder;
    // The last of the split is the empty rest after the final line end; the one before it, the end.
    for (qsizetype kept = 1; kept + 2 < lines.size(); ++kept) {
        SCOPED_TRACE("cut after line " + std::to_string(kept));
        std::string text;
        for (qsizetype i = 0; i < kept; ++i) text += lines[i].toStdString() + "\n";
        QString path;
        const SimRun run = Replay(folder, text, path);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(kept == 1 ? "no step to play" : "stops in the middle of the connection"),
                  std::string::npos)
            << run.err;
    }
}

TEST(ReplayOptions, RefuseASpeedThatIsNoFiniteNumberOfAtLeastZero) {
    for (const char* speed : {"nan", "inf", "-inf", "-1", "fast", "1e400"}) {
        const SimRun run = Sim(
            {u"--replay"_s, Data("split-replies.jsonl"), u"--replay-speed"_s, QString::fromLatin1(speed)});
        EXPECT_EQ(run.exitCode, 2) << speed;
        EXPECT_EQ(run.err, "varnel-sim: --replay-speed takes a finite number above 0, or 0, not '" +
                               std::string(speed) + "'\n");
    }
}

TEST(ReplayOptions, EndAPlayWhoseHostNeverComesAfterTheTimeOut) {
    const SimRun run = Sim({u"--replay"_s, Data("split-replies.jsonl"), u"--address"_s,
                            testsupport::FreshLoopbackAddress().toString(), u"--replay-timeout"_s, u"1"_s});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(QString::fromStdString(run.err).contains(
        QRegularExpression(uR"(^varnel-sim: step 2: expected an attempt to connect, received )"
                           uR"(no connection for [0-9.]+ s, 1\.0 s longer than when recorded)"_s)))
        << run.err;
}

TEST(ReplayShow, SaysWhatMadeTheRecordingAndHowToPlayIt) {
    const QString path = Data("stops-taking.jsonl");
    for (const QStringList& arguments :
         {QStringList{u"--replay"_s, u"--show"_s, path}, QStringList{u"--replay"_s, path, u"--show"_s}}) {
        const SimRun run = Sim(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::vector<std::string> lines{
            "a recording of the unit at 127.0.9.3, 17 steps\n",
            "made by:  varnel ",
            "command:  varnel --record rec upload --stall-timeout 1 firmware.hex 127.0.9.3\n",
            "firmware: firmware.hex, 13212 bytes, sha256 "
            "c1c3616997904d8fcfc76f89cc88c5caccc81cc0eb4f63129cec9c8ba3ed6fb1\n",
            "replay:   varnel-sim --replay " + path.toStdString() + "\n",
            "then run: varnel upload --stall-timeout 1 firmware.hex 127.0.9.3\n"};
        for (const std::string& line : lines)
            EXPECT_NE(run.out.find(line), std::string::npos) << line << "\nin:\n" << run.out;
    }
}

}  // namespace
