// The program as a whole: start-up, the two ways of closing, the exit code, and the error report.

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "discovery/InterfaceList.h"
#include "app/Dialogs.h"
#include "protocol/FirmwareLines.h"
#include "tests/support/FormFixture.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using testsupport::FakeDialogs;
using testsupport::RunFor;
using testsupport::WaitUntil;

namespace {

// ---- The error report ----

struct BoxTextCase {
    const char* what;
    // Held as bytes rather than as a QString, so a case can carry a byte such as 0xE9 that is not
    // valid UTF-8 by itself.
    std::string message;
    std::string shown;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing case by its
// label instead of as the raw bytes of the struct.
void PrintTo(const BoxTextCase& c, std::ostream* out) {
    *out << c.what;
}

class ErrorBoxTextRule : public ::testing::TestWithParam<BoxTextCase> {};

TEST_P(ErrorBoxTextRule, AppendsAFullStopAfterALastCharacterThatSortsAfterIt) {
    EXPECT_EQ(ErrorBoxText(GetParam().message), GetParam().shown);
}

// The full stop is byte 46. A last byte above it gets one added: "x" is 120, "5" is 53 and "/" is
// 47. The full stop itself and bytes below it, "-" at 45, "!" at 33 and the blank at 32, leave the
// text alone. 0xE9 must count as 233: read as a signed char it would be -23 and sort before the
// full stop. Empty text has no last character and stays empty.
INSTANTIATE_TEST_SUITE_P(
    Messages, ErrorBoxTextRule,
    ::testing::Values(BoxTextCase{"letter", "Cannot open file /tmp/x", "Cannot open file /tmp/x."},
                      BoxTextCase{"digit", "Error 5", "Error 5."},
                      BoxTextCase{"slash, just after the full stop", "path/", "path/."},
                      BoxTextCase{"full stop", "Done.", "Done."},
                      BoxTextCase{"hyphen, just before the full stop", "a -", "a -"},
                      BoxTextCase{"blank", "trailing ", "trailing "},
                      BoxTextCase{"exclamation mark", "Stop!", "Stop!"},
                      BoxTextCase{"byte above 127", "caf\xE9", "caf\xE9."}, BoxTextCase{"empty", "", ""}));

class ErrorReport : public testsupport::FormFixture {};

TEST_F(ErrorReport, AnErrorEndsItsHandlerAndTheProgramCarriesOn) {
    bool afterTheError = false;
    // Guarded runs its handler before it returns and keeps the exception inside, so the checks can
    // follow directly. The text shown is the exception's own with the full stop added.
    form->Guarded([&] {
        throw std::runtime_error("Cannot open file /no/such/file");
        afterTheError = true;
    });
    EXPECT_FALSE(afterTheError);
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].kind, FakeDialogs::Kind::Error);
    EXPECT_EQ(dialogs->boxes[0].text, QStringLiteral("Cannot open file /no/such/file."));

    // An int is no std::exception and carries no text, so a fixed message stands in for it.
    form->Guarded([] { throw 42; });
    EXPECT_EQ(dialogs->Texts(FakeDialogs::Kind::Error).back(), QStringLiteral("Unknown error."));

    bool ranAfterwards = false;
    // Two failed handlers must not block the next one, nor stop the timer that was running beside
    // them.
    form->Guarded([&] { ranAfterwards = true; });
    EXPECT_TRUE(ranAfterwards);
    EXPECT_TRUE(form->TimerLED->isActive());
}

TEST_F(ErrorReport, AnErrorOfAMenuCommandNeverLeavesTheEventLoop) {
    // "&Connect" with an empty unit list has no address to connect to.
    form->Connect2->setEnabled(true);
    // trigger() calls the connected handler directly, so the box is already recorded when it
    // returns. Qt does not support exceptions that pass through its event loop, hence the error
    // has to be caught before it gets there.
    form->Connect2->trigger();
    EXPECT_EQ(dialogs->Texts(FakeDialogs::Kind::Error),
              std::vector<QString>{QStringLiteral("No address specified.")});
}

// The real box: error icon, OK, the program's title, the message as plain text.
TEST(ErrorBox, IsTitledWithTheProgramAndShowsAnErrorIconAndOk) {
    QtDialogs real;
    bool seen = false;
    // Error() blocks in the box's own event loop, so the checks have to be queued before the call.
    // The zero timer then fires inside that loop, when the box is the active modal widget.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = true;
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Varnel Utility"));
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
        EXPECT_EQ(box->text(), QStringLiteral("<b>not bold</b>."));
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        // Accepting the box ends its loop; without this Error() would not return.
        box->accept();
    });
    real.Error(nullptr, QStringLiteral("<b>not bold</b>."));
    EXPECT_TRUE(seen);
}

// ---- Closing ----

class Closing : public testsupport::FormFixture {
protected:
    // True once all three are gone; a single list still held makes it false.
    bool ListsReleased() const { return !form->FileLines && !form->CommandQueue && !form->Interfaces; }
};

TEST_F(Closing, WhileConnectedWithACommandInFlightAndTimersArmedIsSafe) {
    // The unit leaves "SER:" unanswered, so the connection's queries stop there, with two commands
    // received and one in flight.
    unit->faults.silent.insert("SER:");
    ConnectTo(*unit);
    ASSERT_TRUE(WaitUntil([&] { return unit->Commands().size() == 2; }));
    // This one waits behind the unanswered command. The count of 2 at the end shows that closing
    // dropped it instead of sending it.
    form->QueueCommand("VER:");
    SetTimerEnabled(form->Timer, true);
    SetTimerEnabled(form->NetTimer, true);

    form->close();
    EXPECT_TRUE(ListsReleased());
    EXPECT_FALSE(form->Timer->isActive());
    EXPECT_FALSE(form->NetTimer->isActive());
    EXPECT_FALSE(form->TimerLED->isActive());
    // The unit may still answer; nothing of the window may run on it any more.
    unit->faults.silent.clear();
    EXPECT_TRUE(WaitUntil([&] { return unit->OpenConnections() == 0; })) << "closing ends the connection";
    // Gives a timer that is still armed time to fire and send something before the commands are
    // counted again.
    RunFor(250ms);
    EXPECT_EQ(unit->Commands().size(), 2u);
    EXPECT_TRUE(dialogs->boxes.empty());
}

TEST_F(Closing, InsideANestedLoopKeepsTheListsUntilTheHandlerHasReturned) {
    bool listsDuringTheBox = false;
    // The fake runs this callback while its box counts as open, which puts close() inside the
    // handler that Guarded is still running. Releasing the lists at that point would leave that
    // handler with null pointers.
    dialogs->whileOpen = [&](const FakeDialogs::Box&) {
        form->close();  // the close button, pressed while a handler waits under a box
        listsDuringTheBox = form->FileLines && form->CommandQueue && form->Interfaces;
    };
    form->Guarded([&] {
        form->ShowError("Something went wrong");
        // The handler goes on after its box, and still finds what it works with.
        form->QueueCommand("SER:");
        EXPECT_EQ(form->CommandQueue->size(), 1u);
    });
    EXPECT_TRUE(listsDuringTheBox);
    // Checked without waiting: the release belongs to the return of the handler, not to a later
    // event.
    EXPECT_TRUE(ListsReleased());

    bool ran = false;
    form->Guarded([&] { ran = true; });
    EXPECT_FALSE(ran) << "no handler starts once the window is closed";
}

TEST_F(Closing, InTheMiddleOfALineStreamLetsTheStreamEndFirst) {
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("firmware.hex"));
    {
        // The inner scope closes the file, and so flushes it, before the upload reads it. 20000
        // lines of 202 bytes make about 4 MB, long enough for the reply to come in mid-stream.
        std::ofstream file(path.toStdString(), std::ios::binary);
        for (int i = 0; i < 20000; ++i) file << std::string(200, char('A' + i % 26)) << "\r\n";
    }
    // The unit's "ERR" in the middle of the stream brings a box, handled between two lines; the window is
    // closed while it is open, and the stream goes on once it is closed.
    unit->upload.midReplies[100] = "ERR:\r\n";
    bool listsWhileTheBoxWasOpen = false;
    dialogs->whileOpen = [&](const FakeDialogs::Box&) {
        form->close();
        listsWhileTheBoxWasOpen = form->FileLines && form->CommandQueue && form->Interfaces;
    };
    dialogs->files.push_back(path);
    form->UploadFile1->trigger();

    ASSERT_TRUE(WaitUntil([&] { return !dialogs->boxes.empty(); }, 20s));
    EXPECT_EQ(dialogs->boxes[0].text, QStringLiteral("Update error! Please restart the unit and try again."));
    EXPECT_TRUE(listsWhileTheBoxWasOpen);
    // Polled, because the lists can go only after the stream's own call, which still reads
    // FileLines, has returned.
    EXPECT_TRUE(WaitUntil([&] { return ListsReleased(); })) << "released once the stream has ended";
    RunFor(100ms);
    EXPECT_FALSE(form->Timer->isActive() || form->NetTimer->isActive() || form->TimerLED->isActive());
    EXPECT_LT(unit->UploadedLines().size(), 20000u) << "the stream stops with the connection";
}

// ---- The whole program ----

// Runs the program with fakes. `during` runs inside its event loop, on the window it made.
class Program : public ::testing::Test {
protected:
    // RunApplication blocks until the program ends, so both timers are set up before it. The
    // lambdas may hold `during` by reference because Run does not return earlier.
    int Run(std::function<void(TMainForm&)> during) {
        QObject scope;  // whatever is still pending when the program has ended goes with it
        // A program that hangs is ended after 20 seconds with code 1, so it fails the test instead
        // of stalling the whole run.
        QTimer::singleShot(20s, &scope, [] {
            ADD_FAILURE() << "the program did not end";
            QApplication::exit(1);
        });
        QTimer::singleShot(0, &scope, [&] {
            // RunApplication does not hand out its window, so it is looked up among the top-level
            // widgets; hidden ones are passed over.
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* window = qobject_cast<TMainForm*>(widget); window && window->isVisible()) {
                    during(*window);
                    return;
                }
            ADD_FAILURE() << "no window is shown";
        });
        return RunApplication({dialogs, interfaces, testsupport::kAnyFreePorts});
    }

    // A test may replace these before Run. The fixture keeps its own pointers, so the boxes can
    // still be read after the program has ended.
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::shared_ptr<InterfaceSource> interfaces = std::make_shared<testsupport::StaticInterfaces>();
};

enum class CloseBy { ExitCommand, CloseButton };

void PrintTo(CloseBy way, std::ostream* out) {
    *out << (way == CloseBy::ExitCommand ? "E&xit" : "close button");
}

// WithParamInterface adds just the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from Program.
class ProgramClose : public Program, public ::testing::WithParamInterface<CloseBy> {};

TEST_P(ProgramClose, WhileConnectedReleasesTheListsAndExitsWithCodeZero) {
    sim::SimUnit unit(testsupport::FreshLoopbackAddress());
    ASSERT_TRUE(unit.Listen());
    bool released = false;
    const int code = Run([&](TMainForm& window) {
        EXPECT_EQ(window.windowTitle(), QStringLiteral("Varnel Utility"));
        window.ComboBox1->addItem(unit.Address().toString() + QStringLiteral(" - Bench unit"));
        window.ComboBox1->setCurrentIndex(0);
        window.Connect2->setEnabled(true);
        window.Connect2->trigger();
        // The version label fills only from a reply, so from here on the connection is known to be
        // in use.
        ASSERT_TRUE(
            WaitUntil([&] { return window.ClientSocket->Active() && !window.VerLabel->text().isEmpty(); }));
        if (GetParam() == CloseBy::ExitCommand) {
            window.Exit1->trigger();
        } else {
            // Closing through the window handle takes the window system's path, as the close
            // button does. The result may arrive as a later event, hence the wait, which the menu
            // command does not need.
            window.windowHandle()->close();
            ASSERT_TRUE(WaitUntil([&] { return !window.isVisible(); }));
        }
        // Read here, inside the event loop, while the window is known to exist.
        released = !window.FileLines && !window.CommandQueue && !window.Interfaces;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(released);
    EXPECT_EQ(QApplication::applicationName(), QStringLiteral("Varnel Utility"));
    EXPECT_TRUE(dialogs->boxes.empty()) << "closing asks nothing";
    EXPECT_TRUE(WaitUntil([&] { return unit.OpenConnections() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Ways, ProgramClose, ::testing::Values(CloseBy::ExitCommand, CloseBy::CloseButton));

// An interface table whose listing fails with an error, not with a status.
class FailingInterfaces : public InterfaceSource {
public:
    InterfaceQuery Query() override { throw std::runtime_error("Interface listing failed"); }
};

TEST_F(Program, AnErrorDuringStartUpIsShownAndExitsWithCodeZero) {
    interfaces = std::make_shared<FailingInterfaces>();
    // Were the event loop to run at all, Run's zero timer would fail the test, either through this
    // callback or with "no window is shown". Passing means that start-up ended before it.
    const int code = Run([](TMainForm& window) {
        ADD_FAILURE() << "the window was shown after all";
        window.close();
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(dialogs->Texts(FakeDialogs::Kind::Error),
              std::vector<QString>{QStringLiteral("Interface listing failed.")});
}

}  // namespace
