// Sessions against units that were recorded, replayed with no socket: each recording of an awkward unit
// ends the session as it ended when it was recorded. And what a recording keeps of a session: every
// event in order, chunks exactly, a stream by count, hash and intake, identities replaced when asked.

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/Recorder.h"
#include "engine/Recording.h"
#include "engine/Redactor.h"
#include "engine/UnitSession.h"
#include "protocol/FirmwareIdentity.h"
#include "protocol/FirmwareLines.h"
#include "tests/support/RecordedScript.h"
#include "tests/support/ScriptedUnit.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using testsupport::ScriptedUnit;

namespace {

// Plays sessions over scripted units wrapped by a Recorder, then checks both how the session ended
// and the JSON lines file the Recorder left in a temporary folder. The table test turns a stored
// recording into a script, plays it, and compares the end of the new recording with the end of the
// stored one. The other tests write their scripts by hand and look at single events. Ownership
// moves from the test through Recorder::Wrap into the session, so the raw pointer to the scripted
// unit is good only while that session lives.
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
    // Stays empty when the session did not finish within the wait in Play, so callers assert on it
    // before they read it.
    std::optional<UnitSession::Ending> ending;
    std::string hostEnd;     // "closed" or "aborted"
    std::string unexpected;  // what the unit's script did not expect
};

// The second argument must point to the scripted unit inside the first one, however deep it is
// wrapped. The session is local, so the unit is gone when this returns and the caller must not use
// the pointer again.
Outcome Play(std::unique_ptr<Transport> unit, ScriptedUnit* scripted, SessionSettings settings) {
    Outcome outcome;
    UnitSession session("10.0.0.7", settings, std::move(unit), nullptr);
    // The callback writes to outcome by reference. That holds because outcome is declared before
    // the session and so is destroyed after it.
    session.OnFinished = [&](const UnitSession::Ending& ending) { outcome.ending = ending; };
    session.Start();
    testsupport::WaitUntil([&] { return outcome.ending.has_value(); }, 10s);
    // Read while the session, which owns the scripted unit, is still there.
    outcome.hostEnd = scripted->ended;
    outcome.unexpected = scripted->unexpected;
    return outcome;
}

// Cuts the pauses between commands and checks to 1 ms so that a replay does not wait for them.
// Without upload no firmware is set, and the session only reads the unit's details.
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

// Found by GoogleTest through the argument's type; without it a failing case would be printed as
// the raw bytes of the struct.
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
    Recorder recorder(folder.path().toStdString(), false, {"varnel", {"varnel"}, {}});
    if (c.upload) {
        QFile file(QString::fromStdString(Data("firmware.hex")));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const std::string bytes = file.readAll().toStdString();
        recorder.SetFirmware(IdentifyFirmware("firmware.hex", bytes.size(), Sha256Hex(bytes), Firmware()));
    }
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
                     "unit took nothing for N s after line N of N (it took its first N bytes at once, and nothing since)", "aborted"},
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

// One JSON object for each line. A line that does not parse becomes an empty object, and then
// shows up as an empty string in Kinds instead of vanishing.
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

// Undoes the way bytes are kept in JSON, one character for one byte: Latin-1 turns U+0000 to
// U+00FF back into single bytes. The explicit size keeps zero bytes inside the text. A missing key
// gives an empty string.
std::string Text(const QJsonObject& event, const char* key) {
    const QByteArray latin = event.value(QLatin1String(key)).toString().toLatin1();
    return {latin.constData(), static_cast<std::size_t>(latin.size())};
}

// The three lines below as the session streams them, after the commands' 31 bytes.
const std::string kStream = "a\r\nbb\r\nccc\r\n";

const FirmwareLines& ThreeLines() {
    static const FirmwareLines lines = FirmwareLines::FromBytes("a\nbb\nccc\n");
    return lines;
}

std::vector<ScriptedUnit::Step> UpToTheStream() {
    return {ScriptedUnit::Accept(),
            ScriptedUnit::Expect("UID:?\r\n"),
            ScriptedUnit::Reply("UID:VX-200,b,Bench\x01\r\n"),
            ScriptedUnit::Expect("SER:\r\n"),
            ScriptedUnit::Reply("SER:SN-1\r\n"),
            ScriptedUnit::Expect("MAC:\r\n"),
            ScriptedUnit::Reply("MAC:001122334455\r\n"),
            ScriptedUnit::Expect("VER:\r\n"),
            ScriptedUnit::Reply("VER:2.10\r\n"),
            ScriptedUnit::Expect("DWN:\r\n"),
            ScriptedUnit::Reply("ACK:\r\n")};
}

// Plays `script` with the three lines to send, recorded; the recording's events.
std::vector<QJsonObject> Recorded(std::vector<ScriptedUnit::Step> script, UnitOutcome outcome) {
    QTemporaryDir folder;
    Recorder recorder(folder.path().toStdString(), false, {"varnel", {"varnel", "upload", "fw.hex"}, {}});
    recorder.SetFirmware(IdentifyFirmware("fw.hex", 9, std::string(64, 'f'), ThreeLines()));
    auto unit = std::make_unique<ScriptedUnit>(std::move(script));
    ScriptedUnit* scripted = unit.get();
    SessionSettings settings = Quick(false);
    settings.firmware = &ThreeLines();
    const Outcome played = Play(recorder.Wrap(std::move(unit), "10.0.0.7"), scripted, settings);
    EXPECT_TRUE(played.ending);
    if (played.ending) {
        EXPECT_EQ(played.ending->outcome, outcome) << played.ending->error;
    }
    return Events(folder.filePath(QStringLiteral("10.0.0.7.jsonl")));
}

const QJsonObject& Last(const std::vector<QJsonObject>& events, const char* kind) {
    static const QJsonObject none;
    const auto found = std::find_if(events.rbegin(), events.rend(), [kind](const QJsonObject& e) {
        return e.value(QLatin1String("event")) == QLatin1String(kind);
    });
    return found == events.rend() ? none : *found;
}

TEST(Recording, KeepsEveryEventInOrderTheFileStreamedAndWhatTheUnitTook) {
    std::vector<ScriptedUnit::Step> script = UpToTheStream();
    script.push_back(ScriptedUnit::Await(31 + kStream.size()));
    script.push_back(ScriptedUnit::Reply("ACK:\r\n"));
    const auto events = Recorded(script, UnitOutcome::Ok);

    const std::vector<std::string> expected{"recording", "open",    "connected", "send",         "receive",
                                            "send",      "receive", "send",      "receive",      "send",
                                            "receive",   "send",    "receive",   "stream-start", "receive",
                                            "stream",    "end"};
    std::vector<std::string> kinds = Kinds(events);
    std::erase(kinds, "intake");
    EXPECT_EQ(kinds, expected);
    const QJsonObject& header = events[0];
    EXPECT_EQ(Text(header, "address"), "10.0.0.7");
    EXPECT_EQ(header.value(QLatin1String("format")).toInteger(), 2);
    EXPECT_EQ(Text(header, "program"), "varnel");
    EXPECT_EQ(header.value(QLatin1String("command")).toArray().size(), 3);
    EXPECT_EQ(Text(header.value(QLatin1String("firmware")).toObject(), "name"), "fw.hex");
    // The time with its offset from UTC, so that a desk elsewhere reads the site's hour right.
    EXPECT_TRUE(
        QDateTime::fromString(header.value(QLatin1String("time")).toString(), Qt::ISODateWithMs).isValid());
    EXPECT_FALSE(Text(header, "time_zone").empty());
    EXPECT_EQ(Text(events[3], "line"), "UID:?");
    EXPECT_EQ(Text(events[4], "bytes"), "UID:VX-200,b,Bench\x01\r\n");  // as it came, every byte kept
    std::int64_t last = 0;
    for (const QJsonObject& event : events) {
        EXPECT_GE(event.value(QLatin1String("t")).toInteger(), last);
        last = event.value(QLatin1String("t")).toInteger();
    }
    EXPECT_EQ(Last(events, "receive").value(QLatin1String("intake")).toInteger(),
              static_cast<qint64>(kStream.size()));
    const QJsonObject& start = Last(events, "stream-start");
    EXPECT_EQ(start.value(QLatin1String("lines")).toInteger(), 3);
    EXPECT_EQ(start.value(QLatin1String("bytes")).toInteger(), static_cast<qint64>(kStream.size()));
    EXPECT_EQ(Text(start, "sha256"), Sha256Hex(kStream));
    EXPECT_EQ(Text(start, "head_sha256"), Sha256Hex(kStream));
    EXPECT_EQ(Text(start, "file"), "fw.hex");
    const QJsonObject& taken = Last(events, "stream");
    EXPECT_EQ(taken.value(QLatin1String("lines")).toInteger(), 3);
    EXPECT_EQ(taken.value(QLatin1String("bytes")).toInteger(), static_cast<qint64>(kStream.size()));
    EXPECT_EQ(Text(events.back(), "by"), "host");
    EXPECT_FALSE(events.back().value(QLatin1String("reset")).toBool());
}

// A unit that reset after taking two of the three lines, all of them handed over: the recording says two.
TEST(Recording, SaysWhatTheUnitTookOfACutStreamNotWhatWasHandedOver) {
    std::vector<ScriptedUnit::Step> script = UpToTheStream();
    script.push_back(ScriptedUnit::HoldAcks());
    script.push_back(ScriptedUnit::Expect(kStream));
    script.push_back(ScriptedUnit::Acknowledge(7));  // "a\r\nbb\r\n"
    script.push_back(ScriptedUnit::CloseByUnit("Connection reset by peer", true));
    const auto events = Recorded(script, UnitOutcome::Failed);

    const QJsonObject& taken = Last(events, "stream");
    EXPECT_EQ(taken.value(QLatin1String("lines")).toInteger(), 2);
    EXPECT_EQ(taken.value(QLatin1String("bytes")).toInteger(), 7);
    EXPECT_EQ(Last(events, "intake").value(QLatin1String("bytes")).toInteger(), 7);
    EXPECT_EQ(Last(events, "stream-start").value(QLatin1String("lines")).toInteger(), 3);
    EXPECT_EQ(Text(events.back(), "by"), "unit");
    EXPECT_TRUE(events.back().value(QLatin1String("reset")).toBool());
}

TEST(Recording, RedactsIdentitiesWithStablePlaceholdersEvenWhenSplit) {
    QTemporaryDir folder;
    Recorder recorder(folder.path().toStdString(), true, {"varnel", {"varnel"}, {}});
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

// A unit's identity, and how it may come: each line end the program reads, a banner that names the unit
// before any answer does, values cut between chunks, and a command sent to it that holds one.
struct RedactionCase {
    const char* what;
    std::vector<std::string> chunks;  // what the unit sent, in order; "> " starts a line sent to it
};

void PrintTo(const RedactionCase& c, std::ostream* out) {
    *out << c.what;
}

class RedactedRecording : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactedRecording, HoldsNoneOfTheUnitsValuesWhereverTheyStood) {
    QTemporaryDir folder;
    const std::string path = folder.filePath(QStringLiteral("unit.jsonl")).toStdString();
    QElapsedTimer clock;
    clock.start();
    {
        Recording recording(path, {"varnel", {"varnel"}, {}}, "10.0.0.7", clock, std::make_shared<Redactor>(),
                            std::nullopt, std::make_shared<RecordingProblems>());
        recording.Opened();
        recording.Connected();
        for (const std::string& chunk : GetParam().chunks) {
            if (chunk.starts_with("> "))
                recording.Sent(chunk.substr(2));
            else
                recording.Received(chunk, std::nullopt);
        }
        recording.Ended(true, false, "");
    }
    std::string sent;
    std::string received;
    std::size_t chunks = 0;
    for (const QJsonObject& event : Events(QString::fromStdString(path))) {
        if (event.value(QLatin1String("event")) == QLatin1String("send")) sent += Text(event, "line") + "\n";
        if (event.value(QLatin1String("event")) != QLatin1String("receive")) continue;
        received += Text(event, "bytes");
        ++chunks;
    }
    const std::string all = sent + received;
    // A MAC in any spelling: its twelve digits, whatever stands between them and whatever their case.
    std::string digits;
    for (const char c : all)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::toupper(c));
    for (const char* value : {"SN-77A1-QX", "Pump Hall 3"})
        EXPECT_EQ(all.find(value), std::string::npos) << all;
    EXPECT_EQ(digits.find("00A1B2C3D4E5"), std::string::npos) << all;
    // The answers still read as answers, the values replaced in their places; each chunk stays a chunk.
    EXPECT_NE(received.find("SER:SERIAL-1"), std::string::npos) << received;
    EXPECT_NE(received.find("MAC:020000000001"), std::string::npos) << received;
    EXPECT_NE(received.find("UID:VX-200,rev-b,NAME-1"), std::string::npos) << received;
    std::size_t sentChunks = 0;
    for (const std::string& chunk : GetParam().chunks) sentChunks += chunk.starts_with("> ") ? 1 : 0;
    EXPECT_EQ(chunks, GetParam().chunks.size() - sentChunks);
}

INSTANTIATE_TEST_SUITE_P(
    UnitShapes, RedactedRecording,
    ::testing::Values(
        RedactionCase{"CrAlone",
                      {"UID:VX-200,rev-b,Pump Hall 3\r", "SER:SN-77A1-QX\rMAC:00A1B2C3D4E5\r", "VER:2.10\r"}},
        RedactionCase{"LfAlone",
                      {"UID:VX-200,rev-b,Pump Hall 3\n", "SER:SN-77A1-QX\nMAC:00A1B2C3D4E5\n", "VER:2.10\n"}},
        RedactionCase{"Banner",
                      {"VX-200 Pump Hall 3 S/N SN-77A1-QX MAC 00:a1:b2:c3:d4:e5 ready\r\n",
                       "UID:VX-200,rev-b,Pump Hall 3\r\n", "SER:SN-77A1-QX\r\n", "MAC:00A1B2C3D4E5\r\n",
                       "note: 00-A1-B2-C3-D4-E5 / 00a1.b2c3.d4e5\r\n"}},
        RedactionCase{"SplitAcrossChunks",
                      {"UID:VX-200,rev-b,Pump Ha", "ll 3\r\nSER:SN-77", "A1-QX\r\nMAC:00A1B2", "C3D4E5\r\n"}},
        RedactionCase{"SentToTheUnit",
                      {"UID:VX-200,rev-b,Pump Hall 3\r\n", "SER:SN-77A1-QX\r\n", "MAC:00A1B2C3D4E5\r\n",
                       "> NAME:Pump Hall 3", "> PAIR:00:A1:B2:C3:D4:E5"}}),
    [](const auto& param) { return std::string(param.param.what); });

}  // namespace
