// `varnel info` and `varnel upload` run whole in the test's process against simulated units on loopback
// addresses of their own.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/WatchInterrupts.h"
#include "engine/Fleet.h"
#include "engine/Wording.h"
#include "platform/PeerIntake.h"
#include "platform/Version.h"
#include "sim/SimUnit.h"
#include "tests/cli/VarnelRun.h"
#include "tests/support/BarePeers.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/SystemFiles.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;
using testsupport::RunVarnelHere;
using testsupport::VarnelRun;

namespace {

// Runs the command in-process and compares its exit code and both output streams with what the
// simulated units recorded. The fixture starts units on fresh loopback addresses and writes a
// firmware file whose lines are known. Misbehaviour is set on a unit before the run, since the
// call returns only when the run is over; what has to happen meanwhile comes from a timer or from
// InputPipe's thread. Case tables pair each fault or mistake with the text expected for it. JSON
// fields are read as text, and a missing or non-string one gives an empty string, which then fails
// the comparison.
std::string Text(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toString().toStdString();
}

class VarnelCommand : public ::testing::Test {
protected:
    // The unit listens when this returns, but nothing connects before the run, so a test can still
    // set its faults and upload behaviour. Tests that need a unit that is not listening yet, or
    // one with a small receive buffer, construct it themselves.
    std::unique_ptr<sim::SimUnit> StartUnit(sim::UnitDetails details = {}) {
        auto unit = std::make_unique<sim::SimUnit>(testsupport::FreshLoopbackAddress(), std::move(details));
        EXPECT_TRUE(unit->Listen());
        return unit;
    }
    static std::string Address(const sim::SimUnit& unit) { return unit.Address().toString().toStdString(); }
    static QString Arg(const sim::SimUnit& unit) { return unit.Address().toString(); }

    // A file of `count` lines with mixed line ends and no terminator after the last; returns the lines
    // as the unit must receive them. The lines are in no particular format (not Intel HEX, whose records
    // upload checks first): what these tests look at is the stream.
    std::vector<std::string> WriteFirmware(int count, int width = 40) {
        std::vector<std::string> lines;
        std::string bytes;
        for (int i = 0; i < count; ++i) {
            // Appended in place: GCC 12 at -O3 takes "literal" + string for an overlapping copy.
            std::string line("L");
            line.append(std::to_string(100000 + i)).append(static_cast<std::size_t>(width), 'A' + i % 26);
            // Every third line from the first ends in "\n" and the others in "\r\n". With five
            // lines the ends are LF, CRLF, CRLF, LF and none. The returned lines carry no ends, as
            // the unit's record is compared without them.
            bytes += line + (i + 1 == count ? "" : i % 3 == 0 ? "\n" : "\r\n");
            lines.push_back(std::move(line));
        }
        // The file is closed, and with that flushed, when the object goes out of scope at the
        // return, so the run that follows reads all of it. A second call would replace the
        // content.
        QFile file(firmware);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return lines;
    }

    // Declared before firmware, whose initialiser asks it for a path. The folder and the file in
    // it are removed with the fixture.
    QTemporaryDir folder;
    QString firmware = folder.filePath(u"firmware.hex"_s);
};

// ---- info ----

struct InfoCase {
    // Also used as the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* what;
    bool boot;
    // The exact lines the unit must receive, in order. The modes differ in the first one: "UID:?"
    // normally and "UID:" with --boot.
    std::vector<std::string> commands;
    // The version that must be reported. The simulated unit holds two different ones, 2.10 and
    // 1.03, so that mixing them up would be seen.
    std::string firmware;
};

void PrintTo(const InfoCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelInfo : public VarnelCommand, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(VarnelInfo, ReadsEachUnitAsTheWindowShowsItPacedLikeTheWindow) {
    // The tab in the name is there on purpose: tabs separate the columns of the text output, which
    // must show a space instead, while JSON can keep the tab. The MAC is given without colons, so
    // the output has to add them.
    auto unit = StartUnit({.product = "VX-200",
                           .name = "Hall\tB",
                           .serial = "SN-7",
                           .mac = "00A0B1C2D3E4",
                           .version = "2.10",
                           .bootVersion = "1.03"});
    // A unit may send more lines after a value: only the first line is the value.
    unit->faults.replies["SER:"] = "SER:SN-7\r\nextra line\r\n";
    std::vector<QString> arguments{u"info"_s, Arg(*unit)};
    if (GetParam().boot) arguments.insert(arguments.begin() + 1, u"--boot"_s);

    const VarnelRun text = RunVarnelHere(QStringList(arguments.begin(), arguments.end()));
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.OutLines(),
              std::vector<std::string>{Address(*unit) + "\tok\tVX-200\tSN-7\t" + GetParam().firmware +
                                       "\t00:A0:B1:C2:D3:E4\tHall B\t"});
    EXPECT_EQ(unit->CommandLines(), GetParam().commands);
    // Every command leaves at least the command interval after the reply that let it go.
    const auto& commands = unit->Commands();
    const auto& replies = unit->RepliesSentAt();
    ASSERT_EQ(replies.size(), commands.size());
    // Command i is let go by reply i - 1, so the first has nothing to wait for. The sizes were
    // asserted equal before, which keeps the index in range and shows that each command got its
    // reply.
    for (std::size_t i = 1; i < commands.size(); ++i)
        EXPECT_GE(commands[i].at - replies[i - 1], 100ms) << commands[i].line;

    // The same unit is read a second time, now as JSON. Its record of commands grows with this
    // run, which is why the commands and their pacing are checked before it.
    arguments.insert(arguments.begin() + 1, u"--json"_s);
    const VarnelRun json = RunVarnelHere(QStringList(arguments.begin(), arguments.end()));
    EXPECT_EQ(json.code, 0);
    ASSERT_EQ(json.JsonLines().size(), 1u);
    const QJsonObject object = json.JsonLines().front();
    EXPECT_EQ(Text(object, "address"), Address(*unit));
    EXPECT_EQ(Text(object, "product"), "VX-200");
    EXPECT_EQ(Text(object, "serial"), "SN-7");
    EXPECT_EQ(Text(object, "firmware"), GetParam().firmware);
    EXPECT_EQ(Text(object, "mac"), "00:A0:B1:C2:D3:E4");
    EXPECT_EQ(Text(object, "name"), "Hall\tB") << "JSON keeps what the unit sent";
    EXPECT_EQ(object.value(u"ok"_s), true);
    EXPECT_EQ(Text(object, "result"), "ok");
    EXPECT_FALSE(object.contains(u"error"_s));
    EXPECT_TRUE(json.out.find("lines_sent") == std::string::npos) << "upload's fields only for upload";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, VarnelInfo,
    ::testing::Values(InfoCase{"Normal", false, {"UID:?", "SER:", "MAC:", "VER:"}, "2.10"},
                      InfoCase{"Boot", true, {"UID:", "SER:", "MAC:", "VER:"}, "1.03"}),
    [](const auto& param) { return std::string(param.param.what); });

// Uses the parameterised fixture without a parameter: a TEST_F runs once, and GetParam() must not
// be called in it.
TEST_F(VarnelInfo, AFailedUnitIsNamedWithItsStepAndTheOthersAreRead) {
    auto good = StartUnit();
    auto silent = StartUnit();
    silent->faults.silent.insert("SER:");
    auto wrong = StartUnit();
    wrong->faults.replies["MAC:"] = "VER:1\r\n";  // no answer to MAC: either
    // A loopback address on which nothing listens. The system refuses the connection at once, so
    // this failure does not depend on the time-out.
    const std::string nobody = testsupport::FreshLoopbackAddress().toString().toStdString();

    const VarnelRun run = RunVarnelHere({u"info"_s, u"--timeout"_s, u"0.3"_s, Arg(*silent), Arg(*good),
                                         Arg(*wrong), QString::fromStdString(nobody)});
    EXPECT_EQ(run.code, 1);
    // Standard output lists every unit, as upload's does: result second, error last.
    std::map<std::string, std::vector<std::string>> listed;
    for (const std::string& line : run.OutLines()) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        // getline gives no last field when the line ends in a tab. The empty error column of a
        // unit that succeeded would be lost, and its row would have 7 fields instead of 8.
        if (line.ends_with('\t')) fields.emplace_back();
        // Keyed by address, so that the checks do not depend on the order in which the units
        // finish.
        listed[fields.front()] = fields;
    }
    ASSERT_EQ(listed.size(), 4u) << run.out;
    for (const auto& [address, fields] : listed) ASSERT_EQ(fields.size(), 8u) << address;
    EXPECT_EQ(listed[Address(*good)][1], "ok");
    EXPECT_EQ(listed[Address(*good)][7], "");
    // Product and name are known from the answer to UID:?. Serial, firmware and MAC stay empty,
    // because SER: got no answer and nothing was asked after it.
    EXPECT_EQ(listed[Address(*silent)],
              (std::vector<std::string>{Address(*silent), "failed", "VX-200", "", "", "", "Bench unit",
                                        Address(*silent) + ": no answer to SER: within 0.3 s"}))
        << "what the unit said before it failed is kept";
    EXPECT_EQ(listed[nobody][1], "failed");
    EXPECT_EQ(listed[nobody][7], nobody + ": cannot connect: Connection refused");
    const auto errors = run.ErrLines();
    const auto said = [&](const std::string& line) {
        return std::find(errors.begin(), errors.end(), line) != errors.end();
    };
    EXPECT_TRUE(said(Address(*silent) + ": no answer to SER: within 0.3 s")) << run.err;
    EXPECT_TRUE(said(Address(*wrong) + ": no answer to MAC: within 0.3 s")) << run.err;
    EXPECT_TRUE(said(nobody + ": cannot connect: Connection refused")) << run.err;
    // The summary, then the failed units, one line each, where the eye falls at the end. Reading details
    // skips no unit, so the summary has no count of skipped ones.
    ASSERT_GE(errors.size(), 4u);
    // Three units fail and each has one line after the summary, so the summary is the fourth line
    // from the end. The time it took varies and is matched by a pattern.
    EXPECT_TRUE(std::regex_match(errors.end()[-4], std::regex("varnel: 1 succeeded, 3 failed in [0-9.]+ s")))
        << run.err;
    const std::vector<std::string> last(errors.end() - 3, errors.end());
    // The closing lines are checked without regard to their order: each failed unit must have
    // exactly one among the last three.
    for (const auto& unit : {Address(*silent), Address(*wrong), nobody})
        EXPECT_EQ(std::count_if(last.begin(), last.end(),
                                [&](const std::string& l) { return l.starts_with(unit + ": "); }),
                  1)
            << unit << " in\n"
            << run.err;
    EXPECT_EQ(silent->CommandLines(), (std::vector<std::string>{"UID:?", "SER:"}))
        << "nothing after a lost answer";
}

// A unit's text is shown, never obeyed: its controls reach no terminal raw (text output, the progress on
// standard error), its UTF-8 reads the same in text and JSON, a stray byte and NUL the same way in both.
TEST_F(VarnelInfo, AUnitsTextIsReadAsUtf8AndItsControlsAreShownNotObeyed) {
    sim::UnitDetails details;
    details.name = std::string(
                       "K\xc3\xbc"
                       "che S\xc3\xbc"
                       "d \x1b[2J\x1b]0;t\x07 \xfc ") +
                   '\0' + "end";
    details.version = "2.10\x1b[2J";
    auto unit = StartUnit(details);
    const VarnelRun text = RunVarnelHere({u"info"_s, Arg(*unit)});
    const std::string shown =
        "K\xc3\xbc"
        "che S\xc3\xbc"
        "d \\x1b[2J\\x1b]0;t\\x07 \\xfc \\x00end";
    EXPECT_EQ(
        text.OutLines(),
        (std::vector<std::string>{
            Address(*unit) + "\tok\tVX-200\tSN-0042\t2.10\\x1b[2J\t00:11:22:33:44:AB\t" + shown + "\t"}));
    const VarnelRun json = RunVarnelHere({u"info"_s, u"--json"_s, Arg(*unit)});
    const QString name = json.JsonFor(Address(*unit)).value(u"name"_s).toString();
    EXPECT_EQ(name, u"K\u00fcche S\u00fcd \u001b[2J\u001b]0;t\u0007 \\xfc "_s + QChar(0) + u"end"_s);

    // Progress lines carry the unit's text too, as a dry run's does.
    QFile file(firmware);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("one\n");
    file.close();
    const VarnelRun dry = RunVarnelHere({u"upload"_s, u"--dry-run"_s, firmware, Arg(*unit)});
    EXPECT_NE(dry.err.find(Address(*unit) + ": would be updated, firmware is 2.10\\x1b[2J\n"),
              std::string::npos)
        << dry.err;
    for (const std::string* output : {&text.out, &text.err, &dry.out, &dry.err})
        EXPECT_EQ(output->find_first_of(std::string("\x1b\x07\0", 3)), std::string::npos) << *output;
}

// A unit whose listener drops connection requests is Linux's way: Windows refuses them.
class LinuxVarnelInfo : public VarnelInfo {};

TEST_F(LinuxVarnelInfo, AUnitThatNeverCompletesTheConnectionTimesOut) {
    const testsupport::BlackHole hole;
    ASSERT_TRUE(hole.Ready());
    const VarnelRun run = RunVarnelHere({u"info"_s, u"--timeout"_s, u"0.4"_s, hole.Address().toString()});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.ErrLines().front(),
              hole.Address().toString().toStdString() + ": no connection within 0.4 s");
}

// ---- upload ----

class VarnelUpload : public VarnelCommand {};

TEST_F(VarnelUpload, SendsTheFileToEveryUnitAtOnceAndReportsEachInJson) {
    const std::vector<std::string> lines = WriteFirmware(2000);
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    QStringList arguments{u"upload"_s, u"--json"_s, u"--parallel"_s, u"4"_s, firmware};
    for (int i = 0; i < 4; ++i) {
        units.push_back(StartUnit({.name = "Unit " + std::to_string(i)}));
        // Tells the unit how many lines make the whole file, so that it knows when to send its
        // final answer. A test that leaves this out gets no such answer after the last line.
        units.back()->upload.lines = lines.size();
        // Slow enough that the streams must overlap if they run at once.
        units.back()->upload.readRate = 200 * 1024;
        arguments << Arg(*units.back());
    }

    const VarnelRun run = RunVarnelHere(arguments);
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(run.JsonLines().size(), 4u);
    for (const auto& unit : units) {
        EXPECT_EQ(unit->UploadedLines(), lines) << Address(*unit);
        EXPECT_EQ(unit->CommandLines(), (std::vector<std::string>{"UID:?", "SER:", "MAC:", "VER:", "DWN:"}));
        // Reply 3 is the one to VER:, the fourth query, and the last command is DWN:. The final
        // answer after the stream is a reply as well, so the index is given here instead of taking
        // the last reply.
        EXPECT_GE(unit->Commands().back().at - unit->RepliesSentAt()[3], 100ms) << "DWN: is paced too";
        const QJsonObject result = run.JsonFor(Address(*unit));
        EXPECT_EQ(result.value(u"ok"_s), true);
        EXPECT_EQ(Text(result, "result"), "ok");
        EXPECT_EQ(result.value(u"lines_sent"_s).toInt(), 2000);
        EXPECT_EQ(result.value(u"lines_total"_s).toInt(), 2000);
        // Five commands have four gaps of at least 100 ms, which makes 0.4 s before the stream
        // adds its own time.
        EXPECT_GT(result.value(u"seconds"_s).toDouble(), 0.4) << "queries and stream take that at least";
        EXPECT_EQ(Text(result, "name"), unit->details.name) << "the details before the update";
        EXPECT_EQ(Text(result, "firmware"), "2.10");
    }
    // At once: every unit had "DWN:" accepted before any of them had its last line.
    sim::Clock::time_point lastDwn{};
    // The latest DWN: of the four is compared with each unit's last reply, its final answer after
    // the whole file. If the units were served one after another, the last one's DWN: would come
    // after the first one's final answer.
    for (const auto& unit : units) lastDwn = std::max(lastDwn, unit->Commands().back().at);
    for (const auto& unit : units) EXPECT_LT(lastDwn, unit->RepliesSentAt().back());
    // Progress goes to standard error, one line at each unit's start and end when it is no terminal.
    for (const auto& unit : units) {
        EXPECT_NE(run.err.find(Address(*unit) + ": started\n"), std::string::npos);
        EXPECT_NE(run.err.find(Address(*unit) + ": ok, 2,000 lines in "), std::string::npos);
    }
    EXPECT_NE(run.err.find("varnel: 4 succeeded, 0 failed, 0 skipped in "), std::string::npos);
}

TEST_F(VarnelUpload, NeverRunsMoreUnitsAtOnceThanAllowed) {
    const std::vector<std::string> lines = WriteFirmware(300);
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    QStringList arguments{u"upload"_s, u"--parallel"_s, u"2"_s, firmware};
    for (int i = 0; i < 5; ++i) {
        units.push_back(StartUnit());
        units.back()->upload.lines = lines.size();
        arguments << Arg(*units.back());
    }
    const VarnelRun run = RunVarnelHere(arguments);
    EXPECT_EQ(run.code, 0) << run.err;
    // Each unit is busy from its first command to its final reply; at no time are three of them busy.
    for (const auto& unit : units) {
        // Looking only at the moments when a unit starts is enough: the number of busy units rises
        // only at a start, so the highest number is reached at one of them.
        const auto start = unit->Commands().front().at;
        int busy = 0;
        // The loop includes the unit itself, so the count is at least 1, and 2 means that one
        // other was running. A unit whose final reply falls exactly on the start no longer counts.
        for (const auto& other : units)
            if (other->Commands().front().at <= start && start < other->RepliesSentAt().back()) ++busy;
        EXPECT_LE(busy, 2) << Address(*unit);
        EXPECT_EQ(unit->UploadedLines(), lines);
    }
}

// What of the file the failing unit had when the run ended.
enum class Stored { Nothing, Part, Whole };

struct FailureCase {
    const char* what;
    // Applied to one unit before the run. The other unit is set up the same way apart from this,
    // so a difference in their results comes from the fault.
    std::function<void(sim::SimUnit&)> misbehave;
    std::string error;  // a pattern after "<address>: "
    const char* stage;  // where it stood, for a script
    // Shows whether the failure was tried again: 2 is the first attempt and its retry, 1 means
    // that the retry was not used.
    int connections;    // with one retry allowed
    Stored stored;
    // Larger than every buffer between us and the unit, so the stream is still under way when it acts.
    bool bigFile = false;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelUploadFailure : public VarnelCommand, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VarnelUploadFailure, FailsThatUnitWithItsStepAndLeavesTheOthersAlone) {
    const std::vector<std::string> lines =
        GetParam().bigFile ? WriteFirmware(20000, 1000) : WriteFirmware(2000);
    auto good = StartUnit();
    good->upload.lines = lines.size();
    auto bad = StartUnit();
    bad->upload.lines = lines.size();
    GetParam().misbehave(*bad);

    const VarnelRun run =
        RunVarnelHere({u"upload"_s, u"--json"_s, u"--timeout"_s, u"0.3"_s, u"--final-timeout"_s, u"0.4"_s,
                       u"--retries"_s, u"1"_s, firmware, Arg(*bad), Arg(*good)});
    EXPECT_EQ(run.code, 1) << run.err;
    const QJsonObject failed = run.JsonFor(Address(*bad));
    EXPECT_EQ(failed.value(u"ok"_s), false);
    EXPECT_EQ(Text(failed, "result"), "failed");
    EXPECT_TRUE(std::regex_match(Text(failed, "error"), std::regex(Address(*bad) + ": " + GetParam().error)))
        << Text(failed, "error");
    EXPECT_EQ(Text(failed, "stage"), GetParam().stage);
    // The unit's firmware may have changed once it accepted "DWN:".
    EXPECT_EQ(failed.value(u"firmware_touched"_s), GetParam().stored != Stored::Nothing);
    // Said on standard error when it happened, and last, after the summary, as the one failed unit.
    const std::vector<std::string> errors = run.ErrLines();
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), Text(failed, "error")), 2) << run.err;
    EXPECT_EQ(errors.back(), Text(failed, "error"));
    EXPECT_TRUE(errors.end()[-2].starts_with("varnel: 1 succeeded, 1 failed, 0 skipped in ")) << run.err;
    EXPECT_EQ(bad->Connections(), GetParam().connections);
    const int sent = failed.value(u"lines_sent"_s).toInt();
    const std::vector<std::string>& stored = bad->UploadedLines();
    switch (GetParam().stored) {
        case Stored::Nothing:
            EXPECT_EQ(sent, 0);
            EXPECT_TRUE(stored.empty());
            break;
        case Stored::Part:
            // Cut off mid-stream: the unit has the file's first lines only, and is said to have no more.
            EXPECT_TRUE(testsupport::IsPrefixOf(stored, lines));
            EXPECT_LT(stored.size(), lines.size());
            EXPECT_LT(sent, static_cast<int>(lines.size()));
            EXPECT_NE(Text(failed, "error").find(" line " + Grouped(sent) + " of "), std::string::npos)
                << "the error names the lines_sent figure: " << sent;
            break;
        case Stored::Whole:
            EXPECT_EQ(stored, lines);
            // Without an answer after the last line, nothing says so where nothing bounds what it took.
            if (!PeerIntake::KeepsUnsentBytes()) {
                EXPECT_EQ(sent, static_cast<int>(lines.size()));
            }
            break;
    }
    EXPECT_EQ(failed.value(u"lines_total"_s).toInt(), static_cast<int>(lines.size()));

    const QJsonObject ok = run.JsonFor(Address(*good));
    EXPECT_EQ(ok.value(u"ok"_s), true);
    EXPECT_FALSE(ok.contains(u"stage"_s));
    EXPECT_EQ(ok.value(u"firmware_touched"_s), true);
    EXPECT_EQ(good->UploadedLines(), lines);
    EXPECT_NE(run.err.find("varnel: 1 succeeded, 1 failed, 0 skipped in "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VarnelUploadFailure,
    ::testing::Values(
        FailureCase{"SilentUnitIsTriedAgain", [](sim::SimUnit& u) { u.faults.silent.insert("UID:?"); },
                    "no answer to UID:\\? within 0\\.3 s", "details", 2, Stored::Nothing},
        FailureCase{"ClosedBeforeDwnIsTriedAgain", [](sim::SimUnit& u) { u.faults.closeAfter = "MAC:"; },
                    "connection lost before the answer to VER:", "details", 2, Stored::Nothing},
        // A refusal leaves the firmware as it was: the unit may take the file a little later.
        FailureCase{"RefusedDwnIsTriedAgain", [](sim::SimUnit& u) { u.faults.replies["DWN:"] = "NAK:\r\n"; },
                    "unit refused DWN: \\(it answered NAK\\)", "download-request", 2, Stored::Nothing},
        FailureCase{"ErrToDwnIsTriedAgain", [](sim::SimUnit& u) { u.faults.replies["DWN:"] = "ERR:\r\n"; },
                    "unit refused DWN: \\(it answered ERR\\)", "download-request", 2, Stored::Nothing},
        FailureCase{"ClosedMidStreamIsNeverTriedAgain", [](sim::SimUnit& u) { u.upload.closeAfter = 100; },
                    "connection lost after line [0-9,]+ of 20,000", "stream", 1, Stored::Part, true},
        FailureCase{"FinalErr", [](sim::SimUnit& u) { u.upload.finalReply = "ERR:\r\n"; },
                    "unit answered ERR after the last line", "final-answer", 1, Stored::Whole},
        FailureCase{"FinalNak", [](sim::SimUnit& u) { u.upload.finalReply = "NAK:\r\n"; },
                    "unit answered NAK after the last line", "final-answer", 1, Stored::Whole},
        FailureCase{"NoFinalReply", [](sim::SimUnit& u) { u.upload.lines.reset(); },
                    // Longer where the system tells only a bound of what the unit took: the rest's time.
                    "no answer after the last line within [0-9.]+ s", "final-answer", 1, Stored::Whole},
        FailureCase{"AckBeforeTheLastLine", [](sim::SimUnit& u) { u.upload.midReplies[10] = "ACK:\r\n"; },
                    "unit answered ACK after line [0-9,]+ of 20,000", "stream", 1, Stored::Part, true}),
    [](const auto& param) { return std::string(param.param.what); });

TEST_F(VarnelUpload, AUnitThatStopsReadingFailsAfterTheTimeOut) {
    // Enough to fill every buffer between us and a unit that reads nothing.
    const std::vector<std::string> lines = WriteFirmware(12000, 1000);
    auto unit = StartUnit();
    unit->upload.readRate = 0;
    QElapsedTimer clock;
    clock.start();
    const VarnelRun run =
        RunVarnelHere({u"upload"_s, u"--json"_s, u"--stall-timeout"_s, u"0.5"_s, firmware, Arg(*unit)});
    EXPECT_EQ(run.code, 1);
    const std::string error = Text(run.JsonFor(Address(*unit)), "error");
    EXPECT_TRUE(std::regex_match(
        error, std::regex(Address(*unit) +
                          ": unit took nothing for 0\\.5 s after line [0-9,]+ of 12,000 \\(it took its first "
                          "[0-9,]+ bytes at once, and nothing since\\)")))
        << error;
    EXPECT_LT(clock.elapsed(), 30000) << "it must not wait for the final time-out";
}

TEST_F(VarnelUpload, TriesAgainUntilTheUnitListens) {
    const std::vector<std::string> lines = WriteFirmware(50);
    // Made by hand instead of with StartUnit, because the unit must not listen yet when the run
    // starts.
    auto unit = std::make_unique<sim::SimUnit>(testsupport::FreshLoopbackAddress());
    unit->upload.lines = lines.size();
    // The first attempt comes before 200 ms and is refused. The next follows 0.5 s later and finds
    // the unit listening, which makes the 2 attempts expected below. With the unit as context, the
    // timer would be dropped if the unit were destroyed first.
    QTimer::singleShot(200ms, unit.get(), [&] { EXPECT_TRUE(unit->Listen()); });
    const VarnelRun run = RunVarnelHere({u"upload"_s, u"--json"_s, firmware, Arg(*unit)});
    EXPECT_EQ(run.code, 0) << run.err;
    const QJsonObject result = run.JsonFor(Address(*unit));
    EXPECT_EQ(result.value(u"attempts"_s).toInt(), 2);
    EXPECT_EQ(unit->UploadedLines(), lines);
    EXPECT_NE(run.err.find(Address(*unit) + ": cannot connect: Connection refused; attempt 2 in 0.5 s"),
              std::string::npos)
        << run.err;
}

// The pause before the next attempt after attempt n failed: half a second, doubled after each failure,
// never above four seconds however many failed.
TEST(FleetRetryPause, DoublesFromHalfASecondUpToFourSeconds) {
    // Attempt 1 gives 500 ms, and doubling gives 1000, 2000 and 4000; attempt 5 would give 8000
    // and is held at 4000. The entries 33 and INT_MAX stand for counts at which doubling without a
    // limit would overflow.
    const std::vector<std::pair<int, std::chrono::milliseconds>> pauses{
        {1, 500ms},  {2, 1000ms}, {3, 2000ms},  {4, 4000ms},
        {5, 4000ms}, {9, 4000ms}, {33, 4000ms}, {INT_MAX, 4000ms}};
    for (const auto& [failed, pause] : pauses)
        EXPECT_EQ(Fleet::RetryPause(failed).count(), pause.count()) << "after attempt " << failed;
}

TEST_F(VarnelUpload, LeavesAloneAUnitWithTheSkippedVersion) {
    WriteFirmware(20);
    auto current = StartUnit({.version = "2.10"});
    auto old = StartUnit({.version = "2.09"});
    // Only this unit is told the number of lines, as the other is skipped before any file is sent
    // to it.
    old->upload.lines = 20;
    const VarnelRun run = RunVarnelHere(
        {u"upload"_s, u"--json"_s, u"--skip-version"_s, u"2.10"_s, firmware, Arg(*current), Arg(*old)});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(Text(run.JsonFor(Address(*current)), "result"), "skipped");
    // A skipped unit counts as a success: ok is true and the exit code is 0. The version has to be
    // read first, so its commands end at VER: with no DWN: after it.
    EXPECT_EQ(run.JsonFor(Address(*current)).value(u"ok"_s), true);
    EXPECT_EQ(current->CommandLines(), (std::vector<std::string>{"UID:?", "SER:", "MAC:", "VER:"}));
    EXPECT_EQ(Text(run.JsonFor(Address(*old)), "result"), "ok");
    EXPECT_EQ(old->UploadedLines().size(), 20u);
    EXPECT_NE(run.err.find("varnel: 1 succeeded, 0 failed, 1 skipped in "), std::string::npos);
}

TEST_F(VarnelUpload, TakesAddressesFromStandardInputOnceEach) {
    WriteFirmware(5);
    auto first = StartUnit();
    auto second = StartUnit();
    first->upload.lines = second->upload.lines = 5;
    // Four lines give two units. Only the first column of a line is taken, the empty line is
    // passed over, spaces and the carriage return around an address are dropped, and the repeated
    // first address is ignored.
    const std::string input =
        Address(*first) + "\tBench unit\tLAN0\n\n  " + Address(*second) + " \r\n" + Address(*first) + "\n";
    const VarnelRun run = RunVarnelHere({u"upload"_s, firmware, u"-"_s}, input);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(first->Connections(), 1);
    EXPECT_EQ(second->Connections(), 1);
    ASSERT_EQ(run.OutLines().size(), 2u);
    for (const std::string& line : run.OutLines()) {
        const auto fields = QString::fromStdString(line).split(u'\t');
        // A trailing empty column counts here, since QString's split keeps empty parts. Columns 7
        // and 8 both hold 5, the number of lines in the file.
        ASSERT_EQ(fields.size(), 11) << line;
        EXPECT_EQ(fields[1], u"ok"_s);
        EXPECT_EQ(fields[7], u"5"_s);
        EXPECT_EQ(fields[8], u"5"_s);
    }
}

using testsupport::InputPipe;

// An address is served as it arrives: the input need not end first. A bad line that comes after units
// started is named, leaves them alone, and makes the exit code 4 at the end: not 2, which says that no
// unit was contacted (the Ansible role reads it so).
TEST_F(VarnelInfo, StartsEachUnitAsItsAddressArrivesOnStandardInput) {
    auto first = StartUnit();
    auto second = StartUnit();
    // Atomic, because the timer's handler sets it on the test's thread while the script's thread
    // polls it.
    std::atomic<bool> firstRead = false;
    QTimer watch;
    // The unit is looked at from a timer on the thread that also runs the units, and only the flag
    // crosses to the other thread.
    QObject::connect(&watch, &QTimer::timeout, [&] { firstRead = !first->CommandLines().empty(); });
    watch.start(10);
    bool readBeforeTheInputEnded = false;
    InputPipe input;
    input.Write(Address(*first) + "\n");
    input.Then([&](const InputPipe& pipe) {
        // Waits up to 500 times 10 ms, about 5 s, and then goes on in any case, so a run that
        // waits for the end of the input makes the test fail instead of hang.
        for (int i = 0; i < 500 && !firstRead; ++i) std::this_thread::sleep_for(10ms);
        readBeforeTheInputEnded = firstRead;
        // The rest arrives while the run is going: a name that is no address, the first address
        // again and a new one. The new one must still be served after the bad line.
        pipe.Write("unit.local\n" + Address(*first) + "\n" + Address(*second) + "\n");
    });
    const VarnelRun run = testsupport::RunVarnelReading({u"info"_s, u"-"_s}, input.ReadEnd());
    // After the join the script's plain bool can be read here, as the thread that wrote it has
    // finished.
    input.Join();
    EXPECT_TRUE(readBeforeTheInputEnded) << "no unit was contacted before the input ended";
    EXPECT_EQ(run.code, 4) << run.err;
    EXPECT_NE(run.err.find("varnel: not an IPv4 address: 'unit.local'"), std::string::npos) << run.err;
    ASSERT_EQ(run.OutLines().size(), 2u) << run.err;
    EXPECT_EQ(first->Connections(), 1) << "an address is kept once";
    EXPECT_EQ(second->Connections(), 1);
}

// A failed unit is never hidden behind the late bad line: the exit code is 1 then, and the line is still
// named on standard error.
TEST_F(VarnelInfo, AFailedUnitMakesTheExitCodeOneWhateverCameLateOnStandardInput) {
    auto first = StartUnit();
    const std::string nobody = testsupport::FreshLoopbackAddress().toString().toStdString();
    std::atomic<bool> firstRead = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] { firstRead = !first->CommandLines().empty(); });
    watch.start(10);
    InputPipe input;
    input.Write(Address(*first) + "\n");
    input.Then([&](const InputPipe& pipe) {
        for (int i = 0; i < 500 && !firstRead; ++i) std::this_thread::sleep_for(10ms);
        pipe.Write("unit.local\n" + nobody + "\n");
    });
    const VarnelRun run = testsupport::RunVarnelReading({u"info"_s, u"-"_s}, input.ReadEnd());
    input.Join();
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("varnel: not an IPv4 address: 'unit.local'"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find(nobody + "\tfailed"), std::string::npos) << run.out;
}

// What is waiting when the run starts is checked whole, with the command line: a list given at once
// that holds a bad line is refused before any unit is contacted, even while the input stays open.
TEST_F(VarnelInfo, RefusesAListGivenAtOnceThatHoldsABadLineBeforeContactingAnyUnit) {
    auto unit = StartUnit();
    // Declared before the pipe, whose destructor joins the thread that reads this flag, so the
    // flag outlives the thread.
    std::atomic<bool> over = false;
    InputPipe input;
    input.Write(Address(*unit) + "\n10.0.0.300\n");
    input.Then([&](const InputPipe&) {
        // Keeps the input open for up to 3 s, or until the run is over. The bad line therefore has
        // to be found among what is already waiting, not at the end of the input.
        for (int i = 0; i < 300 && !over; ++i) std::this_thread::sleep_for(10ms);
    });
    const VarnelRun run = testsupport::RunVarnelReading({u"info"_s, u"-"_s}, input.ReadEnd());
    over = true;
    EXPECT_EQ(run.code, 2);
    ASSERT_EQ(run.ErrLines().size(), 1u) << run.err;
    EXPECT_TRUE(run.ErrLines().front().starts_with("varnel: not an IPv4 address: '10.0.0.300'"));
    EXPECT_EQ(unit->Connections(), 0);
}

// The live status of info counts units, as info sends no lines: nothing done is 0 %, not 100 %.
TEST_F(VarnelInfo, LiveStatusCountsTheUnitsDone) {
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    QStringList arguments{u"info"_s, u"--timeout"_s, u"0.7"_s};
    for (int i = 0; i < 3; ++i) {
        units.push_back(StartUnit());
        // No unit answers SER:, so all three stay in flight for the 0.7 s time-out. That leaves
        // time to draw the status while none is done.
        units.back()->faults.silent.insert("SER:");
        arguments << Arg(*units.back());
    }
    // The last argument makes standard error a terminal with that many rows. Four rows are too few
    // for a line per unit, so the single line with the counts is drawn.
    const VarnelRun run = RunVarnelHere(arguments, {}, {}, nullptr, 4);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("  done 0, failed 0, in flight 3, 0%\x1b[K\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("100%"), std::string::npos) << run.err;
}

struct TerminalCase {
    const char* what;
    // The height of the terminal, which decides between one line for each unit and one line for
    // all of them.
    int rows;
    std::string status;  // a pattern of a status line drawn while the streams run
};

void PrintTo(const TerminalCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelTerminal : public VarnelCommand, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(VarnelTerminal, RedrawsALiveStatusInPlaceAndKeepsTheFinishedUnitsLines) {
    // More than the connection and the kernel hold, at a pace that takes a few redraws.
    WriteFirmware(16000, 60);
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    QStringList arguments{u"upload"_s, firmware};
    for (int i = 0; i < 3; ++i) {
        units.push_back(StartUnit());
        units.back()->upload.lines = 16000;
        // The file is 16,000 lines of 67 bytes, about 1.07 MB. At 819,200 bytes a second a unit
        // needs about 1.3 s to take it.
        units.back()->upload.readRate = 800 * 1024;
        arguments << Arg(*units.back());
    }
    const VarnelRun run = RunVarnelHere(arguments, {}, {}, nullptr, GetParam().rows);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err.find(": started"), std::string::npos) << "the live status replaces the start lines";
    EXPECT_NE(run.err.find("\x1b["), std::string::npos) << "drawn in place";
    // Each drawing is erased before the next: its lines end in "clear to the end of the line".
    std::smatch found;
    // The pattern includes the erase sequence and the line feed right after the status text, so it
    // matches a drawn status line and not some other message with similar words.
    EXPECT_TRUE(std::regex_search(run.err, found, std::regex(GetParam().status + "\x1b\\[K\n"))) << run.err;
    for (const auto& unit : units)
        EXPECT_NE(run.err.find(Address(*unit) + ": ok, 16,000 lines in "), std::string::npos);
    const std::string summary = "varnel: 3 succeeded, 0 failed, 0 skipped in ";
    ASSERT_NE(run.err.rfind(summary), std::string::npos);
    EXPECT_EQ(run.err.substr(run.err.size() - 1), "\n");
    // The search starts at the last summary. A status drawn after it would leave an erase sequence
    // there, and the closing text would be overwritten or followed by stale figures.
    EXPECT_EQ(run.err.find("\x1b[K", run.err.rfind(summary)), std::string::npos)
        << "no status after the summary";
    EXPECT_EQ(run.OutLines().size(), 3u);
}

// Three units fit in 24 rows with a line each, but not in 4, where one line sums them up. The
// figures are patterns, because the moment of a drawing is not fixed.
INSTANTIATE_TEST_SUITE_P(Sizes, VarnelTerminal,
                         ::testing::Values(TerminalCase{"ALinePerUnitWhileTheyFit", 24,
                                                        "  127\\.[0-9.]+  sending  [0-9,]+/16,000  [0-9]+%"},
                                           TerminalCase{"OneLineWhenTheyDoNot", 4,
                                                        "  done [0-3], failed 0, in flight [1-3], [0-9]+%"}),
                         [](const auto& param) { return std::string(param.param.what); });

// What each unit under way is doing, in the live status: the lines its side has taken of a file small
// enough to lie whole in the buffers on the way, a unit that does not answer DWN: and then pauses before
// its next attempt, and one that has every line and has not answered yet.
TEST_F(VarnelCommand, TheLiveStatusSaysWhatEachUnitIsDoing) {
    // Where the system takes a whole file at once no unit is ever seen sending.
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    WriteFirmware(200);
    auto slow = std::make_unique<sim::SimUnit>(testsupport::FreshLoopbackAddress());
    slow->receiveBuffer = 4096;
    slow->upload.readRate = 2000;
    slow->upload.lines = 200;
    ASSERT_TRUE(slow->Listen());
    auto mute = StartUnit();
    mute->faults.silent.insert("DWN:");
    auto late = StartUnit();
    late->upload.finishWhenQuiet = 1500ms;
    const VarnelRun run = RunVarnelHere({u"upload"_s, u"--timeout"_s, u"1"_s, u"--retries"_s, u"1"_s,
                                         firmware, Arg(*slow), Arg(*mute), Arg(*late)},
                                        {}, {}, nullptr, 24);
    EXPECT_EQ(run.code, 1) << run.err;
    for (const std::string& status : {Address(*slow) + "  sending  1?[0-9]{1,2}/200  [0-9]+%",
                                      Address(*mute) + "  waiting for the answer to DWN:",
                                      Address(*mute) + "  pausing, attempt 2 in [0-9]\\.[0-9] s",
                                      Address(*late) + "  has every line, waiting for its final answer"})
        EXPECT_TRUE(std::regex_search(run.err, std::regex("  " + status + "\x1b\\[K\n"))) << status << " in\n"
                                                                                          << run.err;
}

// ---- usage and input errors: one line, exit 2, nothing sent ----

struct UsageCase {
    const char* what;
    // A function and not a fixed list, because the file's path and the unit's address are known
    // only when the test runs.
    std::function<QStringList(const QString& file, const QString& unit)> arguments;
    std::string message;  // a pattern after "varnel: "
};

void PrintTo(const UsageCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelUsage : public VarnelCommand, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(VarnelUsage, SaysWhatIsWrongInOneLineAndSendsNothing) {
    WriteFirmware(5);
    auto unit = StartUnit();
    // One network of the host's, 127.77.0.0/24: should a case ever reach the network, it stays local.
    const InterfaceQuery host{0, {{false, 0x7F4D0001, 0xFFFFFF00}}};
    const VarnelRun run = RunVarnelHere(GetParam().arguments(firmware, Arg(*unit)), {}, host);
    EXPECT_EQ(run.code, 2);
    ASSERT_EQ(run.ErrLines().size(), 1u) << run.err;
    EXPECT_TRUE(std::regex_match(run.ErrLines().front(), std::regex("varnel: " + GetParam().message)))
        << run.ErrLines().front();
    EXPECT_EQ(run.out, "");
    // In most cases a working unit's address is among the arguments, so a run that began before
    // checking everything would show up as a connection here.
    EXPECT_EQ(unit->Connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, VarnelUsage,
    ::testing::Values(UsageCase{"BadAddressAmongGoodOnes",
                                [](auto f, auto u) {
                                    return QStringList{u"upload"_s, f, u, u"10.0.0.300"_s};
                                },
                                "not an IPv4 address: '10\\.0\\.0\\.300' .*"},
                      UsageCase{"NameInsteadOfAddress",
                                [](auto, auto u) {
                                    return QStringList{u"info"_s, u, u"unit.local"_s};
                                },
                                "not an IPv4 address: 'unit\\.local' .*"},
                      UsageCase{"LeadingZero",
                                [](auto, auto u) {
                                    return QStringList{u"info"_s, u, u"010.0.0.1"_s};
                                },
                                "not an IPv4 address: '010\\.0\\.0\\.1' .*"},
                      // Addresses that stand for no unit, or for many.
                      UsageCase{"ThisNetwork",
                                [](auto, auto u) {
                                    return QStringList{u"info"_s, u, u"0.0.0.0"_s};
                                },
                                "not a unit's address: '0\\.0\\.0\\.0' is in 0\\.0\\.0\\.0/8, .*"},
                      UsageCase{"LimitedBroadcast",
                                [](auto f, auto u) {
                                    return QStringList{u"upload"_s, f, u, u"255.255.255.255"_s};
                                },
                                "not a unit's address: '255\\.255\\.255\\.255' is the broadcast address"},
                      UsageCase{"Multicast",
                                [](auto, auto u) {
                                    return QStringList{u"info"_s, u, u"224.0.0.1"_s};
                                },
                                "not a unit's address: '224\\.0\\.0\\.1' is a multicast address .*"},
                      UsageCase{"BroadcastOfTheHostsNetwork",
                                [](auto, auto u) {
                                    return QStringList{u"info"_s, u"127.77.0.255"_s, u};
                                },
                                "not a unit's address: '127\\.77\\.0\\.255' is the broadcast address of "
                                "LAN0"},
                      UsageCase{"MissingFile",
                                [](auto f, auto u) {
                                    return QStringList{u"upload"_s, f + u".gone"_s, u};
                                },
                                ".*firmware\\.hex\\.gone: no such file"},
                      UsageCase{"FolderAsFile",
                                [](auto f, auto u) {
                                    return QStringList{u"upload"_s, QFileInfo(f).path(), u};
                                },
                                ".*: is a directory"},
                      // It never ends: read, it would fill the memory before any unit was called.
                      UsageCase{"DeviceAsFile",
                                [](auto, auto u) {
                                    const std::string device = testsupport::DevicePaths({}).front();
                                    return QStringList{u"upload"_s, QString::fromStdString(device), u};
                                },
                                ".*: is a device, not a file"},
                      UsageCase{"UnknownOption",
                                [](auto f, auto u) {
                                    return QStringList{u"upload"_s, u"--paralel"_s, u"2"_s, f, u};
                                },
                                "Unknown option 'paralel'.*"},
                      UsageCase{"ParallelZero",
                                [](auto f, auto u) {
                                    return QStringList{u"upload"_s, u"--parallel"_s, u"0"_s, f, u};
                                },
                                "--parallel takes a whole number of at least 1, not '0'"},
                      UsageCase{
                          "TimeoutNotANumber",
                          [](auto, auto u) {
                              return QStringList{u"info"_s, u"--timeout"_s, u"5s"_s, u};
                          },
                          "--timeout takes a number of seconds above 0 up to 86400 \\(a day\\), not '5s'"},
                      UsageCase{"TimeoutZero",
                                [](auto f, auto u) {
                                    return QStringList{u"upload"_s, u"--final-timeout"_s, u"0"_s, f, u};
                                },
                                "--final-timeout takes a number of seconds above 0 up to 86400 \\(a day\\), "
                                "not '0'"},
                      UsageCase{"TimeoutAboveADay",
                                [](auto f, auto u) {
                                    return QStringList{u"upload"_s, u"--final-timeout"_s, u"86401"_s, f, u};
                                },
                                "--final-timeout takes a number of seconds above 0 up to 86400 \\(a day\\), "
                                "not '86401'"},
                      UsageCase{"NoAddress",
                                [](auto f, auto) {
                                    return QStringList{u"upload"_s, f};
                                },
                                "give the firmware file.*"},
                      UsageCase{"EmptyStandardInput",
                                [](auto, auto) {
                                    return QStringList{u"info"_s, u"-"_s};
                                },
                                "no address on standard input"},
                      UsageCase{"UnknownCommand",
                                [](auto, auto u) {
                                    return QStringList{u"inf"_s, u};
                                },
                                "unknown command 'inf'.*"},
                      UsageCase{"NoCommand", [](auto, auto) { return QStringList{}; }, "no command given.*"}),
    [](const auto& param) { return std::string(param.param.what); });

TEST(VarnelProgram, SaysItsVersionAndTheUploadOptionsScriptsUse) {
    const VarnelRun version = RunVarnelHere({u"--version"_s});
    EXPECT_EQ(version.code, 0);
    // The expected version comes from the same function the program is built with, so this line
    // needs no change when the version does.
    EXPECT_EQ(version.out, std::string("varnel ") + VarnelVersion() + "\n");
    const VarnelRun help = RunVarnelHere({u"upload"_s, u"--help"_s});
    EXPECT_EQ(help.code, 0);
    for (const char* option : {"--boot", "--parallel <n>", "--timeout <seconds>", "--final-timeout <seconds>",
                               "--retries <n>", "--skip-version <text>", "--json", "--verbose"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_TRUE(help.out.starts_with("Usage: varnel upload [options] FILE ADDRESS...\n")) << help.out;
}

// Scripts branch on these: every exit code and every result word the program gives is in its help.
TEST(VarnelProgram, HelpNamesEveryExitCodeAndResultWord) {
    const VarnelRun help = RunVarnelHere({u"--help"_s});
    for (const char* code :
         {"0 every unit succeeded", "1 a unit failed", "2 usage or input error (no unit was contacted)",
          "3 no unit found", "4 a bad address came on standard input after units were started",
          "70 internal error", "74 the journal, the report or a", "130 interrupted", "143 terminated (SIGTERM)"})
        EXPECT_NE(help.out.find(code), std::string::npos) << code;
    EXPECT_NE(help.out.find("A closed standard output"), std::string::npos);
    const VarnelRun upload = RunVarnelHere({u"upload"_s, u"--help"_s});
    EXPECT_NE(upload.out.find("result (ok, failed, skipped, would-update, not-started)"), std::string::npos)
        << upload.out;
}

TEST_F(VarnelCommand, VerboseWritesEveryLineBothWaysWithTheAddress) {
    auto unit = StartUnit();
    const VarnelRun run = RunVarnelHere({u"--verbose"_s, u"info"_s, Arg(*unit)});
    EXPECT_EQ(run.code, 0);
    // The pattern looks for a backslash and a letter, not for the control characters: the
    // transcript writes the line end visibly, so that each message stays on one line. The sign
    // after the address gives the direction, > for sent and < for received.
    const std::regex sent("^ *[0-9]+\\.[0-9]{3} " + Address(*unit) + " > SER:\\\\r\\\\n$");
    const std::regex received("^ *[0-9]+\\.[0-9]{3} " + Address(*unit) + " < SER:SN-0042\\\\r\\\\n$");
    const auto lines = run.ErrLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
        return std::regex_match(l, sent);
    })) << run.err;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
        return std::regex_match(l, received);
    })) << run.err;
    EXPECT_EQ(run.OutLines().size(), 1u) << "the transcript stays off standard output";
}

// Without its watcher a Ctrl+C would end a run halfway, its connections cut and no summary written: a run
// that cannot watch the signals does not start.
TEST(VarnelSignals, ARunThatCannotWatchForCtrlCSaysSoAndDoesNotStart) {
    // Stays alive to the end of the test, so the second watcher cannot be set up in either half.
    InterruptWatcher first;  // holds the one self-pipe a process has
    ASSERT_TRUE(first.Watching());
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    Environment environment;
    environment.err = err;
    std::unique_ptr<InterruptWatcher> second;
    bool called = false;
    EXPECT_FALSE(WatchInterrupts(environment, second, [&](int) { called = true; }));
    EXPECT_EQ(second, nullptr);
    // Goes back to the start of the temporary file, which C also requires between writing to a
    // stream and reading from it.
    std::rewind(err);
    char line[200] = {};
    ASSERT_NE(std::fgets(line, sizeof line, err), nullptr);
    EXPECT_STREQ(line, "varnel: cannot watch for Ctrl+C: the signals are watched already\n");
    std::fclose(err);

    environment.watchSignals = false;
    // The first watcher still holds the pipe, so success here shows that with watchSignals off no
    // second one is attempted.
    EXPECT_TRUE(WatchInterrupts(environment, second, [&](int) { called = true; }));
    EXPECT_EQ(second, nullptr) << "a run told to leave the signals alone needs no watcher";
    EXPECT_FALSE(called);
}

}  // namespace
