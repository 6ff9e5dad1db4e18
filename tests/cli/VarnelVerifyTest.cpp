// `varnel upload --expect-version`: simulated units that restart after their upload (or do not, or into
// the old firmware) on loopback addresses of their own; the units left alone; `info --expect-version`;
// and a Ctrl+C while units wait for their restart.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sim/SimUnit.h"
#include "tests/cli/VarnelRun.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/SystemFiles.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;
using testsupport::RunVarnelHere;
using testsupport::VarnelRun;
using testsupport::WaitUntil;
using Restart = sim::UploadScript::Restart;

namespace {

// Null, missing and empty all read as empty text here; checks that must tell null apart use isNull
// instead.
std::string Text(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toString().toStdString();
}

class VarnelVerify : public ::testing::Test {
protected:
    // The test owns the unit and must keep it alive for the whole run. Three lines match what
    // WriteFirmware writes, and 2.11 is the version the upload tests expect afterwards.
    std::unique_ptr<sim::SimUnit> StartUnit(sim::UnitDetails details = {}) {
        auto unit = std::make_unique<sim::SimUnit>(testsupport::FreshLoopbackAddress(), std::move(details));
        unit->upload.lines = 3;
        unit->upload.versionAfterUpload = "2.11";
        EXPECT_TRUE(unit->Listen());
        return unit;
    }
    static std::string Address(const sim::SimUnit& unit) { return unit.Address().toString().toStdString(); }
    static QString Arg(const sim::SimUnit& unit) { return unit.Address().toString(); }

    // Needed before any upload, as the firmware path names no file until then. A failed assertion
    // leaves only this function, not the calling test.
    void WriteFirmware() {
        QFile file(firmware);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("one\ntwo\nthree\n");
    }

    QTemporaryDir folder;
    // Initialised from folder, so it must stay declared after it.
    QString firmware = folder.filePath(u"firmware.bin"_s);
};

// One way for a unit to behave after taking the file, with what the program must say about it.
struct RestartCase {
    const char* name;
    Restart restart;
    const char* result;
    // Empty when no error is expected; the test then skips the error and stage checks.
    const char* error;  // a pattern after "<address>: "
    std::optional<std::string> versionAfter;
    // Seconds, as text for the command line. The default of 6 leaves ample room for the 1.5 s
    // restart.
    const char* verifyTimeout = "6";
};

class VarnelVerifyRestart : public VarnelVerify, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(VarnelVerifyRestart, SaysWhatTheUnitRunsAfterItsUpload) {
    const RestartCase& c = GetParam();
    WriteFirmware();
    auto unit = StartUnit();
    unit->upload.restart = c.restart;
    // Gone at the first look, a second after the ACK; back at the second, half a second later.
    unit->upload.restartTime = 1500ms;
    const QString report = folder.filePath(u"report.json"_s);
    const VarnelRun run =
        RunVarnelHere({u"upload"_s, u"--json"_s, u"--expect-version"_s, u"2.11"_s, u"--verify-timeout"_s,
                       QString::fromLatin1(c.verifyTimeout), u"--report"_s, report, firmware, Arg(*unit)});
    const QJsonObject result = run.JsonFor(Address(*unit));
    EXPECT_EQ(Text(result, "result"), c.result) << run.err;
    EXPECT_EQ(run.code, std::string(c.result) == "ok" ? 0 : 1) << run.err;
    if (*c.error) {
        EXPECT_TRUE(std::regex_match(Text(result, "error"), std::regex(Address(*unit) + ": " + c.error)))
            << Text(result, "error");
        EXPECT_EQ(Text(result, "stage"), "verify");
    }
    EXPECT_EQ(result.value(u"version_after"_s).toVariant(),
              c.versionAfter ? QVariant(QString::fromStdString(*c.versionAfter)) : QVariant());
    EXPECT_TRUE(result.value(u"address_after"_s).isNull());
    EXPECT_GE(result.value(u"verify_seconds"_s).toDouble(), 0.9) << "the first look comes after a second";
    EXPECT_EQ(unit->UploadedLines().size(), 3u);

    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject document = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(document.value(u"units"_s).toArray().at(0).toObject(), result) << "the report says the same";
    EXPECT_EQ(document.value(u"expect_version"_s).toString(), u"2.11"_s);
    EXPECT_EQ(document.value(u"verified"_s).toInt(), std::string(c.result) == "ok" ? 1 : 0);
    const bool verified = std::string(c.result) == "ok";
    EXPECT_NE(run.err.find(verified ? "varnel: 1 succeeded, 1 verified, 0 failed"
                                    : "varnel: 0 succeeded, 0 verified, 1 failed"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(Address(*unit) + ": took the file, waiting for its restart (1 unit waits)"),
              std::string::npos)
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Sim, VarnelVerifyRestart,
    ::testing::Values(RestartCase{"Verified", Restart::Away, "ok", "", "2.11"},
                      RestartCase{"RestartedIntoTheOldVersion", Restart::IntoOld, "failed",
                                  "unit took the file and restarted, but runs 2\\.10, not 2\\.11", "2.10"},
                      RestartCase{
                          "NeverRestarted", Restart::Never, "failed",
                          "unit took the file but did not restart within 2\\.5 s \\(still runs 2\\.10\\)",
                          "2.10", "2.5"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(VarnelVerify, NeverBackFailsAtTheTimeOutInTextOutput) {
    WriteFirmware();
    auto unit = StartUnit();
    unit->upload.restart = Restart::Away;
    unit->upload.restartTime = 60s;
    const VarnelRun run = RunVarnelHere({u"upload"_s, u"--expect-version"_s, u"2.11"_s, u"--verify-timeout"_s,
                                         u"1.5"_s, firmware, Arg(*unit)});
    EXPECT_EQ(run.code, 1);
    ASSERT_EQ(run.OutLines().size(), 1u) << run.err;
    const auto fields = QString::fromStdString(run.OutLines()[0]).split(u'\t');
    ASSERT_EQ(fields.size(), 14) << "the verification's three fields follow the error";
    EXPECT_EQ(fields[1], u"failed"_s);
    EXPECT_EQ(fields[10].toStdString(),
              Address(*unit) + ": unit took the file but did not come back within 1.5 s");
    EXPECT_EQ(fields[11], QString()) << "no version read after the ACK";
    EXPECT_GE(fields[13].toDouble(), 1.5);
    EXPECT_NE(run.err.find("firmware state unknown"), std::string::npos) << run.err;
}

TEST_F(VarnelVerify, LeavesAloneOtherProductsUnitsOnTheVersionAndNewerOnes) {
    WriteFirmware();
    struct Unit {
        sim::UnitDetails details;
        const char* withoutDowngrade;  // the result, and why it was skipped
        const char* withDowngrade;
    };
    std::vector<Unit> table{
        {{.product = "VX-100", .version = "1.4"},
         "skipped: product VX-100, not VX-200",
         "skipped: product VX-100, not VX-200"},
        {{.version = "2.12"}, "skipped: runs 2.12, newer than 2.11", "would-update: "},
        {{.version = "2.11"}, "skipped: firmware is 2.11", "skipped: firmware is 2.11"},
        {{.version = "2.9"}, "would-update: ", "would-update: "},
        {{.version = "2.12-beta"}, "would-update: ", "would-update: "},
    };
    for (const bool downgrade : {false, true}) {
        SCOPED_TRACE(downgrade ? "--allow-downgrade" : "");
        std::vector<std::unique_ptr<sim::SimUnit>> units;
        QStringList arguments{u"upload"_s, u"--json"_s,           u"--dry-run"_s, u"--product"_s,
                              u"VX-200"_s, u"--expect-version"_s, u"2.11"_s};
        if (downgrade) arguments << u"--allow-downgrade"_s;
        arguments << firmware;
        for (const Unit& row : table) {
            units.push_back(StartUnit(row.details));
            arguments << Arg(*units.back());
        }
        const VarnelRun run = RunVarnelHere(arguments);
        EXPECT_EQ(run.code, 0) << run.err;
        for (std::size_t i = 0; i < table.size(); ++i) {
            const QJsonObject result = run.JsonFor(Address(*units[i]));
            EXPECT_EQ(Text(result, "result") + ": " + Text(result, "reason"),
                      downgrade ? table[i].withDowngrade : table[i].withoutDowngrade)
                << table[i].details.version;
        }
    }
}

TEST_F(VarnelVerify, InfoExpectVersionExitsOneNamingEachOtherUnit) {
    auto current = StartUnit({.version = "2.11"});
    auto old = StartUnit({.version = "2.10"});
    const VarnelRun all = RunVarnelHere({u"info"_s, u"--expect-version"_s, u"2.11"_s, Arg(*current)});
    EXPECT_EQ(all.code, 0) << all.err;
    const QString gone = testsupport::FreshLoopbackAddress().toString();
    const VarnelRun some = RunVarnelHere({u"info"_s, u"--timeout"_s, u"0.5"_s, u"--expect-version"_s,
                                          u"2.11"_s, Arg(*current), Arg(*old), gone});
    EXPECT_EQ(some.code, 1);
    EXPECT_NE(some.err.find("varnel: " + Address(*old) + " runs 2.10, not 2.11\n"), std::string::npos)
        << some.err;
    EXPECT_NE(some.err.find(gone.toStdString() + ": cannot connect"), std::string::npos) << some.err;
    EXPECT_EQ(some.err.find(Address(*current) + " runs"), std::string::npos) << some.err;
}

// The program itself: a signal while units wait for their restart ends the run at once.
class VarnelVerifySignal : public VarnelVerify, public ::testing::WithParamInterface<int> {};

TEST_P(VarnelVerifySignal, EndsTheWaitAtOnceWithEachUnitsState) {
    WriteFirmware();
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    const QString report = folder.filePath(u"report.json"_s);
    QStringList arguments{u"upload"_s, u"--json"_s, u"--expect-version"_s, u"2.11"_s, u"--report"_s,
                          report,      firmware};
    for (int i = 0; i < 2; ++i) {
        units.push_back(StartUnit());
        units.back()->upload.restart = Restart::Away;
        units.back()->upload.restartTime = 60s;
        arguments << Arg(*units.back());
    }
    QProcess varnel;
    varnel.start(QStringLiteral(VARNEL_PATH), arguments);
    ASSERT_TRUE(WaitUntil([&] { return units[0]->Restarting() && units[1]->Restarting(); }, 10s));
    ASSERT_TRUE(testsupport::SendSignal(varnel, GetParam()));
    ASSERT_TRUE(WaitUntil([&] { return varnel.state() == QProcess::NotRunning; }, 2s)) << "still running";
    EXPECT_EQ(varnel.exitCode(), 128 + GetParam());
    const std::vector<std::string> out =
        testsupport::SplitLines(varnel.readAllStandardOutput().toStdString());
    ASSERT_EQ(out.size(), 2u);
    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray reported = QJsonDocument::fromJson(file.readAll()).object().value(u"units"_s).toArray();
    ASSERT_EQ(reported.size(), 2);
    for (const auto& unit : reported) {
        const QJsonObject object = unit.toObject();
        EXPECT_EQ(Text(object, "result"), "failed");
        EXPECT_EQ(Text(object, "stage"), "verify");
        EXPECT_EQ(Text(object, "error"),
                  Text(object, "address") + ": interrupted while waiting for the unit's restart");
        EXPECT_EQ(object.value(u"lines_sent"_s).toInt(), 3) << "the file was taken whole";
        EXPECT_TRUE(object.value(u"version_after"_s).isNull());
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, VarnelVerifySignal, ::testing::Values(SIGINT),
                         [](const auto&) { return "Interrupt"; });
// Windows has no SIGTERM to send; closing the console, which stands for it there, no test can do.
INSTANTIATE_TEST_SUITE_P(LinuxSignals, VarnelVerifySignal, ::testing::Values(SIGTERM),
                         [](const auto&) { return "Terminate"; });

// A log (standard error no terminal, as under Ansible) hears from a run while its units wait for their
// restart: a line at least every interval, with the time so far, the limit, the units waiting and the
// counts; it is never silent for long.
TEST_F(VarnelVerify, ALogHearsFromARunWhileItsUnitsWaitForTheirRestart) {
    WriteFirmware();
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    QStringList arguments{u"upload"_s, u"--expect-version"_s, u"2.11"_s, u"--verify-timeout"_s, u"20"_s,
                          firmware};
    for (int i = 0; i < 2; ++i) {
        units.push_back(StartUnit());
        units.back()->upload.restart = Restart::Away;
        units.back()->upload.restartTime = 2500ms;
        arguments << Arg(*units.back());
    }
    const VarnelRun run = testsupport::RunVarnelAdjusted(
        arguments, [](Environment& environment) { environment.statusInterval = 400ms; });
    EXPECT_EQ(run.code, 0) << run.err;
    const std::regex status(R"(varnel: ([0-9.]+) s in: (.*))");
    std::vector<double> times;
    bool namedBoth = false;
    for (const std::string& line : run.ErrLines()) {
        std::smatch match;
        if (!std::regex_match(line, match, status)) continue;
        times.push_back(std::stod(match[1].str()));
        const std::string said = match[2].str();
        if (said.starts_with("2 waiting for their restart (at most 20 s each): ")) {
            namedBoth = said.find(Address(*units[0])) != std::string::npos &&
                        said.find(Address(*units[1])) != std::string::npos &&
                        said.find("; 0 finished (0 failed)") != std::string::npos;
        }
    }
    ASSERT_GE(times.size(), 3u) << run.err;
    EXPECT_TRUE(namedBoth) << run.err;
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i] - times[i - 1], 1.0) << run.err;
}

}  // namespace
