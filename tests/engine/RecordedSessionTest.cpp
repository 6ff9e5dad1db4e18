// Sessions against units that were recorded, replayed with no socket: each recording of an awkward unit
// ends the session as it ended when it was recorded. And what a recording keeps of a session: every
// event in order, chunks exactly, a stream by count, hash and intake, identities replaced when asked.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/Recorder.h"
#include "engine/UnitSession.h"
#include "protocol/FirmwareLines.h"
#include "tests/support/RecordedScript.h"
#include "tests/support/ScriptedUnit.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using testsupport::ScriptedUnit;

namespace {

std::string Data(const std::string& name) {
    return VARNEL_RECORDINGS_PATH "/" + name;
}

const FirmwareLines& Firmware() {
    static const FirmwareLines lines = [] {
        QFile file(QString::fromStdString(Data("firmware.hex")));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return FirmwareLines::FromBytes(file.readAll().toStdString());
    }();
    return lines;
}

std::string Shape(const std::string& error) {
    return std::regex_replace(error, std::regex("[0-9][0-9,.]*"), "N");
}

struct Outcome {
    std::optional<UnitSession::Ending> ending;
    std::string hostEnd;     // "closed" or "aborted"
    std::string unexpected;  // what the unit's script did not expect
};

Outcome Play(std::unique_ptr<Transport> unit, ScriptedUnit* scripted, SessionSettings settings) {
    Outcome outcome;
    UnitSession session("10.0.0.7", settings, std::move(unit), nullptr);
    session.OnFinished = [&](const UnitSession::Ending& ending) { outcome.ending = ending; };
    session.Start();
    testsupport::WaitUntil([&] { return outcome.ending.has_value(); }, 10s);
    // Read while the session, which owns the scripted unit, is still there.
    outcome.hostEnd = scripted->ended;
    outcome.unexpected = scripted->unexpected;
    return outcome;
}

SessionSettings Quick(bool upload) {
    SessionSettings settings;
    settings.commandInterval = 1ms;
    settings.streamRetryInterval = 1ms;
    settings.deliveryCheck = 1ms;
    if (upload) settings.firmware = &Firmware();
    return settings;
}

struct RecordedCase {
    const char* recording;
    bool upload;
    std::chrono::milliseconds timeout;       // as the recorded run had it
    std::chrono::milliseconds stallTimeout;  // the same
    UnitOutcome outcome;
    const char* error;  // its shape
    const char* hostEnd;
};

void PrintTo(const RecordedCase& c, std::ostream* out) {
    *out << c.recording;
}

class RecordedUnit : public ::testing::TestWithParam<RecordedCase> {};

TEST_P(RecordedUnit, EndsTheSessionAsItEndedWhenRecorded) {
    const RecordedCase& c = GetParam();
    auto unit = std::make_unique<ScriptedUnit>(testsupport::ScriptFromRecording(Data(c.recording)));
    ScriptedUnit* scripted = unit.get();
    // Recorded again as it is played: the connection ends by the same side, a reset where it was one.
    QTemporaryDir folder;
    Recorder recorder(folder.path().toStdString(), false);
    SessionSettings settings = Quick(c.upload);
    settings.timeout = c.timeout;
    // A stall time-out given on the command line is a fixed limit.
    settings.stallTimeout = c.stallTimeout;
    settings.longestStall = c.stallTimeout;
    const Outcome outcome = Play(recorder.Wrap(std::move(unit), "10.0.0.7"), scripted, settings);
    ASSERT_TRUE(outcome.ending);
    EXPECT_EQ(testsupport::RecordedEnd(folder.filePath(QStringLiteral("10.0.0.7.jsonl")).toStdString()),
              testsupport::RecordedEnd(Data(c.recording)));
    EXPECT_EQ(outcome.ending->outcome, c.outcome);
    EXPECT_EQ(Shape(outcome.ending->error), c.error);
    EXPECT_EQ(outcome.hostEnd, c.hostEnd);
    EXPECT_EQ(outcome.unexpected, "");
}

INSTANTIATE_TEST_SUITE_P(
    AwkwardUnits, RecordedUnit,
    ::testing::Values(
        RecordedCase{"slow-small-buffer.jsonl", true, 5s, 30s, UnitOutcome::Ok, "", "closed"},
        RecordedCase{"early-ack.jsonl", true, 5s, 30s, UnitOutcome::Failed,
                     "unit answered ACK after line N of N", "aborted"},
        RecordedCase{"stops-taking.jsonl", true, 5s, 1s, UnitOutcome::Failed,
                     "unit took nothing for N s after line N of N (it had been taking N bytes/s)", "aborted"},
        RecordedCase{"closes-mid-stream.jsonl", true, 5s, 30s, UnitOutcome::Failed,
                     "connection lost after line N of N", "aborted"},
        RecordedCase{"resets-mid-stream.jsonl", true, 5s, 30s, UnitOutcome::Failed,
                     "connection lost after line N of N", "aborted"},
        RecordedCase{"stalls-then-resumes.jsonl", true, 5s, 30s, UnitOutcome::Ok, "", "closed"},
        RecordedCase{"split-replies.jsonl", false, 1s, 30s, UnitOutcome::Ok, "", "closed"}),
    [](const auto& param) {
        std::string name = param.param.recording;
        name = name.substr(0, name.find('.'));
        std::erase(name, '-');
        return name;
    });

std::vector<QJsonObject> Events(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    std::vector<QJsonObject> events;
    while (!file.atEnd()) events.push_back(QJsonDocument::fromJson(file.readLine()).object());
    return events;
}

std::vector<std::string> Kinds(const std::vector<QJsonObject>& events) {
    std::vector<std::string> kinds;
    for (const QJsonObject& event : events)
        kinds.push_back(event.value(QLatin1String("event")).toString().toStdString());
    return kinds;
}

std::string Text(const QJsonObject& event, const char* key) {
    const QByteArray latin = event.value(QLatin1String(key)).toString().toLatin1();
    return {latin.constData(), static_cast<std::size_t>(latin.size())};
}

TEST(Recording, KeepsEveryEventInOrderAndTheStreamByCountHashAndIntake) {
    QTemporaryDir folder;
    Recorder recorder(folder.path().toStdString(), false);
    const std::string sent = "a\r\nbb\r\nccc\r\n";  // after the commands, 31 bytes
    static const FirmwareLines lines = FirmwareLines::FromBytes("a\nbb\nccc\n");
    auto unit = std::make_unique<ScriptedUnit>(std::vector<ScriptedUnit::Step>{
        ScriptedUnit::Accept(), ScriptedUnit::Expect("UID:?\r\n"),
        ScriptedUnit::Reply("UID:VX-200,b,Bench\x01\r\n"), ScriptedUnit::Expect("SER:\r\n"),
        ScriptedUnit::Reply("SER:SN-1\r\n"), ScriptedUnit::Expect("MAC:\r\n"),
        ScriptedUnit::Reply("MAC:001122334455\r\n"), ScriptedUnit::Expect("VER:\r\n"),
        ScriptedUnit::Reply("VER:2.10\r\n"), ScriptedUnit::Expect("DWN:\r\n"),
        ScriptedUnit::Reply("ACK:\r\n"), ScriptedUnit::Await(31 + sent.size()),
        ScriptedUnit::Reply("ACK:\r\n")});
    ScriptedUnit* scripted = unit.get();
    SessionSettings settings = Quick(false);
    settings.firmware = &lines;
    const Outcome outcome = Play(recorder.Wrap(std::move(unit), "10.0.0.7"), scripted, settings);
    ASSERT_TRUE(outcome.ending);
    EXPECT_EQ(outcome.ending->outcome, UnitOutcome::Ok) << outcome.ending->error;

    const auto events = Events(folder.filePath(QStringLiteral("10.0.0.7.jsonl")));
    const std::vector<std::string> expected{"recording", "open",    "connected", "send",         "receive",
                                            "send",      "receive", "send",      "receive",      "send",
                                            "receive",   "send",    "receive",   "stream-start", "receive",
                                            "stream",    "end"};
    std::vector<std::string> kinds = Kinds(events);
    std::erase(kinds, "intake");
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(Text(events[0], "address"), "10.0.0.7");
    EXPECT_EQ(Text(events[3], "line"), "UID:?");
    EXPECT_EQ(Text(events[4], "bytes"), "UID:VX-200,b,Bench\x01\r\n");  // as it came, every byte kept
    std::int64_t last = 0;
    for (const QJsonObject& event : events) {
        EXPECT_GE(event.value(QLatin1String("t")).toInteger(), last);
        last = event.value(QLatin1String("t")).toInteger();
    }
    const QJsonObject& answer = *std::find_if(events.rbegin(), events.rend(), [](const QJsonObject& e) {
        return e.value(QLatin1String("event")) == QLatin1String("receive");
    });
    EXPECT_EQ(answer.value(QLatin1String("intake")).toInteger(), static_cast<qint64>(sent.size()));
    const QJsonObject& stream = events[events.size() - 2];
    EXPECT_EQ(stream.value(QLatin1String("lines")).toInteger(), 3);
    EXPECT_EQ(stream.value(QLatin1String("bytes")).toInteger(), static_cast<qint64>(sent.size()));
    EXPECT_EQ(Text(stream, "sha256"),
              QCryptographicHash::hash(QByteArray::fromStdString(sent), QCryptographicHash::Sha256)
                  .toHex()
                  .toStdString());
    EXPECT_EQ(Text(events.back(), "by"), "host");
    EXPECT_FALSE(events.back().value(QLatin1String("reset")).toBool());
}

TEST(Recording, RedactsIdentitiesWithStablePlaceholdersEvenWhenSplit) {
    QTemporaryDir folder;
    Recorder recorder(folder.path().toStdString(), true);
    const std::vector<std::string> units{"10.0.0.7", "10.0.0.8"};
    for (const std::string& address : units) {
        // The second unit has the first one's serial and name: the same placeholders for them. Each
        // reply comes in pieces, a value split between two of them.
        const std::string mac = address == units[0] ? "MAC:0011223344AB\r\n" : "MAC:0011223344CD\r\n";
        const std::vector<std::string> chunks{
            "UID:VX-200,rev-b,Pump ", "house 3\r\n", "SER:SN-", "0042\r\n", mac, "VER:2.10\r\n"};
        std::vector<ScriptedUnit::Step> script{ScriptedUnit::Accept(), ScriptedUnit::Expect("UID:?\r\n")};
        for (const std::string& chunk : chunks) script.push_back(ScriptedUnit::Reply(chunk));
        const std::unique_ptr<Transport> transport =
            recorder.Wrap(std::make_unique<ScriptedUnit>(std::move(script)), address);
        std::size_t reads = 0;
        bool connected = false;
        transport->OnConnect = [&] { connected = true; };
        transport->OnRead = [&] { reads += transport->Receive().empty() ? 0 : 1; };
        transport->Open(address);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return connected; }, 5s));
        transport->Send("UID:?", "\r\n");
        ASSERT_TRUE(testsupport::WaitUntil([&] { return reads == chunks.size(); }, 5s));
        transport->Close();
    }
    std::vector<std::string> received[2];
    for (int i = 0; i < 2; ++i)
        for (const QJsonObject& event :
             Events(folder.filePath(QString::fromStdString(units[i]) + QStringLiteral(".jsonl"))))
            if (event.value(QLatin1String("event")) == QLatin1String("receive"))
                received[i].push_back(Text(event, "bytes"));
    // Each chunk keeps its place; a split value's placeholder stands where the value began.
    const std::vector<std::string> first{"UID:VX-200,rev-b,NAME-1", "\r\n",        "SER:SERIAL-1", "\r\n",
                                         "MAC:020000000001\r\n",    "VER:2.10\r\n"};
    EXPECT_EQ(received[0], first);
    std::vector<std::string> second = first;
    second[4] = "MAC:020000000002\r\n";
    EXPECT_EQ(received[1], second);
    // The address stays.
    EXPECT_TRUE(QFile::exists(folder.filePath(QStringLiteral("10.0.0.8.jsonl"))));
}

}  // namespace
