// Where --record's files go: a recording that cannot be written is said once with its reason and makes
// the exit code 74 while every unit's work goes on; nothing is written through a link, into a device, a
// pipe or a folder; an earlier run's recordings stay, and a folder that cannot be had refuses the run.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "cli/Environment.h"
#include "sim/SimUnit.h"
#include "tests/cli/VarnelRun.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/Wait.h"
#include "tests/support/SystemFiles.h"

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using testsupport::RunVarnelHere;
using testsupport::VarnelRun;

namespace {

std::string Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "<unreadable>";
}

class RecordFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(unit.Listen());
        ASSERT_TRUE(QDir().mkpath(Recordings()));
        QFile elsewhere(folder.filePath(u"elsewhere"_s));
        ASSERT_TRUE(elsewhere.open(QIODevice::WriteOnly));
        elsewhere.write("kept\n");
    }
    QString Recordings() const { return folder.filePath(u"rec"_s); }
    QString Address() const { return unit.Address().toString(); }
    QString UnitFile() const { return Recordings() + u"/"_s + Address() + u".jsonl"_s; }
    VarnelRun Info() {
        return RunVarnelHere({u"--record"_s, Recordings(), u"info"_s, u"--json"_s, Address()});
    }

    QTemporaryDir folder;
    sim::SimUnit unit{testsupport::FreshLoopbackAddress()};
};

struct NotAFile {
    const char* what;
    std::function<void(const QString& path, const QTemporaryDir& folder)> make;
    const char* reason;
};

void PrintTo(const NotAFile& c, std::ostream* out) {
    *out << c.what;
}

class RecordFileRefused : public RecordFiles, public ::testing::WithParamInterface<NotAFile> {};

TEST_P(RecordFileRefused, IsSaidOnceTheUnitsWorkGoesOnAndTheRunEnds74) {
    GetParam().make(UnitFile(), folder);
    const VarnelRun run = Info();
    EXPECT_EQ(run.code, kExitWriteFailed) << run.err;
    EXPECT_EQ(run.JsonFor(Address().toStdString()).value(u"result"_s).toString(), u"ok"_s);
    const auto lines = run.ErrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "varnel: " + UnitFile().toStdString() + ": " + GetParam().reason +
                                 "; the run's recordings are incomplete");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("recordings are incomplete") != std::string::npos;
                            }),
              1);
    // Whatever a link pointed at is as it was.
    EXPECT_EQ(Read(folder.filePath(u"elsewhere"_s)), "kept\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Kinds, RecordFileRefused,
    ::testing::Values(NotAFile{"AFolder", [](const QString& path, const QTemporaryDir&) { QDir().mkpath(path); },
                               "it is a directory, not a regular file"}),
    [](const auto& param) { return std::string(param.param.what); });
// Symbolic links, /dev/full and FIFOs are Linux's.
INSTANTIATE_TEST_SUITE_P(
    LinuxKinds, RecordFileRefused,
    ::testing::Values(
        NotAFile{"ALinkToAFile",
                 [](const QString& path, const QTemporaryDir& folder) {
                     QFile::link(folder.filePath(u"elsewhere"_s), path);
                 },
                 "it is a symbolic link, not a regular file"},
        NotAFile{"ALinkToAFullDevice",
                 [](const QString& path, const QTemporaryDir&) { QFile::link(u"/dev/full"_s, path); },
                 "it is a symbolic link, not a regular file"},
        // Opened to write, a pipe nobody reads would hold the run for ever.
        NotAFile{"APipe", [](const QString& path, const QTemporaryDir&) { testsupport::MakeFifo(path.toStdString()); },
                 "it is a named pipe, not a regular file"}),
    [](const auto& param) { return std::string(param.param.what); });
// clang-format on

TEST_F(RecordFiles, OfASecondRunIntoTheFolderKeepTheFirstRunsBeside) {
    ASSERT_EQ(Info().code, kExitOk);
    const std::string first = Read(UnitFile());
    ASSERT_EQ(Info().code, kExitOk);
    ASSERT_EQ(Info().code, kExitOk);
    EXPECT_EQ(Read(UnitFile()), first);
    for (const char* later : {"-2.jsonl", "-3.jsonl"}) {
        const std::string text = Read(Recordings() + u"/"_s + Address() + QString::fromLatin1(later));
        EXPECT_TRUE(text.starts_with("{") && text.ends_with("\"event\":\"end\",\"reset\":false,\"t\":" +
                                                            text.substr(text.rfind(':') + 1)))
            << later << ": " << text;
    }
}

TEST_F(RecordFiles, OfAFolderThatCannotBeHadRefuseTheRunBeforeAnyUnit) {
    QFile file(folder.filePath(u"a-file"_s));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const VarnelRun run =
        RunVarnelHere({u"--record"_s, folder.filePath(u"a-file/rec"_s), u"info"_s, Address()});
    EXPECT_EQ(run.code, kExitUsage);
    EXPECT_EQ(run.err, "varnel: " + folder.filePath(u"a-file"_s).toStdString() +
                           ": not a folder, where the recordings' folder was to be\n");
    EXPECT_EQ(unit.Connections(), 0);
}

// A write that fails in the middle of the run, as on a full disk: here the file may grow no further.
TEST_F(RecordFiles, ThatFailMidRunSayWhyAndTheRunEnds74) {
    unit.details.name = std::string(2000, 'n');  // its answer alone takes the file past its 1 KiB
    QProcess varnel;
    varnel.start(u"bash"_s, {u"-c"_s, uR"(trap "" XFSZ; ulimit -f 1; exec "$@")"_s, u"bash"_s,
                             QStringLiteral(VARNEL_PATH), u"--record"_s, Recordings(), u"info"_s, Address()});
    // The unit answers from this loop.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return varnel.state() == QProcess::NotRunning; }, 30s));
    EXPECT_EQ(varnel.exitCode(), kExitWriteFailed);
    const std::string err = varnel.readAllStandardError().toStdString();
    EXPECT_NE(err.find("varnel: " + UnitFile().toStdString() + ": "), std::string::npos) << err;
    EXPECT_NE(err.find("; the run's recordings are incomplete\n"), std::string::npos) << err;
    EXPECT_NE(varnel.readAllStandardOutput().toStdString().find("\tok\t"), std::string::npos);
}

}  // namespace
