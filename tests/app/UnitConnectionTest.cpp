#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/FormFixture.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/ProgramStart.h"
#include "tests/support/ReplyShapes.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace Qt::Literals::StringLiterals;
using testsupport::FakeDialogs;
using testsupport::RunFor;
using testsupport::WaitUntil;

namespace {

class UnitConnection : public testsupport::FormFixture {};

TEST_F(UnitConnection, QueriesOneAtATimePacedAfterEachReplyAndFillsTheLabels) {
    ConnectTo(*unit);
    EXPECT_EQ(Status(), "Connected");
    ASSERT_TRUE(WaitForQueries());

    EXPECT_EQ(unit->CommandLines(), (std::vector<std::string>{"UID:?", "SER:", "MAC:", "VER:"}));
    const auto& commands = unit->Commands();
    const auto& replies = unit->RepliesSentAt();
    ASSERT_EQ(replies.size(), 4u);
    // Reply i - 1 belongs to command i - 1, so the 100 ms pause is measured from the reply and not
    // from the send before it.
    for (std::size_t i = 1; i < commands.size(); ++i)
        EXPECT_GE(commands[i].at - replies[i - 1], 100ms)
            << "command " << commands[i].line << " left too early";

    EXPECT_EQ(Label("ProductLabel"), "VX-200");
    // The last field of a reply keeps its "\r\n"; the product and the version are followed by a
    // comma and so come out bare.
    EXPECT_EQ(Label("NameLabel"), "Bench unit\r\n");
    EXPECT_EQ(Label("SerialNumLabel"), "SN-0042\r\n");
    EXPECT_EQ(Label("MACLabel"), "00:11:22:33:44:AB\r\n");
    EXPECT_EQ(Label("VerLabel"), "2.10");
    EXPECT_TRUE(form->Timer->isActive()) << "an empty queue keeps the timer ticking, so a command queued "
                                            "later leaves on the next tick";
    form->QueueCommand("SER:");
    EXPECT_TRUE(WaitUntil([&] { return unit->CommandLines().size() == 5; }, 300ms));
}

// The unit answers VER: with two fields, 2.10 and 1.03. Normal mode shows the first, boot mode the
// second together with the line end; the mode also decides whether the first query is UID:? or
// UID:.
struct BootModeCase {
    bool bootMode;
    std::string uidCommand;
    std::string versionShown;
};

void PrintTo(const BootModeCase& c, std::ostream* out) {
    *out << (c.bootMode ? "boot mode" : "normal mode");
}

class UnitConnectionBootMode : public UnitConnection, public ::testing::WithParamInterface<BootModeCase> {};

TEST_P(UnitConnectionBootMode, ChoosesTheQueryFormAndTheVersionField) {
    form->BootMode1->setChecked(GetParam().bootMode);
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    EXPECT_EQ(unit->Commands().front().line, GetParam().uidCommand);
    EXPECT_EQ(Label("VerLabel"), GetParam().versionShown);
}

INSTANTIATE_TEST_SUITE_P(Modes, UnitConnectionBootMode,
                         ::testing::Values(BootModeCase{false, "UID:?", "2.10"},
                                           BootModeCase{true, "UID:", "1.03\r\n"}));

// A unit's name is read in the system's code page, UTF-8 here, as varnel reads it; a byte that is no
// UTF-8 stays visible in the one form varnel writes too.
TEST_F(UnitConnection, AUnitsNameReadsAsUtf8AndAStrayByteStaysVisible) {
    sim::UnitDetails details;
    details.name =
        "K\xc3\xbc"
        "che S\xc3\xbc"
        "d \xfc";
    auto named = StartUnit(details);
    ConnectTo(*named);
    ASSERT_TRUE(WaitForQueries());
    EXPECT_EQ(form->NameLabel->text(), u"K\u00fcche S\u00fcd \\xfc\r\n"_s);
}

TEST_F(UnitConnection, BootModeVersionWithOneFieldIsEmptyButAccepted) {
    // This reply has no second field to show, so the label stays empty; the queue still runs
    // empty, which is how the test sees that the reply was accepted.
    unit->faults.replies["VER:"] = "VER:1.2\r\n";
    form->BootMode1->setChecked(true);
    ConnectTo(*unit);
    ASSERT_TRUE(WaitUntil([&] { return form->CommandQueue->empty(); }));
    EXPECT_EQ(Label("VerLabel"), "");
}

TEST_F(UnitConnection, StalledHeadIsSentFirstOnTheNextConnection) {
    unit->faults.silent.insert("MAC:");
    ConnectTo(*unit);
    ASSERT_TRUE(WaitUntil([&] { return unit->CommandLines().size() == 3; }));
    RunFor(300ms);
    EXPECT_EQ(unit->CommandLines().size(), 3u) << "nothing may follow a command whose reply never came";
    EXPECT_FALSE(form->Timer->isActive()) << "the timer waits while a command is in flight";

    unit->CloseConnections();
    ASSERT_TRUE(WaitUntil([&] { return Status() == "Disconnected"; }));
    EXPECT_FALSE(form->Timer->isActive());
    // Cleared before reconnecting, or the resent MAC: would stall the queue again.
    unit->faults.silent.clear();
    form->Connect2->trigger();
    // Nine is 3 lines from the first connection, the 2 left in the queue (MAC: and VER:) and a new
    // round of 4. The old entries go out first because the new round is added behind them.
    ASSERT_TRUE(WaitUntil([&] { return unit->CommandLines().size() == 9; }));
    EXPECT_EQ(
        unit->CommandLines(),
        (std::vector<std::string>{"UID:?", "SER:", "MAC:", "MAC:", "VER:", "UID:?", "SER:", "MAC:", "VER:"}));
}

TEST_F(UnitConnection, DisconnectWhileTheAttemptIsPendingDoesNothing) {
    // A disconnect empties the labels, so this text surviving shows that the handler did nothing.
    form->ProductLabel->setText(QStringLiteral("kept"));
    ListUnit(*unit);
    form->Connect2->trigger();
    ASSERT_FALSE(form->ClientSocket->Active());
    EXPECT_EQ(Status(), "Connecting...");
    form->Guarded([&] { form->Disconnect1Click(); });
    EXPECT_EQ(Label("ProductLabel"), "kept");
    EXPECT_TRUE(WaitUntil([&] { return form->ClientSocket->Active(); })) << "the attempt must go on";
}

TEST_F(UnitConnection, ConnectWithNoSelectionReportsNoAddress) {
    // Nothing is listed, and the menu entry is disabled in that state; it is enabled by hand so
    // that the trigger reaches the handler.
    form->Connect2->setEnabled(true);
    form->Connect2->trigger();
    EXPECT_EQ(dialogs->Texts(FakeDialogs::Kind::Error),
              std::vector<QString>{QStringLiteral("No address specified.")});
    EXPECT_EQ(Status(), "Disconnected");
    EXPECT_TRUE(form->Connect2->isEnabled());
    EXPECT_FALSE(form->UploadFile1->isEnabled()) << "the rest of the connect is skipped";
    RunFor(50ms);
    EXPECT_FALSE(form->ClientSocket->Active());
}

TEST_F(UnitConnection, AnAddressThatIsNoAddressFailsSilently) {
    form->ComboBox1->addItem(QStringLiteral("unit.example - name"));
    form->Connect2->setEnabled(true);
    form->Connect2->trigger();
    EXPECT_TRUE(WaitUntil([&] { return Status() == "Disconnected"; }));
    EXPECT_TRUE(dialogs->boxes.empty());
    EXPECT_FALSE(form->ClientSocket->Active());
}

TEST_F(UnitConnection, UnitClosingLeavesTheLabelsAndDisablesUpload) {
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    // The unit ends the connection here, so the details stay on show; ending it from the menu
    // empties them, as the next test checks.
    unit->CloseConnections();
    ASSERT_TRUE(WaitUntil([&] { return Status() == "Disconnected"; }));
    EXPECT_EQ(Label("ProductLabel"), "VX-200");
    EXPECT_EQ(Label("VerLabel"), "2.10");
    EXPECT_FALSE(form->UploadFile1->isEnabled()) << "a file chosen now would have no unit to go to";
    EXPECT_TRUE(form->Connect2->isEnabled());
    EXPECT_FALSE(form->Disconnect1->isEnabled());
}

TEST_F(UnitConnection, DisconnectEmptiesTheLabelsAndKeepsTheQueue) {
    // VER: is sent but not answered, which leaves it as the one command in the queue.
    unit->faults.silent.insert("VER:");
    ConnectTo(*unit);
    ASSERT_TRUE(WaitUntil([&] { return unit->CommandLines().size() == 4; }));
    form->Disconnect1->trigger();
    EXPECT_EQ(Status(), "Disconnected");
    for (const char* label : {"ProductLabel", "SerialNumLabel", "VerLabel", "MACLabel", "NameLabel"})
        EXPECT_EQ(Label(label), "") << label;
    EXPECT_FALSE(form->UploadFile1->isEnabled());
    EXPECT_TRUE(form->Connect2->isEnabled());
    // The unanswered command survives the disconnect and would be sent first on the next
    // connection.
    EXPECT_EQ(*form->CommandQueue, std::deque<std::string>{"VER:"});
}

TEST_F(UnitConnection, ConnectWhileConnectedDoesNothing) {
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    form->Guarded([&] { form->Connect2Click(); });
    RunFor(150ms);
    EXPECT_EQ(unit->Connections(), 1);
    EXPECT_TRUE(form->CommandQueue->empty());
}

TEST_F(UnitConnection, AReplyBeforeTheFirstTickIsTakenForTheHead) {
    // The greeting arrives while UID:? is at the head but not yet sent. It is accepted as that
    // query's reply and the head is removed, so the unit sees three commands and not four.
    unit->faults.greeting = "UID:early,x,bird\r\n";
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    EXPECT_EQ(unit->CommandLines(), (std::vector<std::string>{"SER:", "MAC:", "VER:"}));
    EXPECT_EQ(Label("ProductLabel"), "early");
}

// The reply shapes over a real connection. A reply before the command is AReplyBeforeTheFirstTick... above:
// from a real unit it can only come before the first query.
std::vector<testsupport::ReplyShape> AnswerShapes() {
    std::vector<testsupport::ReplyShape> shapes = testsupport::ReplyShapes();
    std::erase_if(shapes, [](const auto& shape) { return shape.beforeTheCommand; });
    return shapes;
}

class UnitSerialReply : public UnitConnection,
                        public ::testing::WithParamInterface<testsupport::ReplyShape> {};

TEST_P(UnitSerialReply, IsShownAsPlainTextOrStallsTheQueue) {
    const testsupport::ReplyShape& shape = GetParam();
    std::string reply;
    for (const std::string& chunk : shape.chunks) reply += chunk;
    unit->faults.replies["SER:"] = reply;
    // A shape of several chunks is also marked for splitting, so that the window gets the reply in
    // pieces.
    if (shape.chunks.size() > 1) unit->faults.split.insert("SER:");
    const bool accepted = shape.window.has_value();
    ConnectTo(*unit);
    // The second command is SER:, so two commands and two replies mean that the reply under test
    // has left the unit.
    ASSERT_TRUE(WaitUntil([&] { return unit->Commands().size() >= 2 && unit->RepliesSentAt().size() >= 2; }));
    if (accepted) {
        ASSERT_TRUE(WaitUntil([&] { return unit->CommandLines().size() >= 3; }));
    } else {
        // More than two pauses of 100 ms, so a third command would have come by now if the reply
        // had been accepted.
        RunFor(250ms);
    }
    EXPECT_EQ(Label("SerialNumLabel"), shape.window.value_or(""));
    EXPECT_EQ(unit->CommandLines().size() >= 3, accepted);
    EXPECT_EQ(form->SerialNumLabel->textFormat(), Qt::PlainText);
    // The window stays usable whatever came in.
    form->Disconnect1->trigger();
    EXPECT_EQ(Status(), "Disconnected");
}

INSTANTIATE_TEST_SUITE_P(Replies, UnitSerialReply, ::testing::ValuesIn(AnswerShapes()),
                         [](const auto& param) { return std::string(param.param.what); });

TEST(VarnelSimProgram, TheUtilityReadsAllFiveDetailsFromIt) {
    const QHostAddress address = testsupport::FreshLoopbackAddress();
    QProcess simulator;
    simulator.start(QStringLiteral(VARNEL_SIM_PATH),
                    {QStringLiteral("--no-discovery"), QStringLiteral("--address"), address.toString(),
                     QStringLiteral("--product"), QStringLiteral("VX-900"), QStringLiteral("--name"),
                     QStringLiteral("Line 3"), QStringLiteral("--serial"), QStringLiteral("77-1"),
                     QStringLiteral("--mac"), QStringLiteral("A1B2C3D4E5F6"),
                     QStringLiteral("--firmware-version"), QStringLiteral("4.2")});
    ASSERT_TRUE(testsupport::Started(simulator)) << "varnel-sim did not start";

    auto dialogs = std::make_shared<FakeDialogs>();
    TMainForm form(TMainForm::Environment{dialogs, std::make_shared<testsupport::StaticInterfaces>(),
                                          testsupport::kAnyFreePorts});
    form.ComboBox1->addItem(address.toString() + QStringLiteral(" - Line 3"));
    form.Connect2->setEnabled(true);
    form.Connect2->trigger();
    ASSERT_TRUE(WaitUntil([&] { return form.CommandQueue->empty() && !form.VerLabel->text().isEmpty(); }));
    EXPECT_EQ(form.ProductLabel->text(), QStringLiteral("VX-900"));
    EXPECT_EQ(form.SerialNumLabel->text(), QStringLiteral("77-1\r\n"));
    EXPECT_EQ(form.VerLabel->text(), QStringLiteral("4.2"));
    EXPECT_EQ(form.MACLabel->text(), QStringLiteral("A1:B2:C3:D4:E5:F6\r\n"));
    EXPECT_EQ(form.NameLabel->text(), QStringLiteral("Line 3\r\n"));
    form.close();
    simulator.kill();
    simulator.waitForFinished();
}

}  // namespace

// With VARNEL_RECORD naming a folder, the window's session is recorded as varnel records one; with
// VARNEL_RECORD_REDACT too, without the unit's identities.
class RecordedWindowSession : public UnitConnection {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        // The variables are set before the base SetUp, during which the window picks them up, and
        // removed after it so that later tests in this process are not recorded.
        qputenv("VARNEL_RECORD", folder.path().toLocal8Bit());
        if (redact) qputenv("VARNEL_RECORD_REDACT", "1");
        UnitConnection::SetUp();
        qunsetenv("VARNEL_RECORD");
        qunsetenv("VARNEL_RECORD_REDACT");
    }
    // What the unit's recording holds of its replies, in one text.
    std::string Received() {
        QFile file(folder.filePath(unit->Address().toString() + u".jsonl"_s));
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function has to return a string.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        std::string received;
        while (!file.atEnd()) {
            const QJsonObject event = QJsonDocument::fromJson(file.readLine()).object();
            if (event.value(u"event"_s).toString() == u"receive"_s)
                received += event.value(u"bytes"_s).toString().toStdString();
        }
        return received;
    }
    QTemporaryDir folder;
    bool redact = false;
};

class RedactedWindowSession : public RecordedWindowSession {
protected:
    void SetUp() override {
        // The base SetUp looks at redact, so it has to be set first.
        redact = true;
        RecordedWindowSession::SetUp();
    }
};

TEST_F(RedactedWindowSession, WritesTheUnitsRecordingWithoutItsIdentities) {
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    // The window itself still shows what the unit sent.
    EXPECT_EQ(Label("SerialNumLabel"), "SN-0042\r\n");
    // Ends the session so that the recording is complete before it is read.
    form->ClientSocket->SetActive(false);
    // Name, serial number and MAC address are replaced, while the product, the middle field and
    // both versions are kept.
    EXPECT_EQ(Received(), "UID:VX-200,rev-b,NAME-1\r\nSER:SERIAL-1\r\nMAC:020000000001\r\nVER:2.10,1.03\r\n");
}

TEST_F(RecordedWindowSession, WritesTheUnitsRecording) {
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    form->ClientSocket->SetActive(false);
    QFile file(folder.filePath(unit->Address().toString() + u".jsonl"_s));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    std::vector<std::string> events;
    std::vector<std::string> lines;
    while (!file.atEnd()) {
        const QJsonObject event = QJsonDocument::fromJson(file.readLine()).object();
        events.push_back(event.value(u"event"_s).toString().toStdString());
        if (event.contains(u"line"_s)) lines.push_back(event.value(u"line"_s).toString().toStdString());
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"UID:?", "SER:", "MAC:", "VER:"}));
    // Guards the indexing below: with a short vector, events[1] and events[2] would read past its
    // end, so this check has to be fatal.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[1], "open");
    EXPECT_EQ(events[2], "connected");
    EXPECT_EQ(events.back(), "end");
    EXPECT_EQ(std::count(events.begin(), events.end(), "receive"), 4);
}

// A recording the window cannot have is said once, in its error box, and the session goes on without it:
// a folder that cannot be made, or a unit's file whose name something other than a file has taken.
class UnrecordedWindowSession : public UnitConnection {
protected:
    void Record(const QString& where) {
        qputenv("VARNEL_RECORD", where.toLocal8Bit());
        form = std::make_unique<TMainForm>(TMainForm::Environment{dialogs, interfaces, replyPorts});
        qunsetenv("VARNEL_RECORD");
    }
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        unit = StartUnit();
    }
    std::vector<QString> Errors() const { return dialogs->Texts(FakeDialogs::Kind::Error); }
    // Connects twice: a second connection adds no second box.
    void ConnectTwice() {
        for (int i = 0; i < 2; ++i) {
            ConnectTo(*unit);
            ASSERT_TRUE(WaitForQueries());
            form->Disconnect1->trigger();
            form->ComboBox1->clear();
        }
        RunFor(100ms);
    }
    QTemporaryDir folder;
};

TEST_F(UnrecordedWindowSession, UnderAFileIsSaidOnce) {
    QFile file(folder.filePath(u"a-file"_s));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    Record(folder.filePath(u"a-file/rec"_s));
    ConnectTwice();
    EXPECT_EQ(Errors(), std::vector<QString>{u"Cannot record the session: "_s + file.fileName() +
                                             u": not a folder, where the recordings' folder was to be."_s});
}

TEST_F(UnrecordedWindowSession, WhereTheUnitsFileIsAFolderIsSaidOnce) {
    const QString taken = folder.filePath(unit->Address().toString() + u".jsonl"_s);
    ASSERT_TRUE(QDir().mkpath(taken));
    Record(folder.path());
    ConnectTwice();
    EXPECT_EQ(Errors(), std::vector<QString>{u"Cannot record the session: "_s + taken +
                                             u": it is a directory, not a regular file."_s});
}
