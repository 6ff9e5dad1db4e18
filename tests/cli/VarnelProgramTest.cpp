// The built `varnel` program as a script runs it: a real process, its exit code, Ctrl+C, and the
// simulated-unit program on the other side.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "sim/SimUnit.h"
#include "tests/cli/VarnelRun.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/ProgramStart.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;
using testsupport::WaitUntil;

namespace {

class VarnelProcess : public ::testing::Test {
protected:
    // Writes `count` Intel HEX data lines and an end record; returns the bytes a unit must store.
    std::string WriteFirmware(int count) {
        std::string bytes;
        std::string stored;
        for (int i = 0; i < count; ++i) {
            const int address = (i * 16) & 0xFFFF;
            // The checksum makes the record's bytes add up to zero; its data bytes 00 to 0F add up to 0x78.
            const int checksum = -(0x10 + (address >> 8) + (address & 0xFF) + 0x78) & 0xFF;
            char line[64];
            std::snprintf(line, sizeof line, ":10%04X00000102030405060708090A0B0C0D0E0F%02X", address,
                          checksum);
            bytes += std::string(line) + "\n";
            stored += std::string(line) + "\r\n";
        }
        bytes += ":00000001FF\n";
        stored += ":00000001FF\r\n";
        QFile file(firmware);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return stored;
    }

    // Runs varnel to its end while the event loop serves the test's own units.
    void Run(QProcess& varnel, const QStringList& arguments) {
        varnel.start(QStringLiteral(VARNEL_PATH), arguments);
        ASSERT_TRUE(varnel.waitForStarted());
        ASSERT_TRUE(WaitUntil([&] { return varnel.state() == QProcess::NotRunning; }, 60s));
    }

    QTemporaryDir folder;
    QString firmware = folder.filePath(u"firmware.hex"_s);
};

TEST_F(VarnelProcess, CtrlCMidUploadClosesEveryConnectionReportsTheUnitsAndExits130) {
    // Far more than the connection and the kernel hold for a unit, so its stream is under way at the signal.
    WriteFirmware(30000);
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    QStringList arguments{u"upload"_s, u"--json"_s, firmware};
    for (int i = 0; i < 2; ++i) {
        units.push_back(std::make_unique<sim::SimUnit>(testsupport::FreshLoopbackAddress()));
        ASSERT_TRUE(units.back()->Listen());
        units.back()->upload.readRate = 50000;  // half a minute for the whole file
        arguments << units.back()->Address().toString();
    }
    QProcess varnel;
    varnel.start(QStringLiteral(VARNEL_PATH), arguments);
    ASSERT_TRUE(WaitUntil(
        [&] { return !units[0]->UploadedLines().empty() && !units[1]->UploadedLines().empty(); }, 10s))
        << "the streams did not begin";
    ::kill(static_cast<pid_t>(varnel.processId()), SIGINT);
    ASSERT_TRUE(WaitUntil([&] { return varnel.state() == QProcess::NotRunning; }, 5s)) << "still running";
    EXPECT_EQ(varnel.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(varnel.exitCode(), 130);

    const std::vector<std::string> out =
        testsupport::SplitLines(varnel.readAllStandardOutput().toStdString());
    const std::string err = varnel.readAllStandardError().toStdString();
    ASSERT_EQ(out.size(), 2u) << err;
    for (const std::string& line : out) {
        EXPECT_NE(line.find("\"ok\":false"), std::string::npos) << line;
        EXPECT_TRUE(std::regex_search(
            line, std::regex("\"error\":\"[0-9.]+: interrupted after line [0-9,]+ of 30,001\"")))
            << line;
    }
    const std::vector<std::string> errLines = testsupport::SplitLines(err);
    ASSERT_GE(errLines.size(), 3u);
    EXPECT_TRUE(std::regex_match(
        errLines.end()[-3],
        std::regex("varnel: 0 succeeded, 2 failed, 0 skipped in [0-9.]+ s \\(interrupted\\)")))
        << err;
    for (const std::string& line : {errLines.end()[-2], errLines.end()[-1]})
        EXPECT_TRUE(std::regex_match(line, std::regex("[0-9.]+: interrupted after line [0-9,]+ of 30,001")))
            << err;
    for (const std::string& line : out)
        EXPECT_NE(line.find("\"stage\":\"stream\""), std::string::npos) << line;
    EXPECT_TRUE(WaitUntil([&] {
        return units[0]->OpenConnections() == 0 && units[1]->OpenConnections() == 0;
    })) << "a connection was left open";
}

// `varnel info A B C | head -1`: the reader is gone before the results come. The units' work goes on to
// its end, the summary still reaches standard error and the exit code tells how the units fared.
class VarnelClosedOutput : public VarnelProcess, public ::testing::WithParamInterface<const char*> {};

TEST_P(VarnelClosedOutput, FinishesEveryUnitAndSaysSo) {
    WriteFirmware(2000);
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    const bool upload = std::string(GetParam()) == "upload";
    QStringList arguments = upload ? QStringList{u"upload"_s, firmware} : QStringList{u"info"_s};
    for (int i = 0; i < 3; ++i) {
        units.push_back(std::make_unique<sim::SimUnit>(testsupport::FreshLoopbackAddress()));
        units.back()->upload.finishAtEndRecord = true;
        ASSERT_TRUE(units.back()->Listen());
        arguments << units.back()->Address().toString();
    }
    QProcess varnel;
    // Standard output: a pipe whose reader has already gone.
    varnel.setChildProcessModifier([] {
        int ends[2];
        if (::pipe(ends) != 0) return;
        ::close(ends[0]);
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
    });
    Run(varnel, arguments);
    const std::string err = varnel.readAllStandardError().toStdString();
    EXPECT_EQ(varnel.exitStatus(), QProcess::NormalExit) << err;
    EXPECT_EQ(varnel.exitCode(), 0) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("varnel: 3 succeeded, 0 failed.* in [0-9.]+ s\n$"))) << err;
    if (upload) {
        for (const auto& unit : units) {
            ASSERT_EQ(unit->UploadedLines().size(), 2001u);
            EXPECT_EQ(unit->UploadedLines().back(), ":00000001FF");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, VarnelClosedOutput, ::testing::Values("info", "upload"));

// More units at once than the process may open files: a connection past the limit would fail a sound
// unit ("Out of resources"). The limit is raised to the hard one, and units beyond it wait their turn.
struct LimitCase {
    const char* what;
    QStringList command;  // the addresses follow
    bool raisable;        // the hard limit is far above the soft one
};

void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelOpenFiles : public VarnelProcess, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(VarnelOpenFiles, StaysWithinTheLimitAndFailsNoUnit) {
    constexpr rlim_t kSoft = 64;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (GetParam().raisable && own.rlim_max < 256) GTEST_SKIP() << "the hard limit is too low to raise to";
    const rlim_t hard = GetParam().raisable ? own.rlim_max : kSoft;
    WriteFirmware(3);
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    QStringList arguments = GetParam().command;
    for (QString& argument : arguments)
        if (argument == u"FILE"_s) argument = firmware;
    for (int i = 0; i < 60; ++i) {
        units.push_back(std::make_unique<sim::SimUnit>(testsupport::FreshLoopbackAddress()));
        // Each unit holds its connection a while, so that every place is taken at once.
        units.back()->upload.finishWhenQuiet = std::chrono::milliseconds(300);
        ASSERT_TRUE(units.back()->Listen());
        arguments << units.back()->Address().toString();
    }
    QProcess varnel;
    varnel.setChildProcessModifier([hard] {
        const rlimit limit{kSoft, hard};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    // Units that refuse the connection end at once, and their places are taken again at once.
    for (int i = 0; i < 30; ++i) arguments << testsupport::FreshLoopbackAddress().toString();
    Run(varnel, arguments);
    const std::string err = varnel.readAllStandardError().toStdString();
    EXPECT_EQ(varnel.exitCode(), 1) << err;
    const std::string out = varnel.readAllStandardOutput().toStdString();
    const auto count = [](const std::string& text, const std::string& pattern) {
        const std::regex found(pattern);
        return std::distance(std::sregex_iterator(text.begin(), text.end(), found), std::sregex_iterator());
    };
    // Info lists the units that answered, upload says ok of each.
    EXPECT_EQ(count(out, "\t(ok\t|VX-200)"), 60) << out;
    // Each refused unit said when it happened, and once more after the summary.
    const std::size_t summary = err.find("varnel: 60 succeeded, 30 failed");
    ASSERT_NE(summary, std::string::npos) << err;
    EXPECT_EQ(count(err.substr(0, summary), ": cannot connect: Connection refused\n"), 30) << err;
    EXPECT_EQ(count(err.substr(summary), ": cannot connect: Connection refused\n"), 30) << err;
    EXPECT_EQ(count(err,
                    "varnel: the limit of 64 open files holds [0-9]+ units at once; the others wait "
                    "their turn\n"),
              GetParam().raisable ? 0 : 1)
        << err;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, VarnelOpenFiles,
    ::testing::Values(LimitCase{"InfoAtTheHardLimit", {u"info"_s}, false},
                      LimitCase{"UploadAtTheHardLimit",
                                {u"upload"_s, u"--retries"_s, u"0"_s, u"--parallel"_s, u"100"_s, u"FILE"_s},
                                false},
                      LimitCase{"UploadRaisesTheLimit",
                                {u"upload"_s, u"--retries"_s, u"0"_s, u"--parallel"_s, u"100"_s, u"FILE"_s},
                                true}),
    [](const auto& param) { return std::string(param.param.what); });

// The short Ctrl+C: the signal meets a wait on the unit rather than a stream, so it also runs where
// everything is slow (under the sanitizers).
TEST_F(VarnelProcess, CtrlCWhileAUnitIsSilentEndsTheWaitAtOnceAndExits130) {
    sim::SimUnit unit(testsupport::FreshLoopbackAddress());
    ASSERT_TRUE(unit.Listen());
    unit.faults.silent.insert("UID:?");
    QProcess varnel;
    varnel.start(QStringLiteral(VARNEL_PATH),
                 {u"info"_s, u"--timeout"_s, u"120"_s, unit.Address().toString()});
    ASSERT_TRUE(WaitUntil([&] { return !unit.Commands().empty(); }, 60s)) << "varnel never asked";
    ::kill(static_cast<pid_t>(varnel.processId()), SIGINT);
    ASSERT_TRUE(WaitUntil([&] { return varnel.state() == QProcess::NotRunning; }, 10s)) << "still running";
    EXPECT_EQ(varnel.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(varnel.exitCode(), 130);
    const std::string err = varnel.readAllStandardError().toStdString();
    EXPECT_NE(err.find("interrupted before the answer to UID:?"), std::string::npos) << err;
    EXPECT_TRUE(WaitUntil([&] { return unit.OpenConnections() == 0; })) << "the connection was left open";
}

// A signal while no stream runs: a unit waits out the pause before its next attempt, or units wait their
// turn behind --parallel 1. The run ends at once with 128 + the signal's number, no unit is contacted
// after the signal, and each unit's result says where the run left it.
enum class Waiting { RetryPause, Queued };

struct WaitingCase {
    const char* what;
    Waiting waiting;
    int signal;
};

void PrintTo(const WaitingCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelSignalWhileWaiting : public VarnelProcess, public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(VarnelSignalWhileWaiting, EndsTheRunAtOnceAndContactsNoUnitAfterIt) {
    WriteFirmware(10);
    const bool pausing = GetParam().waiting == Waiting::RetryPause;
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    for (int i = 0; i < (pausing ? 1 : 3); ++i) {
        units.push_back(std::make_unique<sim::SimUnit>(testsupport::FreshLoopbackAddress()));
        ASSERT_TRUE(units.back()->Listen());
    }
    const std::string first = units.front()->Address().toString().toStdString();
    QStringList arguments{u"upload"_s, u"--json"_s};
    if (pausing) {
        // Every attempt ends before DWN:, so it is tried again after 0.5, 1 and 2 s; the signal comes at
        // the start of the fourth pause, 4 s long.
        units.front()->faults.closeAfter = "UID:?";
        arguments << u"--retries"_s << u"4"_s;
    } else {
        units.front()->faults.silent.insert("UID:?");  // holds the one place
        arguments << u"--parallel"_s << u"1"_s << u"--timeout"_s << u"60"_s;
    }
    arguments << firmware;
    for (const auto& unit : units) arguments << unit->Address().toString();

    QProcess varnel;
    varnel.start(QStringLiteral(VARNEL_PATH), arguments);
    std::string err;
    const auto waiting = [&] {
        err += varnel.readAllStandardError().toStdString();
        return pausing ? err.find("; attempt 5 in 4 s\n") != std::string::npos
                       : !units.front()->Commands().empty();
    };
    ASSERT_TRUE(WaitUntil(waiting, 30s)) << err;
    const int connections = units.front()->Connections();
    ::kill(static_cast<pid_t>(varnel.processId()), GetParam().signal);
    // Far sooner than the pause would have ended.
    ASSERT_TRUE(WaitUntil([&] { return varnel.state() == QProcess::NotRunning; }, 2s)) << "still running";
    EXPECT_EQ(varnel.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(varnel.exitCode(), 128 + GetParam().signal);
    testsupport::RunFor(200ms);  // a connection the program made on its way out is taken by now

    const testsupport::VarnelRun run{varnel.exitCode(), varnel.readAllStandardOutput().toStdString(),
                                     err + varnel.readAllStandardError().toStdString()};
    ASSERT_EQ(run.JsonLines().size(), units.size()) << run.err;
    for (const QJsonObject& result : run.JsonLines()) EXPECT_EQ(result.value(u"ok"_s), false);
    const QJsonObject held = run.JsonFor(first);
    // The unit under way, or in its pause, failed where it stood: before the firmware was touched.
    EXPECT_EQ(held.value(u"result"_s), u"failed"_s);
    EXPECT_EQ(held.value(u"stage"_s), u"details"_s);
    EXPECT_EQ(held.value(u"firmware_touched"_s), false);
    EXPECT_EQ(units.front()->Connections(), connections) << "contacted after the signal";
    if (pausing) {
        // The pauses so far, in order: doubled each time.
        std::size_t at = 0;
        for (const char* attempt :
             {"attempt 2 in 0.5 s", "attempt 3 in 1 s", "attempt 4 in 2 s", "attempt 5 in 4 s"}) {
            at = run.err.find(first + ": connection lost before the answer to SER:; " + attempt + "\n", at);
            EXPECT_NE(at, std::string::npos) << attempt << " in\n" << run.err;
        }
        EXPECT_EQ(connections, 4);
        EXPECT_EQ(
            held.value(u"error"_s).toString().toStdString(),
            first + ": interrupted before attempt 5 (attempt 4: connection lost before the answer to SER:)");
        EXPECT_EQ(held.value(u"attempts"_s).toInt(), 4);
    } else {
        EXPECT_EQ(held.value(u"error"_s).toString().toStdString(),
                  first + ": interrupted before the answer to UID:?");
        for (std::size_t i = 1; i < units.size(); ++i) {
            const std::string queued = units[i]->Address().toString().toStdString();
            EXPECT_EQ(units[i]->Connections(), 0) << queued;
            // Never contacted: not started, not failed; nothing happened to it.
            const QJsonObject result = run.JsonFor(queued);
            EXPECT_EQ(result.value(u"result"_s), u"not-started"_s);
            EXPECT_EQ(result.value(u"error"_s).toString().toStdString(),
                      queued + ": interrupted before it started");
            EXPECT_FALSE(result.contains(u"stage"_s));
            EXPECT_EQ(result.value(u"firmware_touched"_s), false);
            EXPECT_EQ(result.value(u"attempts"_s).toInt(), 0);
            EXPECT_EQ(run.err.find(queued), std::string::npos) << "counted, not listed: " << run.err;
        }
    }
    // The counts, the not-started units apart, then the one failed unit.
    const std::vector<std::string> errLines = run.ErrLines();
    ASSERT_GE(errLines.size(), 2u);
    const std::string notStarted = pausing ? "" : ", " + std::to_string(units.size() - 1) + " not started";
    EXPECT_TRUE(
        std::regex_match(errLines.end()[-2], std::regex("varnel: 0 succeeded, 1 failed, 0 skipped" +
                                                        notStarted + " in [0-9.]+ s \\(interrupted\\)")))
        << run.err;
    EXPECT_EQ(errLines.back(), held.value(u"error"_s).toString().toStdString());
}

INSTANTIATE_TEST_SUITE_P(Phases, VarnelSignalWhileWaiting,
                         ::testing::Values(WaitingCase{"CtrlCInARetryPause", Waiting::RetryPause, SIGINT},
                                           WaitingCase{"CtrlCWithUnitsQueued", Waiting::Queued, SIGINT},
                                           WaitingCase{"SigtermWithUnitsQueued", Waiting::Queued, SIGTERM}),
                         [](const auto& param) { return std::string(param.param.what); });

TEST_F(VarnelProcess, UpdatesTheSimulatedUnitProgramsUnitsAndSaysSoInItsExitCode) {
    const std::string stored = WriteFirmware(1500);
    const QString store = folder.filePath(u"stored"_s);
    QStringList simArguments{u"--no-discovery"_s, u"--store"_s, store};
    QStringList addresses;
    for (int i = 0; i < 3; ++i) {
        addresses << testsupport::FreshLoopbackAddress().toString();
        simArguments << u"--address"_s << addresses.back();
    }
    QProcess simulator;
    simulator.start(QStringLiteral(VARNEL_SIM_PATH), simArguments);
    ASSERT_TRUE(testsupport::Started(simulator)) << "varnel-sim did not start";

    QProcess varnel;
    Run(varnel, QStringList{u"upload"_s, firmware} + addresses);
    EXPECT_EQ(varnel.exitCode(), 0) << varnel.readAllStandardError().toStdString();
    for (const QString& file : {store, store + u".2"_s, store + u".3"_s}) {
        QFile written(file);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << file.toStdString();
        EXPECT_TRUE(written.readAll().toStdString() == stored) << file.toStdString();
    }
    simulator.kill();
    simulator.waitForFinished();

    // The same units refusing the download: a failed unit is exit code 1.
    QProcess refusing;
    refusing.start(QStringLiteral(VARNEL_SIM_PATH), QStringList{u"--no-discovery"_s, u"--address"_s,
                                                                addresses.front(), u"--silent"_s, u"DWN:"_s});
    ASSERT_TRUE(testsupport::Started(refusing));
    QProcess failing;
    Run(failing,
        {u"upload"_s, u"--timeout"_s, u"0.5"_s, u"--retries"_s, u"0"_s, firmware, addresses.front()});
    EXPECT_EQ(failing.exitCode(), 1);
    EXPECT_NE(failing.readAllStandardError().toStdString().find(addresses.front().toStdString() +
                                                                ": no answer to DWN: within 0.5 s\n"),
              std::string::npos);
    refusing.kill();
    refusing.waitForFinished();

    // A bad address: exit 2, and no unit was called.
    sim::SimUnit watching(testsupport::FreshLoopbackAddress());
    ASSERT_TRUE(watching.Listen());
    QProcess usage;
    Run(usage, {u"info"_s, watching.Address().toString(), u"10.0.0"_s});
    EXPECT_EQ(usage.exitCode(), 2);
    EXPECT_EQ(usage.readAllStandardOutput(), QByteArray());
    testsupport::RunFor(100ms);
    EXPECT_EQ(watching.Connections(), 0);
}

// The files a run writes where the operator names them: only a regular file, or a name not yet taken. A
// link as the name, a named pipe, a device or a folder is refused before any unit is contacted, saying
// what it is; nothing waits, nothing behind a link is touched.
enum class Target { Link, Pipe, Device, Folder };

struct OutputCase {
    const char* name;
    const char* option;
    Target target;
    const char* says;
};

class VarnelOutputFile : public VarnelProcess, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(VarnelOutputFile, IsARegularFileOrTheRunIsRefusedBeforeAnyUnit) {
    const OutputCase& c = GetParam();
    WriteFirmware(3);
    const QString path = folder.filePath(u"named"_s);
    const QString victim = folder.filePath(u"victim"_s);
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("another file's contents\n");
    }
    const std::string name = path.toStdString();
    switch (c.target) {
        case Target::Link:
            ASSERT_TRUE(QFile::link(victim, path));
            break;
        case Target::Pipe:
            ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
            break;
        case Target::Device:
            // A device of the test's own (the null device's numbers), where only root can make one.
            if (::mknod(name.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "needs root";
            break;
        case Target::Folder:
            ASSERT_TRUE(QDir().mkdir(path));
            break;
    }
    sim::SimUnit unit(testsupport::FreshLoopbackAddress());
    ASSERT_TRUE(unit.Listen());
    QProcess varnel;
    varnel.start(QStringLiteral(VARNEL_PATH),
                 {u"upload"_s, QString::fromLatin1(c.option), path, firmware, unit.Address().toString()});
    ASSERT_TRUE(varnel.waitForStarted());
    ASSERT_TRUE(WaitUntil([&] { return varnel.state() == QProcess::NotRunning; }, 10s)) << "it waited";
    EXPECT_EQ(varnel.exitCode(), 2);
    const std::string err = varnel.readAllStandardError().toStdString();
    EXPECT_NE(err.find(name + ": it is " + c.says + ", not a regular file"), std::string::npos) << err;
    EXPECT_EQ(unit.Connections(), 0);
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("another file's contents\n"));
    const QFileInfo info(path);
    EXPECT_EQ(info.isSymLink(), c.target == Target::Link);
    EXPECT_EQ(info.isDir(), c.target == Target::Folder);
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(),
              c.target == Target::Folder ? 2 : 3)
        << "nothing was left beside it";
}

INSTANTIATE_TEST_SUITE_P(
    Files, VarnelOutputFile,
    ::testing::Values(OutputCase{"report_link", "--report", Target::Link, "a symbolic link"},
                      OutputCase{"report_pipe", "--report", Target::Pipe, "a named pipe"},
                      OutputCase{"report_device", "--report", Target::Device, "a device"},
                      OutputCase{"report_folder", "--report", Target::Folder, "a directory"},
                      OutputCase{"journal_link", "--journal", Target::Link, "a symbolic link"},
                      OutputCase{"journal_pipe", "--journal", Target::Pipe, "a named pipe"},
                      OutputCase{"journal_device", "--journal", Target::Device, "a device"},
                      OutputCase{"journal_folder", "--journal", Target::Folder, "a directory"}),
    [](const auto& param) { return std::string(param.param.name); });

// A write that fails (here: the file-size limit a full disk would be) is said with its reason and the
// run exits 74; the report appears whole or not at all: the one it was to replace stays as it was.
TEST_F(VarnelProcess, AWriteThatFailsIsSaidAndTheReportAppearsWholeOrNotAtAll) {
    WriteFirmware(3);
    sim::SimUnit unit(testsupport::FreshLoopbackAddress());
    unit.upload.finishAtEndRecord = true;
    ASSERT_TRUE(unit.Listen());
    const QString report = folder.filePath(u"report.json"_s);
    const QString journal = folder.filePath(u"journal"_s);
    {
        QFile file(report);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{\"the\": \"last report\"}\n");
    }
    for (const QString& option : {u"--report"_s, u"--journal"_s}) {
        QProcess varnel;
        // No file may grow past 512 bytes, and the signal the system sends then is ignored: each write
        // beyond fails as on a full disk.
        varnel.setChildProcessModifier([] {
            const rlimit limit{512, 512};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, SIG_IGN);
        });
        Run(varnel, {u"upload"_s, option, option == u"--report"_s ? report : journal, firmware,
                     unit.Address().toString()});
        const std::string err = varnel.readAllStandardError().toStdString();
        EXPECT_EQ(varnel.exitCode(), 74) << err;
        const std::string what =
            option == u"--report"_s ? "report " + report.toStdString() : "journal " + journal.toStdString();
        EXPECT_NE(err.find("cannot write the " + what + ": file too large"), std::string::npos) << err;
    }
    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("{\"the\": \"last report\"}\n"));
    // The journal's line that did not fit is cut off again: it ends with a whole line.
    QFile lines(journal);
    ASSERT_TRUE(lines.open(QIODevice::ReadOnly));
    EXPECT_TRUE(lines.readAll().endsWith('\n'));
    EXPECT_EQ(QDir(folder.path()).entryList({u".report*"_s}, QDir::Files | QDir::Hidden).size(), 0)
        << "the new report's temporary file is gone";
}

}  // namespace
