/*
 * Drives firmware uploads through the form against a simulated unit, with fake dialogs that supply
 * the file and record the boxes shown. Choosing a file queues "DWN:", the unit's ACK starts the
 * stream of lines, NetTimer retries while the connection takes no more, and an ACK after the last
 * line brings the success box. The tests look at both ends: the form's queue, bar, LineIndex and
 * AllLinesSent, and the lines the unit stored. Sockets and timers need the event loop, so a test
 * first sets the unit's behaviour and then waits with WaitUntil or RunFor.
 */
#include <QAction>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/FirmwareLines.h"
#include "tests/support/FormFixture.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::FakeDialogs;
using testsupport::RunFor;
using testsupport::WaitUntil;

namespace {

// Compared whole with the text of the box, so the spelling here has to match the form's letter for
// letter.
const QString kSuccess = QStringLiteral("Update sucessful! Please disconnect and restart the unit.");
const QString kError = QStringLiteral("Update error! Please restart the unit and try again.");

// The last line gets its CRLF too, so splitting the result gives back the same lines, provided
// none of them holds a CR, LF or NUL.
std::string Joined(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines) bytes += line + "\r\n";
    return bytes;
}

// More than the connection's buffers hold, so that a unit that does not read makes the stream pause.
const std::vector<std::string>& BigLines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> made;
        for (int i = 0; i < 16000; ++i)
            made.push_back(std::to_string(i) + ":" + std::string(1000, char('A' + i % 26)));
        return made;
    }();
    return lines;
}

// Matches the whole command, so counting "UID:" would not include "UID:?".
std::size_t Count(const sim::SimUnit& unit, const std::string& command) {
    return static_cast<std::size_t>(
        std::count_if(unit.Commands().begin(), unit.Commands().end(),
                      [&](const auto& received) { return received.line == command; }));
}

class FirmwareUpload : public testsupport::FormFixture {
protected:
    QString WriteFile(const std::string& bytes) {
        // The counter gives each file a new name, so a second upload in one test does not
        // overwrite the first file.
        const QString path = folder.filePath(QStringLiteral("firmware-%1.hex").arg(++files));
        // The stream is a temporary, closed at the end of this statement, so the bytes are on file
        // before the path is handed out. Binary mode keeps the line ends as given.
        std::ofstream(path.toStdString(), std::ios::binary) << bytes;
        return path;
    }
    // Answers the open-file dialog with a file of these bytes and picks "&Upload File".
    void ChooseAndUpload(const std::string& bytes) {
        // The path has to be waiting before the trigger, because the dialog is answered during it.
        // With no path waiting, the dialog counts as cancelled.
        dialogs->files.push_back(WriteFile(bytes));
        form->UploadFile1->trigger();
    }
    std::vector<QString> Messages() const { return dialogs->Texts(FakeDialogs::Kind::Message); }
    bool QueueHoldsDownload() const {
        // Looks through the whole queue, since "DWN:" may still stand behind the connection's own
        // queries.
        return std::count(form->CommandQueue->begin(), form->CommandQueue->end(), "DWN:") > 0;
    }
    // Uploads BigLines() to a unit that has stopped reading, and waits until the stream pauses.
    void UploadUntilPaused() {
        ConnectTo(*unit);
        unit->upload.readRate = 0;
        ChooseAndUpload(Joined(BigLines()));
        // An active NetTimer is the sign of a pause: the connection refused a line and the form is
        // waiting to offer it again. The ASSERTs here leave only this helper, so callers wrap it
        // in ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(WaitUntil([&] { return form->NetTimer->isActive(); }, 20s)) << "the stream never paused";
        ASSERT_GT(form->LineIndex, 0);
    }
    // Lets a paused unit read again, as fast as it can.
    void ResumeReading() { unit->upload.readRate.reset(); }

    QTemporaryDir folder;
    int files = 0;
};

// ---- File to wire ----

struct FileCase {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;  // what the unit must store
};

void PrintTo(const FileCase& c, std::ostream* out) {
    *out << c.what;
}

class FirmwareUploadFile : public FirmwareUpload, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FirmwareUploadFile, ReachesTheUnitAsItsLinesEachWithCrLf) {
    const auto& lines = GetParam().lines;
    // The number of lines after which the unit confirms. Tests that leave it unset get no success
    // box from the unit by itself, even when the whole file has arrived.
    unit->upload.lines = lines.size();
    ConnectTo(*unit);
    ChooseAndUpload(GetParam().bytes);
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }));
    EXPECT_EQ(Messages(), std::vector<QString>{kSuccess});
    EXPECT_EQ(unit->UploadedLines(), lines);
    EXPECT_EQ(form->ProgressBar->maximum(), static_cast<int>(lines.size()));
    // The confirmation empties the bar but leaves its maximum at the number of lines.
    EXPECT_EQ(form->ProgressBar->value(), 0);
    RunFor(50ms);
    EXPECT_EQ(unit->Commands().back().line, "DWN:") << "nothing may follow the last line";
}

// CRLF is one end, while a lone CR or LF is an end of its own. In "a\n\rb\r\n" the LF ends "a",
// the CR ends an empty line and the CRLF ends "b". In the NUL case "b" is cut at the NUL and "c"
// and "d" are never sent.
INSTANTIATE_TEST_SUITE_P(Files, FirmwareUploadFile,
                         ::testing::Values(FileCase{"CrLf", "S1\r\nS2\r\n", {"S1", "S2"}},
                                           FileCase{"LfAndAnUnterminatedLastLine", "a\nb", {"a", "b"}},
                                           FileCase{"LfCrGivesAnEmptyLine", "a\n\rb\r\n", {"a", "", "b"}},
                                           FileCase{"CrCrLfGivesAnEmptyLine", "a\r\r\nb\r", {"a", "", "b"}},
                                           FileCase{"NothingAfterTheFirstNul", "a\r\nb\0c\r\nd"s, {"a", "b"}},
                                           FileCase{"BlanksTabsAndEveryOtherByteStay",
                                                    " a\t\r\n\r\n\xff\x01:, \n",
                                                    {" a\t", "", "\xff\x01:, "}}),
                         [](const ::testing::TestParamInfo<FileCase>& param) {
                             return std::string(param.param.what);
                         });

TEST_F(FirmwareUpload, AnEmptyFileSendsNothingAndTheNextAckConfirms) {
    ConnectTo(*unit);
    ChooseAndUpload("");
    // With no lines to send, the ACK to "DWN:" starts a stream that is finished at once. The next
    // ACK, sent by hand below, is then taken as the confirmation.
    ASSERT_TRUE(WaitUntil([&] { return form->AllLinesSent; }));
    EXPECT_EQ(form->ProgressBar->maximum(), 0);
    EXPECT_TRUE(unit->UploadedLines().empty());
    unit->SendToAll("ACK:\r\n");
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }));
    EXPECT_EQ(Messages(), std::vector<QString>{kSuccess});
    EXPECT_FALSE(QueueHoldsDownload());
}

TEST_F(FirmwareUpload, CancellingOrAFileThatCannotBeOpenedChangesNothing) {
    // Without an answer "DWN:" stays in the queue and no stream starts, so any later change to the
    // form's state must come from the choices below.
    unit->faults.silent.insert("DWN:");
    ConnectTo(*unit);
    ChooseAndUpload("a\r\nb\r\n");
    ASSERT_EQ(form->FileLines->Count(), 2);
    // Set by hand as a marker: a failed choice that reset the upload state would turn it back to
    // false.
    form->AllLinesSent = true;  // must not be touched
    const std::deque<std::string> queued = *form->CommandQueue;

    form->UploadFile1->trigger();  // the dialog cancelled
    // A path that does not exist and a folder: each must be refused with its own box before the
    // lines already loaded are replaced.
    for (const QString& path : {folder.filePath(QStringLiteral("no-such-file.hex")), folder.path()}) {
        dialogs->files.push_back(path);
        form->UploadFile1->trigger();
        ASSERT_FALSE(dialogs->boxes.empty());
        EXPECT_EQ(dialogs->boxes.back().text, QStringLiteral("Cannot open file %1.").arg(path));
    }
    // Two boxes for the two bad paths, so the cancelled dialog showed none.
    EXPECT_EQ(dialogs->Texts(FakeDialogs::Kind::Error).size(), 2u);
    EXPECT_EQ(*form->CommandQueue, queued);
    EXPECT_EQ(form->FileLines->Count(), 2);
    EXPECT_EQ(form->FileLines->Line(1), "b");
    EXPECT_TRUE(form->AllLinesSent);
}

// ---- Replies while "DWN:" heads the queue ----

struct IgnoredCase {
    const char* what;
    std::string reply;
};

void PrintTo(const IgnoredCase& c, std::ostream* out) {
    *out << c.what;
}

class FirmwareUploadIgnored : public FirmwareUpload, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(FirmwareUploadIgnored, ReplyChangesNothing) {
    unit->faults.replies["DWN:"] = GetParam().reply;
    ConnectTo(*unit);
    ChooseAndUpload("a\r\nb\r\n");
    // Five replies are the four detail queries and "DWN:".
    ASSERT_TRUE(WaitUntil([&] { return unit->RepliesSentAt().size() == 5; }));
    // Nothing is expected to happen, so there is no condition to wait for; the pause gives a
    // wrongly started stream time to show.
    RunFor(150ms);
    EXPECT_TRUE(dialogs->boxes.empty());
    EXPECT_EQ(form->CommandQueue->front(), "DWN:");
    EXPECT_FALSE(form->AllLinesSent);
    EXPECT_TRUE(form->UploadFile1->isEnabled());
    // A started stream would have set the maximum to 2, the number of lines in the file.
    EXPECT_EQ(form->ProgressBar->maximum(), 100);
    EXPECT_FALSE(form->NetTimer->isActive());
    EXPECT_TRUE(unit->UploadedLines().empty());
}

INSTANTIATE_TEST_SUITE_P(Replies, FirmwareUploadIgnored,
                         ::testing::Values(IgnoredCase{"Nak", "NAK:\r\n"},
                                           IgnoredCase{"LowerCaseAck", "ack:\r\n"},
                                           IgnoredCase{"AckWithoutColon", "ACK\r\n"}),
                         [](const ::testing::TestParamInfo<IgnoredCase>& param) {
                             return std::string(param.param.what);
                         });

// ---- The stream ----

TEST_F(FirmwareUpload, ARefusedLineIsOfferedAgainEveryTenMillisecondsAndArrivesNext) {
    ASSERT_NO_FATAL_FAILURE(UploadUntilPaused());
    // LineIndex names the line that was refused. It must stand still until the connection takes
    // that line, or the line would be skipped.
    const int paused = form->LineIndex;
    EXPECT_EQ(form->ProgressBar->value(), paused);
    std::vector<std::chrono::steady_clock::time_point> ticks;
    QObject::connect(form->NetTimer, &QTimer::timeout, form.get(),
                     [&] { ticks.push_back(std::chrono::steady_clock::now()); });
    RunFor(80ms);
    ASSERT_GE(ticks.size(), 2u);
    // The limit is 9 ms to leave room for timer rounding. There is no upper limit, since a busy
    // machine may delay a tick.
    for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 9ms);
    EXPECT_EQ(form->LineIndex, paused);
    EXPECT_EQ(form->ProgressBar->value(), paused);

    unit->upload.lines = BigLines().size();
    ResumeReading();
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }, 20s));
    EXPECT_EQ(Messages(), std::vector<QString>{kSuccess});
    // Comparing inside EXPECT_TRUE makes a failure print this message rather than the long lines.
    EXPECT_TRUE(unit->UploadedLines() == BigLines()) << "every line whole, in order, once";
}

TEST_F(FirmwareUpload, AnAckMidStreamStartsItOverFromTheFirstLine) {
    ASSERT_NO_FATAL_FAILURE(UploadUntilPaused());
    const int paused = form->LineIndex;
    // A wrong maximum set on purpose: only a real restart puts the number of lines back.
    form->ProgressBar->setMaximum(1);
    unit->SendToAll("ACK:\r\n");
    // The index otherwise only grows during a stream, so a smaller one shows that the ACK sent it
    // back to the start.
    ASSERT_TRUE(WaitUntil([&] { return form->LineIndex < paused; }));
    EXPECT_EQ(form->ProgressBar->maximum(), static_cast<int>(BigLines().size()));
    EXPECT_EQ(form->ProgressBar->value(), form->LineIndex);

    ResumeReading();
    const auto& lines = BigLines();
    // A reference to the unit's own list, which keeps growing while the wait below runs.
    const auto& stored = unit->UploadedLines();
    // Both conditions are needed: the last line alone could end a single pass, and the size alone
    // could be reached partway through the second. If 5000 lines came before the restart, the list
    // ends at 21000.
    ASSERT_TRUE(
        WaitUntil([&] { return stored.size() > lines.size() && stored.back() == lines.back(); }, 20s));
    // The lines taken before the restart, each whole, then the file again from its first line.
    const std::size_t before = stored.size() - lines.size();
    EXPECT_GE(before, static_cast<std::size_t>(paused));
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + static_cast<long>(before), lines.begin()));
    EXPECT_TRUE(std::equal(stored.begin() + static_cast<long>(before), stored.end(), lines.begin()));
    EXPECT_TRUE(form->AllLinesSent);
    // The ACK came before the last line, so it restarted the stream instead of confirming it, and
    // the unit was given no line count to confirm by.
    EXPECT_TRUE(Messages().empty());
}

TEST_F(FirmwareUpload, AnErrMidStreamShowsItsBoxAndTheStreamGoesOn) {
    ASSERT_NO_FATAL_FAILURE(UploadUntilPaused());
    std::vector<int> positionsShown;
    // Runs while a box is open and notes the bar at that moment, because the form empties the bar
    // once the box is closed.
    dialogs->whileOpen = [&](const FakeDialogs::Box&) {
        positionsShown.push_back(form->ProgressBar->value());
    };
    unit->SendToAll("ERR:\r\n");
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }));
    EXPECT_EQ(Messages(), std::vector<QString>{kError});
    EXPECT_EQ(form->ProgressBar->value(), 0);
    EXPECT_TRUE(form->NetTimer->isActive()) << "the stream is still paused, not ended";

    unit->upload.lines = BigLines().size();
    ResumeReading();
    ASSERT_TRUE(WaitUntil([&] { return Messages().size() == 2; }, 20s));
    EXPECT_EQ(Messages()[1], kSuccess);
    // The second box is the success box. The bar reaches the full count although the ERR emptied
    // it, because it follows LineIndex, which the ERR left alone.
    EXPECT_EQ(positionsShown[1], static_cast<int>(BigLines().size())) << "the bar climbed again";
    EXPECT_TRUE(unit->UploadedLines() == BigLines());
}

TEST_F(FirmwareUpload, TheUnitStoresExactlyTheFilesLinesThroughPartlyTakenLines) {
    // Lines longer than the connection's buffer are always taken in parts.
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i)
        lines.push_back(std::string(static_cast<std::size_t>(i % 97), char('a' + i % 26)));
    lines.insert(lines.begin() + 1000, std::string(600 * 1024, 'L'));
    // The index counts the long line already inserted at 1000, so this one ends up exactly at 2000
    // and the file has 3002 lines.
    lines.insert(lines.begin() + 2000, std::string(300 * 1024, 'M'));
    unit->upload.lines = lines.size();
    unit->upload.readRate = 8 << 20;
    ConnectTo(*unit);
    ChooseAndUpload(Joined(lines));
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }, 20s));
    EXPECT_EQ(Messages(), std::vector<QString>{kSuccess});
    EXPECT_TRUE(unit->UploadedLines() == lines);
}

// ---- Confirmation ----

TEST_F(FirmwareUpload, TheSuccessBoxComesBeforeTheBarEmptiesAndBeforeDwnLeavesTheQueue) {
    unit->upload.lines = 2;
    ConnectTo(*unit);
    ChooseAndUpload("a\r\nb\r\n");
    // Waits behind "DWN:" and shows when the queue moves on: it can be sent only after "DWN:" has
    // left.
    form->QueueCommand("SER:");
    int positionShown = -1;
    std::string headShown;
    std::size_t serialsSentWhileShown = 0;
    dialogs->whileOpen = [&](const FakeDialogs::Box&) {
        positionShown = form->ProgressBar->value();
        headShown = form->CommandQueue->front();
        // Runs the event loop inside the open box, so that a "SER:" sent too early would reach the
        // unit and be counted.
        RunFor(250ms);
        serialsSentWhileShown = Count(*unit, "SER:");
    };
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }));
    EXPECT_EQ(positionShown, 2);
    EXPECT_EQ(headShown, "DWN:");
    EXPECT_EQ(serialsSentWhileShown, 1u) << "only the connection's own query";
    EXPECT_EQ(form->ProgressBar->value(), 0);
    // The second "SER:" is the one queued above, released now that the box is closed and "DWN:" is
    // gone.
    EXPECT_TRUE(WaitUntil([&] { return Count(*unit, "SER:") == 2; }));
}

TEST_F(FirmwareUpload, AReplyDuringTheSuccessBoxCompletesOnlyTheCommandItWasRoutedTo) {
    unit->upload.lines = 1;
    ConnectTo(*unit);
    ChooseAndUpload("a\r\n");
    form->QueueCommand("SER:");
    dialogs->whileOpen = [&](const FakeDialogs::Box&) {
        // The second box calls this function too. Without the guard it would send another ACK from
        // inside each box; the count already includes the box now open, so 1 means the first.
        if (Messages().size() != 1) return;
        unit->SendToAll("ACK:\r\n");  // handed to HandleDownloadReply again: "DWN:" is still at the head
        // Holds the first box open until the second has come, so the inner reply removes "DWN:"
        // before the outer one resumes. The outer one must then not remove the "SER:" that has
        // moved to the head.
        WaitUntil([&] { return Messages().size() == 2; });
    };
    ASSERT_TRUE(WaitUntil([&] { return Messages().size() == 2; }));
    EXPECT_EQ(Messages(), (std::vector<QString>{kSuccess, kSuccess}));
    EXPECT_TRUE(WaitUntil([&] { return Count(*unit, "SER:") == 2; })) << "the command behind was lost";
    EXPECT_TRUE(WaitUntil([&] { return form->CommandQueue->empty(); }));
}

TEST_F(FirmwareUpload, UploadFileStaysDisabledAfterTheConfirmationUntilANewConnection) {
    unit->upload.lines = 1;
    ConnectTo(*unit);
    ChooseAndUpload("a\r\n");
    EXPECT_TRUE(form->UploadFile1->isEnabled()) << "enabled until the unit's first ACK";
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }));
    EXPECT_FALSE(form->UploadFile1->isEnabled());
    unit->CloseConnections();
    ASSERT_TRUE(WaitUntil([&] { return Status() == "Disconnected"; }));
    EXPECT_FALSE(form->UploadFile1->isEnabled());
    // Choosing to connect enables the action straight away; no event has been handled yet, so the
    // connection need not be up.
    form->Connect2->trigger();
    EXPECT_TRUE(form->UploadFile1->isEnabled());
}

// ---- An upload belongs to its connection ----

TEST_F(FirmwareUpload, ADwnChosenWhileConnectingGoesFirstOnThatConnection) {
    unit->upload.lines = 2;
    ListUnit(*unit);
    form->Connect2->trigger();
    // The connection is completed by the event loop, which has not run since the trigger, so the
    // file is chosen while the form is still connecting.
    ASSERT_FALSE(form->ClientSocket->Active());
    ChooseAndUpload("a\r\nb\r\n");
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }));
    EXPECT_EQ(unit->Commands().front().line, "DWN:");
    EXPECT_EQ(unit->UploadedLines(), (std::vector<std::string>{"a", "b"}));
}

// How far the upload has come when the connection ends: "DWN:" sent but unanswered, lines flowing,
// a line refused, the last line sent but unconfirmed, or an ERR shown.
enum class Stage { Requested, Streaming, Paused, AllSent, AfterErr };
enum class Ending { UnitCloses, UnitClosesMidUpload, UserDisconnects };

struct EndingCase {
    const char* what;
    Stage stage;
    Ending ending;
};

void PrintTo(const EndingCase& c, std::ostream* out) {
    *out << c.what;
}

class FirmwareUploadEnding : public FirmwareUpload, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(FirmwareUploadEnding, EndsTheUploadAndNothingOfItReachesTheNextUnit) {
    const Stage stage = GetParam().stage;
    // Set before the upload begins, because the unit itself then closes while lines are arriving;
    // the other two endings are triggered by hand further down.
    if (GetParam().ending == Ending::UnitClosesMidUpload) unit->upload.closeAfter = 1000;
    if (stage == Stage::Requested) unit->faults.silent.insert("DWN:");
    if (stage == Stage::AfterErr) unit->faults.replies["DWN:"] = "ERR:\r\n";
    if (stage == Stage::Paused) {
        ASSERT_NO_FATAL_FAILURE(UploadUntilPaused());
    } else if (stage == Stage::Streaming) {
        ConnectTo(*unit);
        ChooseAndUpload(Joined(BigLines()));
    } else {
        // Requested, AllSent and AfterErr share this short file. The unit's answer to "DWN:", set
        // above, decides which of them is reached. The five commands are the four queries and
        // "DWN:".
        ConnectTo(*unit);
        ChooseAndUpload("a\r\nb\r\n");
        ASSERT_TRUE(WaitUntil([&] { return unit->Commands().size() == 5; }));
    }
    if (stage == Stage::AllSent) {
        ASSERT_TRUE(WaitUntil([&] { return form->AllLinesSent; }));
    }
    if (stage == Stage::AfterErr) {
        ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }));
    }

    if (GetParam().ending == Ending::UnitCloses) unit->CloseConnections();
    if (GetParam().ending == Ending::UserDisconnects) form->Disconnect1->trigger();
    ASSERT_TRUE(WaitUntil([&] { return Status() == "Disconnected"; }));
    EXPECT_FALSE(form->NetTimer->isActive());
    EXPECT_FALSE(form->AllLinesSent);
    EXPECT_FALSE(QueueHoldsDownload());

    auto next = StartUnit();
    ASSERT_NE(next, nullptr);
    ConnectTo(*next);
    ASSERT_TRUE(WaitForQueries());
    // An ACK nobody asked for: if anything of the old upload were left, it would start the stream
    // on this unit or confirm the old one.
    next->SendToAll("ACK:\r\n");
    RunFor(100ms);
    EXPECT_EQ(Count(*next, "DWN:"), 0u);
    EXPECT_TRUE(next->UploadedLines().empty());
    EXPECT_EQ(Count(*next, "UID:?"), 1u) << "the next connection runs its queries as usual";
    const auto messages = Messages();
    // Counts the success text alone, because the AfterErr case already has an error box in the
    // list.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kSuccess), 0) << "no later reply may confirm it";
}

// Each stage appears at least once, and Paused with both the user's and the unit's ending.
INSTANTIATE_TEST_SUITE_P(
    Endings, FirmwareUploadEnding,
    ::testing::Values(EndingCase{"RequestedThenUnitCloses", Stage::Requested, Ending::UnitCloses},
                      EndingCase{"StreamingThenUnitCloses", Stage::Streaming, Ending::UnitClosesMidUpload},
                      EndingCase{"PausedThenUserDisconnects", Stage::Paused, Ending::UserDisconnects},
                      EndingCase{"PausedThenUnitCloses", Stage::Paused, Ending::UnitCloses},
                      EndingCase{"AllSentThenUserDisconnects", Stage::AllSent, Ending::UserDisconnects},
                      EndingCase{"AfterErrThenUnitCloses", Stage::AfterErr, Ending::UnitCloses}),
    [](const ::testing::TestParamInfo<EndingCase>& param) { return std::string(param.param.what); });

// ---- The window closing ----

TEST_F(FirmwareUpload, ClosingTheWindowInsideTheStreamsEventHandlingEndsTheStream) {
    ConnectTo(*unit);
    int closedAt = -1;
    // The bar moves just before the stream handles events: the close then runs inside the stream.
    QObject::connect(form->ProgressBar, &QProgressBar::valueChanged, form.get(), [&](int value) {
        // Skips the bar's return to 0 and further moves after the close. The zero timer puts the
        // close off until events are next handled, instead of closing the form from within the
        // bar's own signal.
        if (value > 0 && closedAt < 0)
            QTimer::singleShot(0, form.get(), [&] {
                closedAt = form->LineIndex;
                form->close();
            });
    });
    ChooseAndUpload(Joined(BigLines()));
    ASSERT_TRUE(WaitUntil([&] { return closedAt >= 0; }));
    RunFor(50ms);
    // Shows that the close came in mid-stream; after the last line the next check would prove
    // nothing.
    EXPECT_LT(closedAt, static_cast<int>(BigLines().size()));
    EXPECT_EQ(form->LineIndex, closedAt) << "the stream went on after the close";
    // The close releases the lines, so a stream that resumed after its event handling would have
    // none to read.
    EXPECT_EQ(form->FileLines, nullptr);
}

TEST_F(FirmwareUpload, ClosingTheWindowWhileTheStreamPausesDisarmsNetTimer) {
    ASSERT_NO_FATAL_FAILURE(UploadUntilPaused());
    const int paused = form->LineIndex;
    form->close();
    EXPECT_FALSE(form->NetTimer->isActive());
    // Long enough for several 10 ms ticks, any of which would offer a line again if the timer were
    // still armed.
    RunFor(50ms);
    EXPECT_EQ(form->LineIndex, paused);
}

}  // namespace
