// A technician's session in the window, recorded at the site (VARNEL_RECORD), played back to a window at
// the desk: the replay answers the window's Discover as recorded, so that the window finds the unit,
// reads its details and uploads the file to the end, as it did when recorded.

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/SimDiscovery.h"
#include "tests/support/FormFixture.h"
#include "tests/support/ProgramStart.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;
using testsupport::WaitUntil;

namespace {

const QString kSuccess = u"Update sucessful! Please disconnect and restart the unit."_s;

constexpr std::uint32_t kLoopback = 127U << 24 | 1;

class WindowReplay : public testsupport::FormFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        // One network, the loopback one: its broadcast reaches the units of this test's namespace alone.
        interfaces = std::make_shared<testsupport::StaticInterfaces>(
            InterfaceQuery{0, {{false, kLoopback, 0xFF000000U}}});
        replyPorts.reset();  // answers come to the fixed reply port, as a unit sends them
        qputenv("VARNEL_RECORD", folder.path().toLocal8Bit());
        FormFixture::SetUp();
        qunsetenv("VARNEL_RECORD");
    }

    // Discover on the one network, then the first answer's unit is connected to; the file is uploaded
    // there and the unit's answer shown.
    void DiscoverAndUpload() {
        form->Discover1->actions().at(0)->trigger();
        ASSERT_TRUE(WaitUntil([&] { return form->ComboBox1->count() == 1 && form->ClientSocket->Active(); }))
            << "the unit was not found";
        ASSERT_TRUE(WaitForQueries());
        dialogs->files.push_back(QStringLiteral(VARNEL_RECORDINGS_PATH "/firmware.hex"));
        form->UploadFile1->trigger();
        ASSERT_TRUE(
            WaitUntil([&] { return !dialogs->Texts(testsupport::FakeDialogs::Kind::Message).empty(); }, 20s));
        EXPECT_EQ(dialogs->Texts(testsupport::FakeDialogs::Kind::Message).front(), kSuccess);
        EXPECT_EQ(ToBytes(form->ComboBox1->itemText(0)),
                  address.toStdString() + " - Bench unit\r\n");  // the answer as it came
    }

    // A new window, as at the desk: nothing recorded.
    void NewWindow() {
        form->close();
        form.reset();
        dialogs = std::make_shared<testsupport::FakeDialogs>();
        form = std::make_unique<TMainForm>(TMainForm::Environment{dialogs, interfaces, replyPorts});
    }

    QTemporaryDir folder;
    QString address;
};

TEST_F(WindowReplay, FindsTheRecordedUnitAndUploadsToItAsRecorded) {
    address = unit->Address().toString();
    unit->upload.finishAtEndRecord = true;  // firmware.hex ends in an end record
    auto answers = std::make_unique<sim::SimDiscovery>(unit->Address(), unit->details);
    ASSERT_TRUE(answers->Listen());
    DiscoverAndUpload();
    NewWindow();  // the recorded one is closed: its recording ends there
    unit.reset();
    answers.reset();  // from here on only the replay answers
    const QString recording = folder.filePath(address + u".jsonl"_s);
    ASSERT_TRUE(QFile::exists(recording));

    QProcess replay;
    replay.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    replay.start(QStringLiteral(VARNEL_SIM_PATH), {u"--replay"_s, recording, u"--replay-speed"_s, u"0"_s});
    ASSERT_TRUE(testsupport::Started(replay));
    DiscoverAndUpload();
    form->close();
    ASSERT_TRUE(replay.waitForFinished(10000));
    EXPECT_EQ(replay.exitCode(), 0) << "the window's session did not play as recorded";
}

}  // namespace
