// varnel-sim as a person runs it: a separate program, configured from its command line.

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/FormFixture.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;
using testsupport::FakeDialogs;
using testsupport::WaitUntil;

namespace {

struct UploadCase {
    const char* what;
    QStringList options;
    std::string lastLine;  // an Intel HEX end record ends the upload at once; else the unit waits for quiet
    QString box;
};

void PrintTo(const UploadCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelSimUpload : public ::testing::TestWithParam<UploadCase> {};

TEST_P(VarnelSimUpload, StoresTheLinesItReceivedAndGivesItsFinalReply) {
    QTemporaryDir folder;
    const QString store = folder.filePath(u"stored.bin"_s);
    const QHostAddress address = testsupport::FreshLoopbackAddress();
    QProcess simulator;
    simulator.start(
        QStringLiteral(VARNEL_SIM_PATH),
        QStringList{u"--address"_s, address.toString(), u"--store"_s, store} + GetParam().options);
    ASSERT_TRUE(simulator.waitForReadyRead(5000)) << "varnel-sim did not start";

    const QString firmware = folder.filePath(u"firmware.hex"_s);
    std::string expected;
    {
        QFile file(firmware);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        for (int i = 0; i < 500; ++i) {
            const std::string line = ":10" + std::to_string(1000 + i) + "000102030405060708090A0B0C0D0E0F";
            file.write((line + "\n").c_str());
            expected += line + "\r\n";
        }
        file.write((GetParam().lastLine + "\n").c_str());
        expected += GetParam().lastLine + "\r\n";
    }

    auto dialogs = std::make_shared<FakeDialogs>();
    dialogs->files.push_back(firmware);
    TMainForm form(TMainForm::Environment{dialogs, std::make_shared<testsupport::StaticInterfaces>()});
    form.ComboBox1->addItem(address.toString() + u" - unit"_s);
    form.Connect2->setEnabled(true);
    form.Connect2->trigger();
    ASSERT_TRUE(WaitUntil([&] { return form.ClientSocket->Active(); }));
    form.UploadFile1->trigger();
    ASSERT_TRUE(WaitUntil([&] { return !dialogs->boxes.empty(); }, 10s));
    EXPECT_EQ(dialogs->boxes.front().text, GetParam().box);
    QFile stored(store);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll().toStdString(), expected);
    form.close();
    simulator.kill();
    simulator.waitForFinished();
}

INSTANTIATE_TEST_SUITE_P(
    Endings, VarnelSimUpload,
    ::testing::Values(UploadCase{"EndRecord",
                                 {},
                                 ":00000001FF",
                                 u"Update sucessful! Please disconnect and restart the unit."_s},
                      UploadCase{"QuietThenErr",
                                 {u"--quiet-ms"_s, u"200"_s, u"--final-reply"_s, u"ERR:"_s},
                                 ":0400000A01020304EA",
                                 u"Update error! Please restart the unit and try again."_s}),
    [](const ::testing::TestParamInfo<UploadCase>& param) { return std::string(param.param.what); });

// The package, the manual page and a person's bug report all go by this line; it must be the project's one
// version, and asking for it must not start a unit.
TEST(VarnelSimProgram, SaysItsVersionAndExits) {
    QProcess simulator;
    simulator.start(QStringLiteral(VARNEL_SIM_PATH), {u"--version"_s});
    ASSERT_TRUE(simulator.waitForFinished(5000));
    EXPECT_EQ(simulator.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(simulator.exitCode(), 0);
    EXPECT_EQ(simulator.readAllStandardOutput().toStdString(),
              std::string("varnel-sim ") + VARNEL_VERSION + "\n");
}

}  // namespace
