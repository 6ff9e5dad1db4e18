// The built `varnel` program on what only Linux has: SIGPIPE for a reader that has gone, and a limit on
// the open files that a process sets for its child.

#include <QProcess>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "sim/SimUnit.h"
#include "tests/cli/VarnelProcess.h"
#include "tests/support/LoopbackAddress.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;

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

}  // namespace
