// `varnel upload`'s rollout rules as the program shows them, against simulated units on loopback addresses
// of their own: a run that stops itself (its not-started units in every output, its summary, its exit
// code) and a run resumed from a journal (a torn last line, another firmware's journal). The rules
// themselves are tested over scripted units in tests/engine.

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimUnit.h"
#include "tests/cli/VarnelRun.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/Wait.h"

using namespace Qt::Literals::StringLiterals;
using testsupport::RunVarnelHere;
using testsupport::VarnelRun;

namespace {

// Three lines, the number StartUnit puts in each unit's upload script, so the two must change
// together. The journal tests hash these exact bytes, the last newline included.
const std::string kFirmware = "one\ntwo\nthree\n";

// A key that is missing or holds no string reads as empty text. The resume test relies on this for
// journal lines without an address.
std::string Text(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toString().toStdString();
}

class VarnelRollout : public ::testing::Test {
protected:
    // The unit listens before it is returned, so its address can go straight into the arguments.
    // The fixture keeps ownership; the reference stays good while later units are added, because
    // the vector moves only the pointers and not the units.
    sim::SimUnit& StartUnit(bool fails = false) {
        auto unit = std::make_unique<sim::SimUnit>(testsupport::FreshLoopbackAddress(), sim::UnitDetails{});
        unit->upload.lines = 3;
        // An error as the last reply makes the upload count as failed, which is how the stopped
        // run gets its two failures.
        if (fails) unit->upload.finalReply = "ERR:\r\n";
        EXPECT_TRUE(unit->Listen());
        sim::SimUnit& added = *unit;
        // The address is worked out once, here, and captured as text, so counting a connection
        // doesn't need the unit itself.
        QObject::connect(&added, &sim::SimUnit::ConnectionAccepted,
                         [this, address = Address(added)] { ++connections[address]; });
        units.push_back(std::move(unit));
        return added;
    }
    static std::string Address(const sim::SimUnit& unit) { return unit.Address().toString().toStdString(); }
    static QString Arg(const sim::SimUnit& unit) { return unit.Address().toString(); }

    // The file closes when this returns, which flushes the bytes before the program opens the
    // path. An existing file of that name is replaced.
    QString Write(const std::string& bytes, const QString& name) {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return path;
    }
    std::string Read(const QString& path) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll().toStdString();
    }
    // Lower-case hex, the form in which the journal and the refusal message carry a digest.
    static std::string Digest(const std::string& bytes) {
        return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    }

    QTemporaryDir folder;
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    // Accepted connections by unit address. Indexing an address that never connected inserts a 0,
    // so a test can compare with 0 directly.
    std::map<std::string, int> connections;
};

TEST_F(VarnelRollout, AStoppedRunNamesItsNotStartedUnitsEverywhereAndExitsOne) {
    const QString file = Write(kFirmware, u"fw.txt"_s);
    const QString report = folder.filePath(u"report.json"_s);
    QStringList arguments{u"upload"_s, u"--json"_s,   u"--parallel"_s, u"1"_s, u"--max-failed"_s,
                          u"1"_s,      u"--report"_s, report,          file};
    std::vector<std::string> order;
    for (const bool fails : {true, true, false, false}) {
        sim::SimUnit& unit = StartUnit(fails);
        arguments << Arg(unit);
        order.push_back(Address(unit));
    }
    const VarnelRun run = RunVarnelHere(arguments);
    EXPECT_EQ(run.code, 1) << run.err;
    const std::string reason = "the run stopped after 2 failures: --max-failed 1";
    EXPECT_NE(run.err.find("varnel: 0 succeeded, 2 failed, 0 skipped, 2 not started in "), std::string::npos)
        << run.err;
    EXPECT_NE(
        run.err.find("varnel: " + reason +
                     "; 2 units were not started, 0 were under way or waiting for their verdict then\n"),
        std::string::npos)
        << run.err;
    for (const std::string& address : {order[2], order[3]}) {
        const QJsonObject line = run.JsonFor(address);
        EXPECT_EQ(Text(line, "result"), "not-started");
        EXPECT_EQ(Text(line, "error"), address + ": " + reason);
        EXPECT_EQ(line.value(u"ok"_s), false);
        EXPECT_EQ(connections[address], 0) << "never contacted";
    }
    const QJsonArray listed =
        QJsonDocument::fromJson(QByteArray::fromStdString(Read(report))).object().value(u"units"_s).toArray();
    ASSERT_EQ(listed.size(), 4);
    EXPECT_EQ(Text(listed[3].toObject(), "result"), "not-started");
    EXPECT_EQ(Text(listed[3].toObject(), "error"), order[3] + ": " + reason);
}

TEST_F(VarnelRollout, AResumedRunLooksAtDoneUnitsRedoesTheCutOffAndCutsTheTornLine) {
    const QString file = Write(kFirmware, u"fw.txt"_s);
    sim::SimUnit& done = StartUnit();
    sim::SimUnit& cutOff = StartUnit();
    const std::string run =
        R"({"time":1,"event":"run","sha256":")" + Digest(kFirmware) + R"(","options":{}})";
    const auto event = [](const sim::SimUnit& unit, const char* what) {
        return R"({"time":2,"address":")" + Address(unit) + R"(","event":")" + what + "\"}\n";
    };
    const std::string whole = run + "\n" + event(done, "started") + event(cutOff, "started") +
                              event(done, "ok") + event(cutOff, "download-accepted");
    const QString journal = Write(whole + R"({"time":3,"address":")", u"journal"_s);

    const VarnelRun resumed =
        RunVarnelHere({u"upload"_s, u"--json"_s, u"--journal"_s, journal, file, Arg(done), Arg(cutOff)});
    EXPECT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("journal: its last line was torn by a crash and is left out"),
              std::string::npos)
        << resumed.err;
    EXPECT_EQ(Text(resumed.JsonFor(Address(done)), "result"), "skipped");
    EXPECT_EQ(Text(resumed.JsonFor(Address(done)), "note"), "done in an earlier run, per the journal");
    // Looked at once before it is skipped, and sent nothing else.
    EXPECT_EQ(connections[Address(done)], 1);
    EXPECT_EQ(done.CommandLines(), (std::vector<std::string>{"UID:?", "SER:", "MAC:", "VER:"}));
    EXPECT_EQ(connections[Address(cutOff)], 1);
    EXPECT_EQ(Text(resumed.JsonFor(Address(cutOff)), "result"), "ok");
    EXPECT_EQ(Text(resumed.JsonFor(Address(cutOff)), "note"),
              "updated again from its first line: an earlier run had begun its upload");

    // The torn line is gone; what follows it are whole lines, each an object, the new run's first.
    const std::string after = Read(journal);
    ASSERT_TRUE(after.starts_with(whole));
    ASSERT_TRUE(after.ends_with("\n"));
    const std::vector<std::string> added = testsupport::SplitLines(after.substr(whole.size()));
    ASSERT_FALSE(added.empty());
    std::vector<std::string> events;
    for (const std::string& line : added) {
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
        ASSERT_TRUE(document.isObject()) << line;
        events.push_back(Text(document.object(), "event") + " " + Text(document.object(), "address"));
    }
    EXPECT_EQ(events.front(), "run ");
    EXPECT_EQ(std::count(events.begin(), events.end(), "ok " + Address(cutOff)), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "skipped " + Address(done)), 1);
}

// A rollout killed at each step of a unit's upload, resumed from what its journal says: a unit that gave its
// final ACK is verified, not updated again; the others are updated, and "again" only where DWN: goes out
// again; the report tells what the whole rollout did to each unit, firmware_touched and stage included.
TEST_F(VarnelRollout, AResumedRunVerifiesAnAcknowledgedUnitAndReportsWhatTheRolloutDid) {
    const QString file = Write(kFirmware, u"fw.txt"_s);
    sim::SimUnit& acknowledged = StartUnit();
    acknowledged.details.version = "2.11";  // back from its restart meanwhile
    sim::SimUnit& midStream = StartUnit();
    sim::SimUnit& beforeDwn = StartUnit();
    for (sim::SimUnit* unit : {&midStream, &beforeDwn}) unit->upload.versionAfterUpload = "2.11";
    const std::string gone = testsupport::FreshLoopbackAddress().toString().toStdString();  // nobody listens
    const auto line = [](const std::string& address, const std::string& rest) {
        return R"({"time":2,"address":")" + address + R"(",)" + rest + "}\n";
    };
    const std::string before =
        R"("product":"VX-200","serial":"SN-0042","firmware":"2.10","mac":"00:11:22:33:44:AB")";
    const std::string journal =
        R"({"time":1,"event":"run","sha256":")" + Digest(kFirmware) + R"(","options":{}})" + "\n" +
        line(Address(acknowledged), R"("event":"started")") +
        line(Address(acknowledged), R"("event":"download-accepted",)" + before) +
        line(Address(acknowledged), R"("event":"acknowledged","lines":3,)" + before) +
        line(Address(midStream), R"("event":"started")") +
        line(Address(midStream), R"("event":"download-accepted",)" + before) +
        line(Address(beforeDwn), R"("event":"started")") + line(gone, R"("event":"started")") +
        line(gone, R"("event":"download-accepted",)" + before) +
        line(gone, R"("event":"failed","stage":"stream","firmware_touched":true,"lines":1,"error":")" + gone +
                       R"(: connection lost after line 1 of 3")");
    const QString path = Write(journal, u"journal"_s);
    const QString report = folder.filePath(u"report.json"_s);
    const VarnelRun run =
        RunVarnelHere({u"upload"_s, u"--json"_s, u"--expect-version"_s, u"2.11"_s, u"--verify-timeout"_s,
                       u"5"_s, u"--retries"_s, u"0"_s, u"--journal"_s, path, u"--report"_s, report, file,
                       Arg(acknowledged), Arg(midStream), Arg(beforeDwn), QString::fromStdString(gone)});
    EXPECT_EQ(run.code, 1) << run.err;

    const QJsonObject verified = run.JsonFor(Address(acknowledged));
    EXPECT_EQ(Text(verified, "result"), "ok") << run.err;
    EXPECT_EQ(Text(verified, "version_after"), "2.11");
    EXPECT_EQ(verified.value(u"firmware_touched"_s), true);
    EXPECT_EQ(verified.value(u"lines_sent"_s), 3);
    EXPECT_EQ(Text(verified, "note"),
              "took the file in an earlier run, cut off before its restart was verified");
    EXPECT_TRUE(acknowledged.UploadedLines().empty()) << "an acknowledged unit was updated again";
    EXPECT_EQ(acknowledged.CommandLines(), (std::vector<std::string>{"UID:?", "SER:", "MAC:", "VER:"}))
        << "one look, no DWN:";

    EXPECT_EQ(Text(run.JsonFor(Address(midStream)), "note"),
              "updated again from its first line: an earlier run had begun its upload");
    EXPECT_EQ(Text(run.JsonFor(Address(beforeDwn)), "note"), "") << "no DWN: had gone to it before";

    const QJsonObject unreachable = run.JsonFor(gone);
    EXPECT_EQ(Text(unreachable, "stage"), "connect");
    EXPECT_EQ(unreachable.value(u"firmware_touched"_s), true)
        << "an earlier run of the rollout had begun its upload";
    EXPECT_EQ(Text(unreachable, "note"), "an earlier run had begun its upload");

    // The report says the same of each unit, read from the same results.
    const QJsonArray listed =
        QJsonDocument::fromJson(QByteArray::fromStdString(Read(report))).object().value(u"units"_s).toArray();
    ASSERT_EQ(listed.size(), 4);
    for (const QJsonValue& unit : listed) {
        const QJsonObject object = unit.toObject();
        const QJsonObject said = run.JsonFor(Text(object, "address"));
        for (const char* key : {"result", "stage", "note", "firmware_touched", "lines_sent"})
            EXPECT_EQ(object.value(QLatin1String(key)), said.value(QLatin1String(key)))
                << Text(object, "address") << " " << key;
    }

    // The final ACK was on the disk before the verification began: each acknowledged line comes before its
    // unit's end.
    const std::vector<std::string> lines = testsupport::SplitLines(Read(path));
    for (const sim::SimUnit* unit : {&midStream, &beforeDwn}) {
        const auto position = [&](const std::string& event) {
            return std::find_if(lines.begin(), lines.end(),
                                [&](const std::string& text) {
                                    return text.find(R"("address":")" + Address(*unit) + '"') !=
                                               std::string::npos &&
                                           text.find(R"("event":")" + event + '"') != std::string::npos;
                                }) -
                   lines.begin();
        };
        EXPECT_LT(position("acknowledged"), position("ok")) << Address(*unit);
        EXPECT_LT(position("ok"), static_cast<long>(lines.size())) << Address(*unit);
    }
}

// The killed run's lines may still be on their way into the unit when the resumed run comes: the unit,
// busy with that upload, refuses DWN:, and the resumed run tries again as for any refusal before an
// upload, until the unit is free. The journal says what happened: one upload accepted, then done.
TEST_F(VarnelRollout, AResumedRunTriesAgainWhileTheUnitIsBusyWithTheCutOffUpload) {
    const QString file = Write(kFirmware, u"fw.txt"_s);
    sim::SimUnit& unit = StartUnit();
    unit.upload.storeFile = folder.filePath(u"stored"_s).toStdString();
    const std::string run =
        R"({"time":1,"event":"run","sha256":")" + Digest(kFirmware) + R"(","options":{}})";
    const std::string accepted =
        R"({"time":2,"address":")" + Address(unit) + R"(","event":"download-accepted"})";
    const std::string whole = run + "\n" + accepted + "\n";
    const QString journal = Write(whole, u"journal"_s);

    // The cut-off upload, still under way on a connection of its own.
    QTcpSocket killed;
    killed.connectToHost(unit.Address(), sim::SimUnit::kPort);
    ASSERT_TRUE(killed.waitForConnected(5000));
    killed.write("DWN:\r\n");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return killed.canReadLine(); }));
    ASSERT_EQ(killed.readLine(), "ACK:\r\n");
    killed.write("one\r\n");
    // It ends once the resumed run's first DWN: was refused.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const std::vector<std::string> commands = unit.CommandLines();
        if (std::count(commands.begin(), commands.end(), "DWN:") == 2) killed.abort();
    });
    watch.start(1);

    const VarnelRun resumed =
        RunVarnelHere({u"upload"_s, u"--json"_s, u"--journal"_s, journal, file, Arg(unit)});
    EXPECT_EQ(resumed.code, 0) << resumed.err;
    const QJsonObject result = resumed.JsonFor(Address(unit));
    EXPECT_EQ(Text(result, "result"), "ok");
    EXPECT_EQ(result.value(u"attempts"_s).toInt(), 2);
    EXPECT_NE(resumed.err.find(Address(unit) + ": unit refused DWN: (it answered NAK); attempt 2 in 0.5 s"),
              std::string::npos)
        << resumed.err;
    EXPECT_EQ(Read(folder.filePath(u"stored"_s)), "one\r\ntwo\r\nthree\r\n");

    std::vector<std::string> events;
    for (const std::string& line : testsupport::SplitLines(Read(journal).substr(whole.size()))) {
        const QJsonObject entry = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (Text(entry, "address") == Address(unit)) events.push_back(Text(entry, "event"));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"started", "download-accepted", "ok"}));
}

// The digest in the journal's run line decides. A mismatch gives exit code 2, not the 1 of a run
// with failed units.
TEST_F(VarnelRollout, AJournalOfAnotherFirmwareIsRefusedBeforeAnyUnitAndLeftAsItWas) {
    const QString file = Write(kFirmware, u"fw.txt"_s);
    sim::SimUnit& unit = StartUnit();
    const std::string other = R"({"time":1,"event":"run","sha256":")" + Digest("other\n") +
                              R"(","options":{}})"
                              "\n";
    const QString journal = Write(other, u"journal"_s);
    const VarnelRun run = RunVarnelHere({u"upload"_s, u"--journal"_s, journal, file, Arg(unit)});
    EXPECT_EQ(run.code, 2);
    // Compared whole rather than searched, so no progress or summary text may appear besides the
    // refusal.
    EXPECT_EQ(run.err, "varnel: " + journal.toStdString() + ": a journal of firmware with SHA-256 " +
                           Digest("other\n") + ", not " + Digest(kFirmware) + "\n");
    EXPECT_EQ(Read(journal), other);
    EXPECT_EQ(connections[Address(unit)], 0);
}

}  // namespace
