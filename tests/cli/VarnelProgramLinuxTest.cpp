// The built `varnel` program on what only Linux has: SIGPIPE for a reader that has gone, the limits a
// process sets for its child (open files, file size), and names that are links, FIFOs or devices.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>

#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "sim/SimUnit.h"
#include "tests/cli/VarnelProcess.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;
using testsupport::WaitUntil;

namespace {

// `varnel info A B C | head -1`: the reader is gone before the results come. The units' work goes on to
// its end, the summary still reaches standard error and the exit code tells how the units fared.
class LinuxVarnelClosedOutput : public VarnelProcess, public ::testing::WithParamInterface<const char*> {};

TEST_P(LinuxVarnelClosedOutput, FinishesEveryUnitAndSaysSo) {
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

INSTANTIATE_TEST_SUITE_P(Commands, LinuxVarnelClosedOutput, ::testing::Values("info", "upload"));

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

class LinuxVarnelOpenFiles : public VarnelProcess, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LinuxVarnelOpenFiles, StaysWithinTheLimitAndFailsNoUnit) {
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
    Commands, LinuxVarnelOpenFiles,
    ::testing::Values(LimitCase{"InfoAtTheHardLimit", {u"info"_s}, false},
                      LimitCase{"UploadAtTheHardLimit",
                                {u"upload"_s, u"--retries"_s, u"0"_s, u"--parallel"_s, u"100"_s, u"FILE"_s},
                                false},
                      LimitCase{"UploadRaisesTheLimit",
                                {u"upload"_s, u"--retries"_s, u"0"_s, u"--parallel"_s, u"100"_s, u"FILE"_s},
                                true}),
    [](const auto& param) { return std::string(param.param.what); });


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

class LinuxVarnelOutputFile : public VarnelProcess, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(LinuxVarnelOutputFile, IsARegularFileOrTheRunIsRefusedBeforeAnyUnit) {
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
    Files, LinuxVarnelOutputFile,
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
class LinuxVarnelProcess : public VarnelProcess {};

TEST_F(LinuxVarnelProcess, AWriteThatFailsIsSaidAndTheReportAppearsWholeOrNotAtAll) {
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
