// `varnel upload`'s checks before any unit is contacted (the records of an Intel HEX file, the file's
// digest), its dry run and its report, against simulated units on loopback addresses of their own.

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimUnit.h"
#include "tests/cli/VarnelRun.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/SystemFiles.h"

using namespace Qt::Literals::StringLiterals;
using testsupport::RunVarnelHere;
using testsupport::VarnelRun;

namespace {

// Sound records: an extended linear address, 16 data bytes, the end record.
const std::string kSound = ":020000040800F2\n:10010000214601360121470136007EFE09D2190140\n:00000001FF\n";
// These are the records of kSound without their line ends, so the two must change together. Tests
// compare this list with what a simulated unit received, and its three entries are the 3 expected
// as the line count.
const std::vector<std::string> kSoundLines{":020000040800F2", ":10010000214601360121470136007EFE09D2190140",
                                           ":00000001FF"};
// The same with the data record's last data byte changed from 01 to 02: its checksum no longer fits.
const std::string kBrokenChecksum =
    ":020000040800F2\n:10010000214601360121470136007EFE09D2190240\n:00000001FF\n";

// A key that is absent or holds something other than a string comes back as "", so a wrong type
// shows up as a failed comparison. Numbers and booleans have to be read with value() instead.
std::string Text(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toString().toStdString();
}

// The result is 64 hex digits in lower case, as toHex() writes them. Tests compare it letter for
// letter with the program's output, which holds that output to lower case too.
std::string Sha256(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Every test gets a new fixture and so an empty folder of its own. Tests write their files there
// and start their own units, so none of them depends on what another left behind.
class VarnelPreflight : public ::testing::Test {
protected:
    // The unit is set up before it listens, and the caller owns it: it must stay alive for the
    // whole run. A failure to listen is recorded without stopping the test, because ASSERT cannot
    // be used in a function that returns a value.
    std::unique_ptr<sim::SimUnit> StartUnit(sim::UnitDetails details = {}) {
        auto unit = std::make_unique<sim::SimUnit>(testsupport::FreshLoopbackAddress(), std::move(details));
        unit->upload.finishAtEndRecord = true;
        EXPECT_TRUE(unit->Listen());
        return unit;
    }
    // Address() and Arg() give the same text, the first for comparing with output and the second
    // for building an argument list.
    static std::string Address(const sim::SimUnit& unit) { return unit.Address().toString().toStdString(); }
    static QString Arg(const sim::SimUnit& unit) { return unit.Address().toString(); }

    // An existing file of the same name is replaced, and the default name is shared, so a test
    // that needs two files must name one of them. The file is opened without text translation, and
    // it is closed on return, so all its bytes are on disk before the program reads it.
    QString Write(const std::string& bytes, const QString& name = u"fw.hex"_s) {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return path;
    }

    // Removed with everything in it when the fixture goes. The report test lists its whole
    // content, so a further file written there would have to be added to that list.
    QTemporaryDir folder;
};

// ---- refused before any unit is contacted: exit 2, one line naming what is wrong ----

struct RefusalCase {
    // Also the last part of the test's name, so it must be unique within its suite and made of
    // letters and digits.
    const char* what;
    std::string file;
    // A function rather than a list, because the temporary folder exists only once the test's
    // fixture has been made.
    std::function<QStringList(const QString& folder)> options;
    std::string message;  // a pattern after "varnel: "; FILE stands for the firmware file's path
};

// GoogleTest finds this by the argument's type and shows the case's name. Without it a failure
// would print the struct as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.what;
}

// The base fixture already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in Test a second time.
class VarnelRefusal : public VarnelPreflight, public ::testing::WithParamInterface<RefusalCase> {};

// The unit is listening and its address is on the command line, so zero connections means the
// program stopped by itself and not that it had nowhere to go.
TEST_P(VarnelRefusal, SaysWhyInOneLineAndNoUnitSeesAConnection) {
    const QString file = Write(GetParam().file);
    auto unit = StartUnit();
    // --json is given so that the empty output checked below also rules out a JSON record for the
    // refused run.
    const VarnelRun run = RunVarnelHere(QStringList{u"upload"_s, u"--json"_s} +
                                        GetParam().options(folder.path()) + QStringList{file, Arg(*unit)});
    EXPECT_EQ(run.code, 2);
    // This has to stop the test when it fails, since front() below needs a line to be there.
    ASSERT_EQ(run.ErrLines().size(), 1u) << run.err;
    // The inner replacement escapes the dots of the path and the outer one puts the result where
    // FILE stands: "FILE:2: ..." becomes "/tmp/x/fw\.hex:2: ...", where the dot matches only a
    // dot.
    const std::string pattern =
        std::regex_replace(GetParam().message, std::regex("FILE"),
                           std::regex_replace(file.toStdString(), std::regex("[.]"), "\\."));
    // regex_match needs the whole line to fit, so words added before or after the message fail the
    // test. A case that leaves the tail open has to say so with ".*".
    EXPECT_TRUE(std::regex_match(run.ErrLines().front(), std::regex("varnel: " + pattern)))
        << run.ErrLines().front();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(unit->Connections(), 0);
}

// Objects at namespace scope are initialised in the order they are defined in a file, so this must
// stay below kSound.
const std::string kSoundDigest = Sha256(kSound);

INSTANTIATE_TEST_SUITE_P(
    Files, VarnelRefusal,
    ::testing::Values(
        RefusalCase{"BrokenChecksum", kBrokenChecksum, [](auto) { return QStringList{}; },
                    "FILE:2: checksum is 0x40, the record's other bytes call for 0x3F"},
        RefusalCase{"NoEndRecord", ":020000040800F2\n:10010000214601360121470136007EFE09D2190140\n",
                    [](auto) { return QStringList{}; },
                    "FILE:2: the file ends without an end record \\(01\\)"},
        RefusalCase{"RecordAfterTheEnd", kSound + "\n:00000001FF\n", [](auto) { return QStringList{}; },
                    "FILE:5: only empty lines may follow the end record on line 3"},
        // An editor's byte-order mark or indent must not make the file skip its check: it is a bad record.
        RefusalCase{"ByteOrderMark", "\xEF\xBB\xBF" + kBrokenChecksum, [](auto) { return QStringList{}; },
                    "FILE:1: the line starts with a UTF-8 byte-order mark before ':'"},
        RefusalCase{"BlankBeforeTheFirstColon", " " + kBrokenChecksum, [](auto) { return QStringList{}; },
                    "FILE:1: the line starts with a blank before ':'"},
        RefusalCase{"EmptyFile", "", [](auto) { return QStringList{}; }, "FILE: holds no lines to send"},
        RefusalCase{"EmptyFileUnchecked", "", [](auto) { return QStringList{u"--no-hex-check"_s}; },
                    "FILE: holds no lines to send"},
        // Blank lines would reach the unit as its firmware.
        RefusalCase{"BlankLinesOnly", "\r\n \n\t\r\n", [](auto) { return QStringList{u"--no-hex-check"_s}; },
                    "FILE: holds no lines to send"},
        RefusalCase{"LineWithoutItsColon", ":020000040800F2\n10010000214601360121470136007EFE09D2190140\n",
                    [](auto) { return QStringList{}; }, "FILE:2: the line does not start with ':' .*"},
        // The digest pins the bytes that were tested, not their soundness: the records are checked too.
        RefusalCase{"RightDigestOfABrokenFile", kBrokenChecksum,
                    [](auto) {
                        return QStringList{u"--sha256"_s, QString::fromStdString(Sha256(kBrokenChecksum))};
                    },
                    "FILE:2: checksum is .*"},
        RefusalCase{"WrongDigest", kSound,
                    [](auto) {
                        return QStringList{u"--sha256"_s, QString::fromStdString(Sha256("other"))};
                    },
                    "FILE: SHA-256 is " + kSoundDigest + ", not " + Sha256("other")},
        RefusalCase{
            "WrongDigestOfAFileSentUnchecked", kBrokenChecksum,
            [](auto) {
                return QStringList{u"--no-hex-check"_s, u"--sha256"_s, QString::fromStdString(kSoundDigest)};
            },
            "FILE: SHA-256 is " + Sha256(kBrokenChecksum) + ", not " + kSoundDigest},
        RefusalCase{"DigestTooShort", kSound,
                    [](auto) {
                        return QStringList{u"--sha256"_s, u"abc123"_s};
                    },
                    "--sha256 takes 64 hex digits, not 'abc123'"},
        RefusalCase{"ReportInAMissingFolder", kSound,
                    [](const QString& f) {
                        return QStringList{u"--report"_s, f + u"/gone/report.json"_s};
                    },
                    "cannot write the report .*/gone/report\\.json: .*"}),
    [](const auto& param) { return std::string(param.param.what); });

// ---- files that go out ----

struct SentCase {
    const char* what;
    std::string file;
    // Takes the file's bytes, not its path, so that a case can work out their digest.
    std::function<QStringList(const std::string& file)> options;
    // Without line ends. The number of entries also tells the simulated unit how many lines to
    // expect.
    std::vector<std::string> lines;  // as the unit must receive them
};

// The same purpose as the PrintTo for RefusalCase: failures show the case's name.
void PrintTo(const SentCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelSent : public VarnelPreflight, public ::testing::WithParamInterface<SentCase> {};

// An exit code of 0 would not show that the lines arrived unchanged, so the test compares what the
// unit itself recorded, in order.
TEST_P(VarnelSent, ReachesTheUnitLineForLine) {
    const QString file = Write(GetParam().file);
    auto unit = StartUnit();
    // Must be set before the run. The count is 3 for the HEX cases and 2 for the S-record case,
    // which has no Intel HEX end record.
    unit->upload.lines = GetParam().lines.size();
    const VarnelRun run = RunVarnelHere(QStringList{u"upload"_s} + GetParam().options(GetParam().file) +
                                        QStringList{file, Arg(*unit)});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(unit->UploadedLines(), GetParam().lines);
}

// BrokenHexWithoutTheCheck must arrive with its wrong checksum still in place: nothing is repaired
// on the way. AnotherFormatUnchecked passes no option at all, so a file whose lines start with 'S'
// goes out without --no-hex-check.
INSTANTIATE_TEST_SUITE_P(
    Files, VarnelSent,
    ::testing::Values(
        SentCase{"SoundHexWithItsDigestInCapitals", kSound,
                 [](const std::string& f) {
                     // The program must compare digests without regard to case, as Sha256() gives
                     // lower case and this turns it into capitals.
                     return QStringList{u"--sha256"_s, QString::fromStdString(Sha256(f)).toUpper()};
                 },
                 kSoundLines},
        SentCase{"BrokenHexWithoutTheCheck",
                 kBrokenChecksum,
                 [](auto) { return QStringList{u"--no-hex-check"_s}; },
                 {":020000040800F2", ":10010000214601360121470136007EFE09D2190240", ":00000001FF"}},
        SentCase{"AnotherFormatUnchecked",
                 "S00F000068656C6C6F202020202000003C\nS9030000FC\n",
                 [](auto) { return QStringList{}; },
                 {"S00F000068656C6C6F202020202000003C", "S9030000FC"}}),
    [](const auto& param) { return std::string(param.param.what); });

// A file a program writes as it goes (bash's <(...)) is no device: it is read to its end and sent.
TEST_F(VarnelPreflight, AFileFromAPipeIsSent) {
    const testsupport::WrittenPipe pipe(folder.path().toStdString(), kSound);
    auto unit = StartUnit();
    const VarnelRun run = RunVarnelHere({u"upload"_s, QString::fromStdString(pipe.Path()), Arg(*unit)});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(unit->UploadedLines(), kSoundLines);
}

// ---- dry run ----

TEST_F(VarnelPreflight, DryRunReadsEachUnitSaysWhatWouldHappenAndSendsNoDwn) {
    // Two units that differ only in version show both outcomes in one run: with --skip-version
    // 2.11, the one at 2.11 is skipped and the one at 2.10 would be updated.
    const QString file = Write(kSound);
    auto current = StartUnit({.version = "2.11"});
    auto old = StartUnit({.version = "2.10"});
    const VarnelRun run = RunVarnelHere({u"upload"_s, u"--json"_s, u"--dry-run"_s, u"--skip-version"_s,
                                         u"2.11"_s, file, Arg(*current), Arg(*old)});
    // Neither outcome is a failure, so the run ends 0.
    EXPECT_EQ(run.code, 0) << run.err;
    for (const auto* unit : {current.get(), old.get()}) {
        // A dry run does connect and asks both units the same four queries. The version is the
        // last of them, so a unit to be skipped is read in full as well. The list is compared
        // whole, so a DWN: command would fail it.
        EXPECT_EQ(unit->CommandLines(), (std::vector<std::string>{"UID:?", "SER:", "MAC:", "VER:"}));
        EXPECT_TRUE(unit->UploadedLines().empty());
    }
    // Records are looked up by address, so this test does not depend on the order in which they
    // are printed.
    EXPECT_EQ(Text(run.JsonFor(Address(*current)), "result"), "skipped");
    const QJsonObject would = run.JsonFor(Address(*old));
    EXPECT_EQ(Text(would, "result"), "would-update");
    EXPECT_EQ(would.value(u"ok"_s), true);
    EXPECT_EQ(Text(would, "firmware"), "2.10");
    // Nothing was sent, yet the total is still the file's 3 lines, so a reader can see how much an
    // update would send.
    EXPECT_EQ(would.value(u"lines_sent"_s).toInt(), 0);
    EXPECT_EQ(would.value(u"lines_total"_s).toInt(), 3);
    EXPECT_NE(run.err.find(Address(*old) + ": would be updated, firmware is 2.10\n"), std::string::npos)
        << run.err;
    // The text stops before the duration, which differs from run to run. The skipped unit is
    // counted apart from the one that would be updated.
    EXPECT_NE(run.err.find("varnel: dry run: 1 would be updated, 0 failed, 1 skipped in "), std::string::npos)
        << run.err;
}

TEST_F(VarnelPreflight, DryRunStillChecksTheFileFirst) {
    const QString file = Write(kBrokenChecksum);
    auto unit = StartUnit();
    // A dry run sends its queries to units, so zero connections shows that the file is checked
    // before even those.
    const VarnelRun run = RunVarnelHere({u"upload"_s, u"--dry-run"_s, file, Arg(*unit)});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(unit->Connections(), 0);
}

// ---- the file's checks alone ----

TEST_F(VarnelPreflight, CheckOnlyPrintsTheFileAndContactsNoUnitEvenWhenAddressesAreGiven) {
    const QString file = Write(kSound);
    auto unit = StartUnit();
    // No address is given here: --check-only has to work without a unit to name.
    const VarnelRun alone = RunVarnelHere(
        {u"upload"_s, u"--check-only"_s, u"--sha256"_s, QString::fromStdString(kSoundDigest), file});
    EXPECT_EQ(alone.code, 0) << alone.err;
    // One line with four fields parted by tabs: the path, the number of lines (3), the size in
    // bytes (72) and the digest.
    EXPECT_EQ(alone.out,
              file.toStdString() + "\t3\t" + std::to_string(kSound.size()) + "\t" + kSoundDigest + "\n");
    const VarnelRun json = RunVarnelHere({u"upload"_s, u"--check-only"_s, u"--json"_s, file, Arg(*unit)});
    EXPECT_EQ(json.code, 0) << json.err;
    // The whole output is parsed as one document. Any further text or a second record would make
    // parsing fail and leave an empty object, and the checks below would then fail.
    const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object();
    EXPECT_EQ(record.value(u"lines"_s).toInt(), 3);
    EXPECT_EQ(Text(record, "sha256"), kSoundDigest);
    EXPECT_EQ(unit->Connections(), 0);
}

TEST_F(VarnelPreflight, CheckOnlyRefusesWhatAnUploadRefuses) {
    // Given its own name because the sound file written next takes the default one and would
    // replace it.
    const QString broken = Write(kBrokenChecksum, u"broken.hex"_s);
    const QString sound = Write(kSound);
    // One file fails on its records and the other on its digest, so both checks are shown to work
    // in this mode.
    for (const QStringList& arguments :
         {QStringList{broken}, QStringList{u"--sha256"_s, QString::fromStdString(Sha256("other")), sound}}) {
        const VarnelRun run = RunVarnelHere(QStringList{u"upload"_s, u"--check-only"_s} + arguments);
        EXPECT_EQ(run.code, 2) << arguments.join(u' ').toStdString();
        EXPECT_EQ(run.out, "");
        ASSERT_EQ(run.ErrLines().size(), 1u) << run.err;
    }
    // Compared letter for letter with the message an upload gives for the same file. The loop has
    // already shown that this command prints one line, so front() has something to return.
    EXPECT_EQ(
        RunVarnelHere({u"upload"_s, u"--check-only"_s, broken}).ErrLines().front(),
        "varnel: " + broken.toStdString() + ":2: checksum is 0x40, the record's other bytes call for 0x3F");
}

// ---- report ----

TEST_F(VarnelPreflight, ReportHoldsTheRunAndEachUnitInTheOrderGivenAndAppearsOnlyWhole) {
    const QString file = Write(kSound);
    auto failing = StartUnit({.name = "Failing", .version = "2.10"});
    // The unit takes all the lines and fails only at its last answer, which is what the error text
    // checked below describes.
    failing->upload.finalReply = "ERR:\r\n";
    auto current = StartUnit({.name = "Current", .version = "2.11"});
    auto old = StartUnit({.name = "Old", .serial = "SN-9", .version = "2.10"});
    const QString reportPath = folder.filePath(u"report.json"_s);
    Write("earlier report", u"report.json"_s);
    // While units are being contacted, the earlier report is still there as it was.
    std::vector<std::string> seenMidRun;
    // Only the first unit on the command line is watched. Each connection adds one entry, so the
    // single entry expected later also shows that this unit was contacted once. "(none)" tells a
    // report that is gone from one that is empty.
    QObject::connect(old.get(), &sim::SimUnit::ConnectionAccepted, [&] {
        QFile earlier(reportPath);
        seenMidRun.push_back(earlier.open(QIODevice::ReadOnly) ? earlier.readAll().toStdString() : "(none)");
    });

    // The times in the report carry milliseconds and no finer part, so a millisecond of slack on
    // either side keeps rounding from failing the comparisons.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    // The units are named in another order than they were started in, so a report that followed
    // the order of creation would be noticed.
    const VarnelRun run = RunVarnelHere({u"upload"_s, u"--skip-version"_s, u"2.11"_s, u"--report"_s,
                                         reportPath, file, Arg(*old), Arg(*failing), Arg(*current)});
    const QDateTime after = QDateTime::currentDateTimeUtc().addMSecs(1);
    // One failed unit is enough for exit code 1, although another was updated and the third was
    // skipped.
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(seenMidRun, std::vector<std::string>{"earlier report"});
    // Hidden files are listed too, so a temporary file whose name starts with a dot would also
    // show. QDir sorts by name, which fixes the order of the expected list.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{u"fw.hex"_s, u"report.json"_s}))
        << "no temporary file is left behind";

    QFile stored(reportPath);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(stored.readAll(), &error);
    ASSERT_TRUE(document.isObject()) << error.errorString().toStdString();
    const QJsonObject report = document.object();
    const QDateTime started = QDateTime::fromString(report.value(u"started"_s).toString(), Qt::ISODateWithMs);
    const QDateTime finished =
        QDateTime::fromString(report.value(u"finished"_s).toString(), Qt::ISODateWithMs);
    EXPECT_TRUE(started.isValid() && finished.isValid())
        << Text(report, "started") << " " << Text(report, "finished");
    EXPECT_LE(before, started);
    EXPECT_LE(started, finished);
    EXPECT_LE(finished, after);
    // QDateTime compares moments, so a local time with its offset would pass the comparisons
    // above. Only the text shows that UTC was written.
    EXPECT_TRUE(Text(report, "started").ends_with("Z")) << "UTC";
    EXPECT_EQ(Text(report, "file"), file.toStdString());
    EXPECT_EQ(report.value(u"size"_s).toInteger(), static_cast<qint64>(kSound.size()));
    EXPECT_EQ(Text(report, "sha256"), kSoundDigest);
    EXPECT_EQ(Text(report, "skip_version"), "2.11");
    EXPECT_EQ(report.value(u"dry_run"_s), false);
    // The code stored in the report must be the one the process ended with, and the three counts
    // after it add up to the three units.
    EXPECT_EQ(report.value(u"exit_code"_s).toInt(), 1);
    EXPECT_EQ(report.value(u"succeeded"_s).toInt(), 1);
    EXPECT_EQ(report.value(u"failed"_s).toInt(), 1);
    EXPECT_EQ(report.value(u"skipped"_s).toInt(), 1);

    const QJsonArray units = report.value(u"units"_s).toArray();
    // Stops the test on a wrong count, since the entries are then taken by index.
    ASSERT_EQ(units.size(), 3);
    const QJsonObject first = units[0].toObject();
    const QJsonObject second = units[1].toObject();
    const QJsonObject third = units[2].toObject();
    EXPECT_EQ(Text(first, "address"), Address(*old));
    EXPECT_EQ(Text(first, "result"), "ok");
    EXPECT_EQ(Text(first, "name"), "Old");
    EXPECT_EQ(Text(first, "serial"), "SN-9");
    EXPECT_EQ(Text(first, "firmware"), "2.10") << "the details before the update";
    EXPECT_EQ(first.value(u"lines_sent"_s).toInt(), 3);
    EXPECT_GT(first.value(u"seconds"_s).toDouble(), 0.4) << "four paced queries and DWN: take that at least";
    // The key must be absent for a unit that succeeded, not present with an empty text.
    EXPECT_FALSE(first.contains(u"error"_s));
    EXPECT_EQ(Text(second, "address"), Address(*failing));
    EXPECT_EQ(Text(second, "result"), "failed");
    EXPECT_EQ(Text(second, "error"), Address(*failing) + ": unit answered ERR after the last line");
    EXPECT_EQ(Text(third, "address"), Address(*current));
    EXPECT_EQ(Text(third, "result"), "skipped");
    // Holds the "ok" and the 3 lines in the report against what the unit really received.
    EXPECT_EQ(old->UploadedLines(), kSoundLines);
}

// The units' results stand when the report cannot be written at the end, but a caller that keeps an
// audit trail must learn that it is missing: a run that would have ended 0 ends 1. The folder of a file
// that is open goes away on Linux; Windows refuses to remove it.
class LinuxVarnelPreflight : public VarnelPreflight {};

TEST_F(LinuxVarnelPreflight, AReportThatCannotBeWrittenAtTheEndMakesASuccessfulRunFail) {
    const QString file = Write(kSound);
    auto unit = StartUnit();
    const QString reports = folder.filePath(u"reports"_s);
    ASSERT_TRUE(QDir(folder.path()).mkdir(u"reports"_s));
    const QString reportPath = reports + u"/report.json"_s;
    // Its folder goes while the unit is contacted: the report opened at the start has nowhere to land,
    // whoever runs the program.
    bool removed = false;
    QObject::connect(unit.get(), &sim::SimUnit::ConnectionAccepted,
                     [&] { removed = QDir(reports).removeRecursively(); });

    const VarnelRun run = RunVarnelHere({u"upload"_s, u"--report"_s, reportPath, file, Arg(*unit)});
    ASSERT_TRUE(removed);
    EXPECT_EQ(run.code, 74) << run.err;
    ASSERT_EQ(run.OutLines().size(), 1u) << run.out;
    EXPECT_TRUE(run.OutLines().front().starts_with(Address(*unit) + "\tok\t")) << run.out;
    EXPECT_EQ(unit->UploadedLines(), kSoundLines);
    const std::vector<std::string> errLines = run.ErrLines();
    ASSERT_GE(errLines.size(), 2u) << run.err;
    EXPECT_TRUE(
        std::regex_match(errLines.end()[-2], std::regex("varnel: 1 succeeded, 0 failed, 0 skipped in .*")))
        << run.err;
    EXPECT_TRUE(std::regex_match(errLines.back(),
                                 std::regex("varnel: cannot write the report .*/reports/report\\.json: .+")))
        << run.err;
    EXPECT_FALSE(QFileInfo::exists(reportPath));
}

TEST_F(VarnelPreflight, DryRunReportSaysSo) {
    const QString file = Write(kSound);
    auto unit = StartUnit();
    const QString reportPath = folder.filePath(u"dry.json"_s);
    const VarnelRun run =
        RunVarnelHere({u"upload"_s, u"--dry-run"_s, u"--report"_s, reportPath, file, Arg(*unit)});
    EXPECT_EQ(run.code, 0) << run.err;
    QFile stored(reportPath);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    const QJsonObject report = QJsonDocument::fromJson(stored.readAll()).object();
    EXPECT_EQ(report.value(u"dry_run"_s), true);
    // A unit that would be updated has a count of its own and must not appear under succeeded, so
    // a dry run cannot be taken for an update.
    EXPECT_EQ(report.value(u"would_update"_s).toInt(), 1);
    EXPECT_EQ(report.value(u"succeeded"_s).toInt(), 0);
    EXPECT_EQ(Text(report.value(u"units"_s).toArray().first().toObject(), "result"), "would-update");
}

// A plain TEST, as help needs neither a folder nor a unit.
TEST(VarnelPreflightHelp, NamesThePreflightOptions) {
    const VarnelRun help = RunVarnelHere({u"upload"_s, u"--help"_s});
    EXPECT_EQ(help.code, 0);
    // Options that take a value are searched for together with its placeholder, so help that names
    // the option but not its value fails.
    for (const char* option :
         {"--no-hex-check", "--sha256 <digest>", "--dry-run", "--check-only", "--report <file>"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

}  // namespace
