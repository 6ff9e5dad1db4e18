#include <QAction>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QFile>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol/FirmwareLines.h"
#include "tests/support/FormFixture.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/SystemFiles.h"
#include "tests/support/Wait.h"
#include "platform/PeerIntake.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::FakeDialogs;
using testsupport::RunFor;
using testsupport::WaitUntil;

namespace {

// The boxes are compared with these texts as a whole, character for character, and the tests tell
// a confirmation from a refusal by them alone.
const QString kSuccess = QStringLiteral("Update sucessful! Please disconnect and restart the unit.");
const QString kError = QStringLiteral("Update error! Please restart the unit and try again.");

// Ends the last line too, so {"a", "b"} becomes the six bytes "a\r\nb\r\n" and an empty list an
// empty file.
std::string Joined(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines) bytes += line + "\r\n";
    return bytes;
}

// More than the connection's buffers hold, so that a unit that does not read makes the stream pause.
const std::vector<std::string>& BigLines() {
    // Built on first use and kept for the whole run, so callers may hold the reference. The 16000
    // lines of a little over 1000 bytes come to about 16 MB. The number in front makes each line
    // unique, so a lost, repeated or swapped line shows up in a comparison.
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> made;
        for (int i = 0; i < 16000; ++i)
            made.push_back(std::to_string(i) + ":" + std::string(1000, char('A' + i % 26)));
        return made;
    }();
    return lines;
}

// Counts whole-line matches since the unit started. The connection itself asks "SER:" once, so a
// count of 2 means that the one a test queued has been sent as well.
std::size_t Count(const sim::SimUnit& unit, const std::string& command) {
    return static_cast<std::size_t>(
        std::count_if(unit.Commands().begin(), unit.Commands().end(),
                      [&](const auto& received) { return received.line == command; }));
}

class FirmwareUpload : public testsupport::FormFixture {
protected:
    QString WriteFile(const std::string& bytes) {
        const QString path = folder.filePath(QStringLiteral("firmware-%1.hex").arg(++files));
        std::ofstream(path.toStdString(), std::ios::binary) << bytes;
        return path;
    }
    // Answers the open-file dialog with a file of these bytes and picks "&Upload File".
    void ChooseAndUpload(const std::string& bytes) {
        dialogs->files.push_back(WriteFile(bytes));
        form->UploadFile1->trigger();
    }
    std::vector<QString> Messages() const { return dialogs->Texts(FakeDialogs::Kind::Message); }
    bool QueueHoldsDownload() const {
        return std::count(form->CommandQueue->begin(), form->CommandQueue->end(), "DWN:") > 0;
    }
    // Uploads BigLines() to a unit that has stopped reading, and waits until the stream pauses.
    void UploadUntilPaused() {
        ConnectTo(*unit);
        unit->upload.readRate = 0;
        ChooseAndUpload(Joined(BigLines()));
        ASSERT_TRUE(WaitUntil([&] { return form->NetTimer->isActive(); }, 20s)) << "the stream never paused";
        // Paused for good: refused, and no further on after several offers. A first refusal may pass while
        // the unit's kernel still grows its window (Wine says a socket can take nothing while its own queue
        // drains into the kernel's).
        const QDeadlineTimer deadline(20s);
        for (int before = -1; form->LineIndex != before || !form->NetTimer->isActive(); RunFor(60ms)) {
            ASSERT_FALSE(deadline.hasExpired()) << "the stream never stopped";
            before = form->LineIndex;
        }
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
    // The unit confirms after storing this many lines, so the number has to be known before the
    // upload starts.
    unit->upload.lines = lines.size();
    ConnectTo(*unit);
    ChooseAndUpload(GetParam().bytes);
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }));
    EXPECT_EQ(Messages(), std::vector<QString>{kSuccess});
    EXPECT_EQ(unit->UploadedLines(), lines);
    EXPECT_EQ(form->ProgressBar->maximum(), static_cast<int>(lines.size()));
    EXPECT_EQ(form->ProgressBar->value(), 0);
    RunFor(50ms);
    // The unit keeps stored lines apart from commands. A stray line end or an extra line sent
    // after the last one would therefore turn up here as a command behind "DWN:".
    EXPECT_EQ(unit->Commands().back().line, "DWN:") << "nothing may follow the last line";
}

// CR LF, a lone LF and a lone CR each end a line. In "a\n\rb" the LF ends "a" and the CR then ends
// an empty line; in "a\r\r\nb\r" the first CR ends "a" and the CR LF ends the empty one. The NUL
// case needs the s suffix: a plain literal would be cut at the NUL before the code under test saw
// it.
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
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants each to be unique, so the labels are written
                             // without blanks.
                             return std::string(param.param.what);
                         });

// A file that would leave the unit with nothing, or with a damaged record in its flash, is refused before
// "DWN:" in the box a file that cannot be opened gets, naming what is wrong.
struct RefusedCase {
    const char* what;
    std::string bytes;
    std::string reason;  // after "Cannot upload file PATH: "
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.what;
}

class FirmwareUploadRefusedFile : public FirmwareUpload, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(FirmwareUploadRefusedFile, IsReportedBeforeDwnAndNothingGoesOut) {
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    const QString path = WriteFile(GetParam().bytes);
    dialogs->files.push_back(path);
    form->UploadFile1->trigger();
    ASSERT_TRUE(WaitUntil([&] { return !dialogs->boxes.empty(); }));
    EXPECT_EQ(dialogs->Texts(FakeDialogs::Kind::Error),
              std::vector<QString>{QStringLiteral("Cannot upload file %1: %2")
                                       .arg(path, QString::fromStdString(GetParam().reason))});
    EXPECT_FALSE(QueueHoldsDownload());
    RunFor(150ms);
    EXPECT_EQ(Count(*unit, "DWN:"), 0u);
    EXPECT_TRUE(unit->UploadedLines().empty());
    EXPECT_TRUE(form->UploadFile1->isEnabled()) << "another file can be chosen";
    EXPECT_TRUE(Messages().empty());
}

// Sound records, an extended linear address, data and the end record, with `dataRecord` as line 1000.
std::string HexFile(const std::string& dataRecord) {
    std::string file = ":020000040800F2\r\n";
    for (int i = 2; i < 1000; ++i) file += ":10010000214601360121470136007EFE09D2190140\r\n";
    return file + dataRecord + "\r\n:00000001FF\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Files, FirmwareUploadRefusedFile,
    ::testing::Values(RefusedCase{"Empty", "", "holds no lines to send."},
                      RefusedCase{"BlankLinesOnly", "\r\n \r\n\t\n\n", "holds no lines to send."},
                      RefusedCase{"ChecksumChanged", HexFile(":10010000214601360121470136007EFE09D2190141"),
                                  "line 1000: checksum is 0x41, the record's other bytes call for 0x40."},
                      RefusedCase{"RecordReplacedByText", HexFile("not a record"),
                                  "line 1000: the line does not start with ':' as every record does."}),
    [](const ::testing::TestParamInfo<RefusedCase>& param) { return std::string(param.param.what); });

TEST_F(FirmwareUpload, CancellingOrAFileThatCannotBeOpenedChangesNothing) {
    unit->faults.silent.insert("DWN:");
    ConnectTo(*unit);
    ChooseAndUpload("a\r\nb\r\n");
    ASSERT_EQ(form->FileLines->Count(), 2);
    form->AllLinesSent = true;  // must not be touched
    const std::deque<std::string> queued = *form->CommandQueue;

    form->UploadFile1->trigger();  // the dialog cancelled
    // A device and a pipe that nobody writes open, but read they would hold the window's one thread for
    // ever (/dev/zero filling the memory as it goes): they are refused as files that cannot be opened.
    const QString pipe = QString::fromStdString(testsupport::UnwrittenPipe(folder.path().toStdString()));
    // The box gives the path as the user chose it, whatever its characters.
    QStringList paths{folder.filePath(QStringLiteral("no-such-file.hex")), folder.path(),
                      folder.filePath(QStringLiteral("firmware-\u00e9t\u00e9-\u65e5\u672c.hex")), pipe};
    for (const std::string& device : testsupport::DevicePaths(folder.path().toStdString()))
        paths.push_back(QString::fromStdString(device));
    for (const QString& path : paths) {
        dialogs->files.push_back(path);
        form->UploadFile1->trigger();
        ASSERT_FALSE(dialogs->boxes.empty());
        EXPECT_EQ(dialogs->boxes.back().text.toStdString(), QStringLiteral("Cannot open file %1.").arg(path).toStdString());
    }
    EXPECT_EQ(dialogs->Texts(FakeDialogs::Kind::Error).size(), static_cast<std::size_t>(paths.size()));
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
    // Four replies answer the connection's own queries; the fifth is the one to "DWN:" under test.
    ASSERT_TRUE(WaitUntil([&] { return unit->RepliesSentAt().size() == 5; }));
    RunFor(150ms);
    EXPECT_TRUE(dialogs->boxes.empty());
    EXPECT_EQ(form->CommandQueue->front(), "DWN:");
    EXPECT_FALSE(form->AllLinesSent);
    EXPECT_TRUE(form->UploadFile1->isEnabled());
    // Still the range from before the upload. A stream that had started would have set it to 2,
    // the number of lines in the file.
    EXPECT_EQ(form->ProgressBar->maximum(), 100);
    EXPECT_FALSE(form->NetTimer->isActive());
    EXPECT_TRUE(unit->UploadedLines().empty());
}

INSTANTIATE_TEST_SUITE_P(Replies, FirmwareUploadIgnored,
                         ::testing::Values(IgnoredCase{"LowerCaseAck", "ack:\r\n"},
                                           IgnoredCase{"AckWithoutColon", "ACK\r\n"}),
                         [](const ::testing::TestParamInfo<IgnoredCase>& param) {
                             return std::string(param.param.what);
                         });

// A refused request is over: it holds back nothing queued behind it, and "&Upload File" can ask again.
class FirmwareUploadRefused : public FirmwareUpload, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(FirmwareUploadRefused, ShowsTheErrorBoxLeavesTheQueueAndAFurtherUploadGoesThrough) {
    unit->faults.replies["DWN:"] = GetParam().reply;
    ConnectTo(*unit);
    // With the queries out of the way "DWN:" goes out at once, and "SER:" is certain to stand
    // behind it when the refusal arrives.
    ASSERT_TRUE(WaitForQueries());
    ChooseAndUpload("a\r\nb\r\n");
    form->QueueCommand("SER:");
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }));
    EXPECT_EQ(Messages(), std::vector<QString>{kError});
    // The second "SER:" can go out only after the refused "DWN:" has left the head of the queue.
    EXPECT_TRUE(WaitUntil([&] { return Count(*unit, "SER:") == 2; })) << "the queue stayed stuck";
    EXPECT_FALSE(QueueHoldsDownload());
    EXPECT_TRUE(form->UploadFile1->isEnabled());

    unit->faults.replies.erase("DWN:");
    unit->upload.lines = 2;
    ChooseAndUpload("c\r\nd\r\n");
    ASSERT_TRUE(WaitUntil([&] { return Messages().size() == 2; }));
    EXPECT_EQ(Messages(), (std::vector<QString>{kError, kSuccess}));
    EXPECT_EQ(Count(*unit, "DWN:"), 2u);
    // Only the second file's lines are stored: the refusal came before any line of the first was
    // sent.
    EXPECT_EQ(unit->UploadedLines(), (std::vector<std::string>{"c", "d"}));
    EXPECT_TRUE(dialogs->Texts(FakeDialogs::Kind::Error).empty());
}

INSTANTIATE_TEST_SUITE_P(Replies, FirmwareUploadRefused,
                         ::testing::Values(IgnoredCase{"Err", "ERR:\r\n"}, IgnoredCase{"Nak", "NAK:\r\n"}),
                         [](const ::testing::TestParamInfo<IgnoredCase>& param) {
                             return std::string(param.param.what);
                         });

// ---- The stream ----

TEST_F(FirmwareUpload, ARefusedLineIsOfferedAgainEveryTenMillisecondsAndArrivesNext) {
    ASSERT_NO_FATAL_FAILURE(UploadUntilPaused());
    const int paused = form->LineIndex;
    const int shown = form->ProgressBar->value();
    EXPECT_LT(shown, paused) << "the bar counts the lines the unit took, not those handed on";
    std::vector<std::chrono::steady_clock::time_point> ticks;
    QObject::connect(form->NetTimer, &QTimer::timeout, form.get(),
                     [&] { ticks.push_back(std::chrono::steady_clock::now()); });
    RunFor(80ms);
    ASSERT_GE(ticks.size(), 2u);
    for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 9ms);
    // Offered again, and not taken while the unit reads nothing. Under Wine its own queue may still be
    // draining into the kernel's, however long the stream stood, and the line then goes out, as it should.
    if (!PeerIntake::KeepsUnsentBytes()) {
        EXPECT_EQ(form->LineIndex, paused);
    }
    // The unit's kernel may still take some of what was handed on; never the refused line.
    EXPECT_LT(form->ProgressBar->value(), paused);

    unit->upload.lines = BigLines().size();
    ResumeReading();
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }, 20s));
    EXPECT_EQ(Messages(), std::vector<QString>{kSuccess});
    EXPECT_TRUE(unit->UploadedLines() == BigLines()) << "every line whole, in order, once";
}

TEST_F(FirmwareUpload, AnAckMidStreamStartsItOverFromTheFirstLine) {
    ASSERT_NO_FATAL_FAILURE(UploadUntilPaused());
    const int paused = form->LineIndex;
    // A wrong range set on purpose: only a real restart puts it back to 16000.
    form->ProgressBar->setMaximum(1);
    unit->SendToAll("ACK:\r\n");
    // The unit still reads nothing, so the restarted stream soon pauses again, below the point it
    // had reached with empty buffers.
    ASSERT_TRUE(WaitUntil([&] { return form->LineIndex < paused; }));
    EXPECT_EQ(form->ProgressBar->maximum(), static_cast<int>(BigLines().size()));
    EXPECT_LE(form->ProgressBar->value(), form->LineIndex);

    ResumeReading();
    const auto& lines = BigLines();
    const auto& stored = unit->UploadedLines();
    // No line count was given to the unit, so no confirmation can be waited for. The last line
    // arrives only in the second pass, since the first one paused before it. `stored` refers to
    // the unit's own list and grows during the wait.
    ASSERT_TRUE(
        WaitUntil([&] { return stored.size() > lines.size() && stored.back() == lines.back(); }, 20s));
    // The lines taken before the restart, each whole, then the file again from its first line.
    const std::size_t before = stored.size() - lines.size();
    // Lines already handed on cannot be called back, so all of them arrive before the new start.
    // Had 5000 been taken, the unit would end with 21000 lines and `before` would be 5000.
    EXPECT_GE(before, static_cast<std::size_t>(paused));
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + static_cast<long>(before), lines.begin()));
    EXPECT_TRUE(std::equal(stored.begin() + static_cast<long>(before), stored.end(), lines.begin()));
    EXPECT_TRUE(form->AllLinesSent);
    // The "ACK" came before all lines were sent, so it was spent on the restart and confirms
    // nothing.
    EXPECT_TRUE(Messages().empty());
}

TEST_F(FirmwareUpload, AnErrMidStreamShowsItsBoxAndTheStreamGoesOn) {
    ASSERT_NO_FATAL_FAILURE(UploadUntilPaused());
    std::vector<int> positionsShown;
    std::vector<int> positionsAfterTheErrBox;
    // Records only moves made after the first box has opened. valueChanged is emitted on a real
    // change alone, so a bar that already stood at 0 gives no signal when it is reset; hence the
    // condition further down.
    QObject::connect(form->ProgressBar, &QProgressBar::valueChanged, form.get(), [&](int value) {
        if (!positionsShown.empty()) positionsAfterTheErrBox.push_back(value);
    });
    dialogs->whileOpen = [&](const FakeDialogs::Box&) {
        positionsShown.push_back(form->ProgressBar->value());
    };
    unit->SendToAll("ERR:\r\n");
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }));
    EXPECT_EQ(Messages(), std::vector<QString>{kError});
    // Back to 0 once the box is closed; from there it follows the lines the unit takes.
    if (positionsShown[0] > 0) {
        ASSERT_FALSE(positionsAfterTheErrBox.empty());
        EXPECT_EQ(positionsAfterTheErrBox[0], 0);
    }
    EXPECT_TRUE(form->NetTimer->isActive()) << "the stream is still paused, not ended";

    unit->upload.lines = BigLines().size();
    ResumeReading();
    ASSERT_TRUE(WaitUntil([&] { return Messages().size() == 2; }, 20s));
    EXPECT_EQ(Messages()[1], kSuccess);
    // The second entry was taken while the success box was open, before the bar is emptied again.
    EXPECT_EQ(positionsShown[1], static_cast<int>(BigLines().size())) << "the bar climbed again";
    EXPECT_TRUE(unit->UploadedLines() == BigLines());
}

TEST_F(FirmwareUpload, AStreamWaitsUnderAnErrBoxWhileRepliesGoOnAndCarriesOnOnceItCloses) {
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    // Enough lines that the stream is still under way when the unit's "ERR" comes back; the unit reads
    // as fast as it can, so the stream never pauses and the box opens inside it.
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) lines.push_back(std::to_string(i) + ":" + std::string(60, 'S'));
    unit->upload.lines = lines.size();
    ConnectTo(*unit);
    bool errSent = false;
    QObject::connect(form->ProgressBar, &QProgressBar::valueChanged, form.get(), [&](int value) {
        if (value > 0 && !std::exchange(errSent, true)) unit->SendToAll("ERR:\r\n");
    });
    struct Open {
        int lineIndex = -1;
        bool streamPaused = false;
        int linesUnderTheBox = -1;
        std::size_t boxesMeanwhile = 0;
    } open;
    dialogs->whileOpen = [&](const FakeDialogs::Box& box) {
        if (box.text != kError || open.lineIndex >= 0) return;  // the second "ERR" box closes at once
        open.lineIndex = form->LineIndex;
        open.streamPaused = form->NetTimer->isActive();
        unit->SendToAll("ERR:\r\n");  // replies are still handled under a modal box
        WaitUntil([&] { return Messages().size() == 2; });
        RunFor(200ms);
        open.linesUnderTheBox = form->LineIndex - open.lineIndex;
        open.boxesMeanwhile = Messages().size() - 1;
    };
    ChooseAndUpload(Joined(lines));
    ASSERT_TRUE(WaitUntil([&] { return open.linesUnderTheBox >= 0; }));
    ASSERT_FALSE(open.streamPaused) << "the box was to open inside the running stream";
    EXPECT_LT(open.lineIndex, static_cast<int>(lines.size())) << "the stream had ended";
    EXPECT_EQ(open.linesUnderTheBox, 0) << "the stream went on under the box";
    EXPECT_EQ(open.boxesMeanwhile, 1u) << "a reply under the box was not handled";

    ASSERT_TRUE(WaitUntil([&] { return Messages().size() == 3; }, 20s));
    EXPECT_EQ(Messages(), (std::vector<QString>{kError, kError, kSuccess}));
    EXPECT_TRUE(unit->UploadedLines() == lines) << "every line whole, in order, once";
}

TEST_F(FirmwareUpload, TheUnitStoresExactlyTheFilesLinesThroughPartlyTakenLines) {
    // Lines longer than the connection's buffer are always taken in parts.
    std::vector<std::string> lines;
    // Lengths run from 0 to 96 and start again, so empty lines, as at 0 and 97, are mixed in with
    // the short ones.
    for (int i = 0; i < 3000; ++i)
        lines.push_back(std::string(static_cast<std::size_t>(i % 97), char('a' + i % 26)));
    // 614400 bytes in one line. The next insertion counts positions after this one, so the two
    // long lines sit at 1000 and 2000 of 3002.
    lines.insert(lines.begin() + 1000, std::string(600 * 1024, 'L'));
    lines.insert(lines.begin() + 2000, std::string(300 * 1024, 'M'));
    unit->upload.lines = lines.size();
    // A limited rate keeps the unit reading while the stream catches up with it again and again,
    // so lines are cut at many different points.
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
    form->QueueCommand("SER:");
    int positionShown = -1;
    std::string headShown;
    std::size_t serialsSentWhileShown = 0;
    dialogs->whileOpen = [&](const FakeDialogs::Box&) {
        positionShown = form->ProgressBar->value();
        headShown = form->CommandQueue->front();
        // Time enough for the queue to send "SER:" if "DWN:" had been taken off before the box was
        // closed.
        RunFor(250ms);
        serialsSentWhileShown = Count(*unit, "SER:");
    };
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }));
    EXPECT_EQ(positionShown, 2);
    EXPECT_EQ(headShown, "DWN:");
    EXPECT_EQ(serialsSentWhileShown, 1u) << "only the connection's own query";
    EXPECT_EQ(form->ProgressBar->value(), 0);
    EXPECT_TRUE(WaitUntil([&] { return Count(*unit, "SER:") == 2; }));
}

TEST_F(FirmwareUpload, AReplyDuringTheSuccessBoxCompletesOnlyTheCommandItWasRoutedTo) {
    unit->upload.lines = 1;
    ConnectTo(*unit);
    ChooseAndUpload("a\r\n");
    form->QueueCommand("SER:");
    dialogs->whileOpen = [&](const FakeDialogs::Box&) {
        // Runs for each box. Without this guard the second box would send another "ACK" and bring
        // up a third, and so on.
        if (Messages().size() != 1) return;
        unit->SendToAll("ACK:\r\n");  // handed to HandleDownloadReply again: "DWN:" is still at the head
        WaitUntil([&] { return Messages().size() == 2; });
    };
    ASSERT_TRUE(WaitUntil([&] { return Messages().size() == 2; }));
    EXPECT_EQ(Messages(), (std::vector<QString>{kSuccess, kSuccess}));
    // Both confirmations belong to the same "DWN:". If each removed whatever stood at the head,
    // the second would take "SER:" away unsent.
    EXPECT_TRUE(WaitUntil([&] { return Count(*unit, "SER:") == 2; })) << "the command behind was lost";
    EXPECT_TRUE(WaitUntil([&] { return form->CommandQueue->empty(); }));
}

// A unit that answers "ACK" once every line was handed on but long before it had taken them all has not
// stored the file it confirms: whatever it does next, the window ends the upload with one error box.
enum class AfterTheEarlyAck { TakesTheRest, AnswersErrAndTakesTheRest, ClosesTheConnection };

struct EarlyAckCase {
    const char* what;
    AfterTheEarlyAck then;
};

void PrintTo(const EarlyAckCase& c, std::ostream* out) {
    *out << c.what;
}

class EarlyAck : public FirmwareUpload, public ::testing::WithParamInterface<EarlyAckCase> {};

TEST_P(EarlyAck, EndsTheUploadWithOneErrorBoxOnceTheUnitTookEveryLineOrLeft) {
    if (!PeerIntake::Exact()) GTEST_SKIP() << "this system counts what a unit took only as a bound";
    // An embedded unit: 4 KiB of receive buffer, read at 40 KB/s; the file takes it about a second.
    unit = StartUnit({}, 4096);
    ASSERT_NE(unit, nullptr);
    unit->upload.readRate = 40000;
    std::vector<std::string> lines;
    for (int i = 0; i < 1600; ++i) lines.push_back(std::to_string(i) + ":" + std::string(20, 'E'));
    unit->upload.lines = lines.size();
    unit->upload.finalReply.clear();  // it answered already; with every line taken it takes commands again
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    std::size_t storedUnderTheBox = 0;
    dialogs->whileOpen = [&](const FakeDialogs::Box&) {
        storedUnderTheBox = unit->UploadedLines().size();
        unit->SendToAll("ACK:\r\n");  // nothing the unit says now is taken for an answer any more
        RunFor(100ms);
    };
    ChooseAndUpload(Joined(lines));
    ASSERT_TRUE(WaitUntil([&] { return form->AllLinesSent; }));
    ASSERT_LT(unit->UploadedLines().size(), lines.size() / 2);
    unit->SendToAll("ACK:\r\n");
    RunFor(200ms);
    EXPECT_TRUE(dialogs->boxes.empty()) << "a verdict with most lines still on their way";
    EXPECT_LT(form->ProgressBar->value(), form->ProgressBar->maximum());

    const AfterTheEarlyAck then = GetParam().then;
    if (then == AfterTheEarlyAck::AnswersErrAndTakesTheRest) unit->SendToAll("ERR:\r\n");
    if (then == AfterTheEarlyAck::ClosesTheConnection) unit->CloseConnections();
    ASSERT_TRUE(WaitUntil([&] { return !dialogs->boxes.empty(); }, 10s)) << "the window waits for ever";
    RunFor(300ms);
    EXPECT_EQ(Messages(), std::vector<QString>{kError});
    EXPECT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(form->ProgressBar->value(), 0);
    EXPECT_FALSE(QueueHoldsDownload());
    if (then == AfterTheEarlyAck::ClosesTheConnection) {
        EXPECT_EQ(Status(), "Disconnected");
        return;
    }
    // Once its TCP has taken the last line, the unit has at most its kernel buffer (which Linux doubles) and
    // the simulated unit's read-ahead still to read: 12 KiB, some 450 lines.
    EXPECT_GT(storedUnderTheBox + 12 * 1024 / 27, lines.size())
        << "the verdict came before the unit had them";
    EXPECT_TRUE(unit->UploadedLines() == lines) << "every line whole, in order, once";
    EXPECT_EQ(Status(), "Connected");
    form->QueueCommand("SER:");
    EXPECT_TRUE(WaitUntil([&] { return Count(*unit, "SER:") == 2; }))
        << "the download command holds the queue";
}

INSTANTIATE_TEST_SUITE_P(
    Then, EarlyAck,
    ::testing::Values(EarlyAckCase{"TakesTheRest", AfterTheEarlyAck::TakesTheRest},
                      EarlyAckCase{"AnswersErrAndTakesTheRest", AfterTheEarlyAck::AnswersErrAndTakesTheRest},
                      EarlyAckCase{"ClosesTheConnection", AfterTheEarlyAck::ClosesTheConnection}),
    [](const ::testing::TestParamInfo<EarlyAckCase>& param) { return std::string(param.param.what); });

TEST_F(FirmwareUpload, UploadFileStaysDisabledAfterTheConfirmationUntilANewConnection) {
    unit->upload.lines = 1;
    ConnectTo(*unit);
    ChooseAndUpload("a\r\n");
    EXPECT_TRUE(form->UploadFile1->isEnabled()) << "enabled until the unit's first ACK";
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }));
    EXPECT_FALSE(form->UploadFile1->isEnabled());
    unit->CloseConnections();
    ASSERT_TRUE(WaitUntil([&] { return Status() == "Disconnected"; }));
    // The end of the connection alone does not enable it again; that comes with the next attempt.
    EXPECT_FALSE(form->UploadFile1->isEnabled());
    form->Connect2->trigger();
    // Checked without waiting, so it is enabled as soon as the attempt starts and not only when
    // the connection is up. A file can therefore be chosen while connecting.
    EXPECT_TRUE(form->UploadFile1->isEnabled());
}

// ---- Memory ----

enum class UploadEndsBy { Confirmation, RefusedRequest, UnitClosesMidStream, UserDisconnectsMidStream };

struct ReleaseCase {
    const char* what;
    UploadEndsBy end;
};

void PrintTo(const ReleaseCase& c, std::ostream* out) {
    *out << c.what;
}

class FirmwareUploadRelease : public FirmwareUpload, public ::testing::WithParamInterface<ReleaseCase> {};

// A firmware file may be as large as the memory: it is not kept once its upload is over, however it ended.
TEST_P(FirmwareUploadRelease, TheFilesLinesAreReleasedWhenTheUploadEnds) {
    const UploadEndsBy end = GetParam().end;
    if (end == UploadEndsBy::RefusedRequest) unit->faults.replies["DWN:"] = "ERR:\r\n";
    if (end == UploadEndsBy::Confirmation || end == UploadEndsBy::RefusedRequest) {
        unit->upload.lines = 2;
        ConnectTo(*unit);
        ChooseAndUpload("a\r\nb\r\n");
        ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }));
    } else {
        ASSERT_NO_FATAL_FAILURE(UploadUntilPaused());
        if (end == UploadEndsBy::UnitClosesMidStream)
            unit->CloseConnections();
        else
            form->Disconnect1->trigger();
        ASSERT_TRUE(WaitUntil([&] { return Status() == "Disconnected"; }));
    }
    EXPECT_EQ(form->FileLines->Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, FirmwareUploadRelease,
    ::testing::Values(ReleaseCase{"Confirmation", UploadEndsBy::Confirmation},
                      ReleaseCase{"RefusedRequest", UploadEndsBy::RefusedRequest},
                      ReleaseCase{"UnitClosesMidStream", UploadEndsBy::UnitClosesMidStream},
                      ReleaseCase{"UserDisconnectsMidStream", UploadEndsBy::UserDisconnectsMidStream}),
    [](const ::testing::TestParamInfo<ReleaseCase>& param) { return std::string(param.param.what); });

// Sound data records, about `bytes` of them, and the end record: a file that takes the window several
// steps to read and check.
std::vector<std::string> LargeHexLines(std::size_t bytes) {
    std::vector<std::string> lines;
    for (std::size_t size = 0; size < bytes; size += 45)
        lines.push_back(":10010000214601360121470136007EFE09D2190140");
    lines.push_back(":00000001FF");
    return lines;
}

TEST_F(FirmwareUpload, ALargeFileIsReadInStepsBetweenTheWindowsEventsAndArrivesWhole) {
    const auto lines = LargeHexLines(48 << 20);
    unit->upload.lines = lines.size();
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, form.get(), [&] { ++ticks; });
    tick.start(1ms);
    ChooseAndUpload(Joined(lines));
    ASSERT_FALSE(QueueHoldsDownload()) << "read in one go";
    ASSERT_TRUE(WaitUntil([&] { return QueueHoldsDownload() || !dialogs->boxes.empty(); }, 20s));
    EXPECT_GE(ticks, 1) << "no event was handled while the file was read";
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }, 60s));
    EXPECT_EQ(Messages(), std::vector<QString>{kSuccess});
    EXPECT_TRUE(unit->UploadedLines() == lines);
}

TEST_F(FirmwareUpload, AConnectionThatEndsWhileTheFileIsReadGetsNothingAndTheUserIsTold) {
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    const QString path = WriteFile(Joined(LargeHexLines(48 << 20)));
    dialogs->files.push_back(path);
    form->UploadFile1->trigger();
    ASSERT_FALSE(QueueHoldsDownload()) << "read in one go";
    unit->CloseConnections();
    ASSERT_TRUE(WaitUntil([&] { return !dialogs->boxes.empty(); }, 20s));
    RunFor(150ms);
    EXPECT_EQ(dialogs->Texts(FakeDialogs::Kind::Error),
              std::vector<QString>{
                  QStringLiteral("Cannot upload file %1: the connection to the unit has ended.").arg(path)});
    EXPECT_EQ(Count(*unit, "DWN:"), 0u);
    EXPECT_FALSE(QueueHoldsDownload());
}

// ---- An upload belongs to its connection ----

TEST_F(FirmwareUpload, ADwnChosenWhileConnectingGoesFirstOnThatConnection) {
    unit->upload.lines = 2;
    // Only puts the unit in the list. ConnectTo is avoided here because the file has to be chosen
    // before the connection is up.
    ListUnit(*unit);
    form->Connect2->trigger();
    ASSERT_FALSE(form->ClientSocket->Active());
    ChooseAndUpload("a\r\nb\r\n");
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }));
    // The connection's own queries must queue behind a request that is already waiting.
    EXPECT_EQ(unit->Commands().front().line, "DWN:");
    EXPECT_EQ(unit->UploadedLines(), (std::vector<std::string>{"a", "b"}));
}

// How far the upload has come when the connection ends. Each stage leaves something different
// behind: a queued request, a running stream, an armed timer, a set AllLinesSent or a refusal
// already shown.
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
    form->show();
    const auto drawnBar = [&] { return form->ProgressBar->grab().toImage(); };
    const QImage barAtStart = drawnBar();
    const Stage stage = GetParam().stage;
    // Set in advance, because the unit itself has to cut the stream while it runs; neither of the
    // two explicit endings further down applies to this case.
    if (GetParam().ending == Ending::UnitClosesMidUpload) unit->upload.closeAfter = 1000;
    if (stage == Stage::Requested) unit->faults.silent.insert("DWN:");
    if (stage == Stage::AfterErr) unit->faults.replies["DWN:"] = "ERR:\r\n";
    if (stage == Stage::Paused) {
        ASSERT_NO_FATAL_FAILURE(UploadUntilPaused());
    } else if (stage == Stage::Streaming) {
        ConnectTo(*unit);
        ChooseAndUpload(Joined(BigLines()));
    } else {
        ConnectTo(*unit);
        ChooseAndUpload("a\r\nb\r\n");
        // Four queries and then "DWN:", so the request has reached the unit, whatever it makes of
        // it.
        ASSERT_TRUE(WaitUntil([&] { return unit->Commands().size() == 5; }));
    }
    if (stage == Stage::AllSent) {
        // Both lines are out, but the unit was told no line count and does not confirm, which
        // holds the upload at this stage.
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
    // Beside "Disconnected", a part-filled or full bar would read as an upload still going or done.
    EXPECT_EQ(drawnBar(), barAtStart) << "the bar keeps the cut upload's position";

    auto next = StartUnit();
    ASSERT_NE(next, nullptr);
    ConnectTo(*next);
    ASSERT_TRUE(WaitForQueries());
    // An "ACK" nobody asked for: a "DWN:" left in the queue would take it as leave to stream, and
    // a leftover AllLinesSent as a confirmation.
    next->SendToAll("ACK:\r\n");
    RunFor(100ms);
    EXPECT_EQ(Count(*next, "DWN:"), 0u);
    EXPECT_TRUE(next->UploadedLines().empty());
    EXPECT_EQ(Count(*next, "UID:?"), 1u) << "the next connection runs its queries as usual";
    // Messages() returns a new vector on each call, so begin() and end() have to come from one
    // kept copy.
    const auto messages = Messages();
    // Only confirmations are counted, since the stage after "ERR" rightly leaves its error box in
    // the list.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kSuccess), 0) << "no later reply may confirm it";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, FirmwareUploadEnding,
    ::testing::Values(EndingCase{"RequestedThenUnitCloses", Stage::Requested, Ending::UnitCloses},
                      EndingCase{"StreamingThenUnitCloses", Stage::Streaming, Ending::UnitClosesMidUpload},
                      EndingCase{"PausedThenUserDisconnects", Stage::Paused, Ending::UserDisconnects},
                      EndingCase{"PausedThenUnitCloses", Stage::Paused, Ending::UnitCloses},
                      EndingCase{"AllSentThenUserDisconnects", Stage::AllSent, Ending::UserDisconnects},
                      EndingCase{"AfterErrThenUnitCloses", Stage::AfterErr, Ending::UnitCloses}),
    [](const ::testing::TestParamInfo<EndingCase>& param) { return std::string(param.param.what); });

// ---- A file chosen while the dialog was open over a stream or a connection's end ----

// Lines of a second file as many as the first's, each telling itself apart from the first's.
std::vector<std::string> OtherLines(std::size_t count) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) lines.push_back("B" + std::to_string(i));
    return lines;
}

enum class UnderTheDialog { StreamEnds, StreamPauses };

struct SecondFileCase {
    const char* what;
    UnderTheDialog under;
};

void PrintTo(const SecondFileCase& c, std::ostream* out) {
    *out << c.what;
}

class SecondFileOverAStream : public FirmwareUpload, public ::testing::WithParamInterface<SecondFileCase> {};

// "&Upload File" stays enabled until the unit's first "ACK": chosen again before it, the dialog is still
// open when that "ACK" starts the first file's stream.
TEST_P(SecondFileOverAStream, IsDroppedAndTheUnitGetsTheFirstFileAloneAndItsConfirmation) {
    const bool pauses = GetParam().under == UnderTheDialog::StreamPauses;
    // Two lines are gone before the dialog closes; the big file cannot finish while the unit reads
    // nothing. So one case has a finished stream under the dialog, the other a paused one.
    const std::vector<std::string> first = pauses ? BigLines() : std::vector<std::string>{"A0", "A1"};
    unit->upload.lines = first.size();
    unit->upload.finalReply = "";  // the test confirms, when it is ready to
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    if (pauses) unit->upload.readRate = 0;
    ChooseAndUpload(Joined(first));
    form->QueueCommand("SER:");  // waits behind the upload

    const QString second = WriteFile(Joined(OtherLines(first.size())));
    bool streamedUnderTheDialog = false;
    // Runs inside the trigger below, as the nested event loop of a real dialog would. The second
    // file becomes the answer only after the first stream has got to the wanted point.
    dialogs->whileFileDialogOpen = [&] {
        streamedUnderTheDialog = WaitUntil(
            [&] {
                return pauses ? form->NetTimer->isActive() : unit->UploadedLines().size() == first.size();
            },
            20s);
        dialogs->files.push_back(second);
    };
    ASSERT_TRUE(form->UploadFile1->isEnabled());
    form->UploadFile1->trigger();
    dialogs->whileFileDialogOpen = nullptr;
    ASSERT_TRUE(streamedUnderTheDialog);
    // The first request keeps its place until it is confirmed, so 1 is that one alone and a second
    // entry would be the new file's.
    EXPECT_EQ(std::count(form->CommandQueue->begin(), form->CommandQueue->end(), "DWN:"), 1)
        << "the second file was queued";

    if (pauses) ResumeReading();
    // The confirmation may be sent only after this. An "ACK" that came before AllLinesSent was set
    // would start the first file over.
    ASSERT_TRUE(
        WaitUntil([&] { return unit->UploadedLines().size() == first.size() && form->AllLinesSent; }, 20s));
    unit->SendToAll("ACK:\r\n");
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }));
    EXPECT_EQ(Messages(), std::vector<QString>{kSuccess});
    EXPECT_TRUE(unit->UploadedLines() == first) << "the unit got lines of the second file";
    EXPECT_TRUE(WaitUntil([&] { return Count(*unit, "SER:") == 2; })) << "the queue stayed stuck";
    RunFor(150ms);
    EXPECT_EQ(Count(*unit, "DWN:"), 1u);
    // With no "DWN:" of their own, the second file's lines would reach a unit that is no longer
    // storing and be taken as commands.
    EXPECT_EQ(Count(*unit, "B0"), 0u) << "the second file's lines went out as commands";
    EXPECT_TRUE(dialogs->Texts(FakeDialogs::Kind::Error).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SecondFileOverAStream,
    ::testing::Values(SecondFileCase{"StreamEndsUnderTheDialog", UnderTheDialog::StreamEnds},
                      SecondFileCase{"StreamPausesUnderTheDialog", UnderTheDialog::StreamPauses}),
    [](const ::testing::TestParamInfo<SecondFileCase>& param) { return std::string(param.param.what); });

enum class Lost { UnitCloses, AttemptFails };

struct LostCase {
    const char* what;
    Lost lost;
};

void PrintTo(const LostCase& c, std::ostream* out) {
    *out << c.what;
}

class FileOverALostConnection : public FirmwareUpload, public ::testing::WithParamInterface<LostCase> {};

// The connection, or the attempt under way, that the dialog was opened on ends while it is open: the file
// chosen then must neither vanish without a word nor go to the unit of a later connection.
TEST_P(FileOverALostConnection, IsReportedAndReachesNoUnit) {
    // One case loses a working connection, the other an attempt that never becomes one. For the
    // second, the address is a fresh one on which the test starts no unit.
    if (GetParam().lost == Lost::UnitCloses) {
        ConnectTo(*unit);
        ASSERT_TRUE(WaitForQueries());
    } else {
        form->ComboBox1->addItem(testsupport::FreshLoopbackAddress().toString() + QStringLiteral(" - gone"));
        form->Connect2->setEnabled(true);
        form->Connect2->trigger();
        ASSERT_EQ(Status(), "Connecting...");
    }
    const QString path = WriteFile("a\r\nb\r\n");
    dialogs->whileFileDialogOpen = [&] {
        // The failing attempt needs no help and ends by itself during the wait. The path is
        // offered only afterwards, so the file is chosen when there is nothing left to send it to.
        if (GetParam().lost == Lost::UnitCloses) unit->CloseConnections();
        WaitUntil([&] { return Status() == "Disconnected"; });
        dialogs->files.push_back(path);
    };
    ASSERT_TRUE(form->UploadFile1->isEnabled());
    form->UploadFile1->trigger();
    dialogs->whileFileDialogOpen = nullptr;
    ASSERT_EQ(Status(), "Disconnected");

    EXPECT_EQ(dialogs->Texts(FakeDialogs::Kind::Error),
              std::vector<QString>{
                  QStringLiteral("Cannot upload file %1: the connection to the unit has ended.").arg(path)});
    EXPECT_FALSE(QueueHoldsDownload());
    // Nothing is connected, so a further file could not go anywhere until a new attempt starts.
    EXPECT_FALSE(form->UploadFile1->isEnabled());

    auto next = StartUnit();
    ASSERT_NE(next, nullptr);
    ConnectTo(*next);
    ASSERT_TRUE(WaitForQueries());
    RunFor(150ms);
    EXPECT_EQ(Count(*next, "DWN:"), 0u);
    EXPECT_TRUE(next->UploadedLines().empty());
}

INSTANTIATE_TEST_SUITE_P(Endings, FileOverALostConnection,
                         ::testing::Values(LostCase{"UnitClosesTheConnection", Lost::UnitCloses},
                                           LostCase{"AttemptFails", Lost::AttemptFails}),
                         [](const ::testing::TestParamInfo<LostCase>& param) {
                             return std::string(param.param.what);
                         });

// The ways a queued request can lose its connection: before it is sent, after it is sent, or
// before there was a connection at all.
enum class RequestLost {
    UnitCloses,
    UserDisconnects,
    UnansweredThenUnitCloses,
    AttemptRefused,
    OtherUnitChosenWhileConnecting
};

struct RequestLostCase {
    const char* what;
    RequestLost lost;
};

void PrintTo(const RequestLostCase& c, std::ostream* out) {
    *out << c.what;
}

class RequestLostWithItsConnection : public FirmwareUpload,
                                     public ::testing::WithParamInterface<RequestLostCase> {};

// A file chosen, its "DWN:" queued (or sent and not yet answered), and then the connection or the attempt
// it was chosen on ends: the user is told, and the request goes to no later connection.
TEST_P(RequestLostWithItsConnection, IsReportedOnceAndReachesNoUnit) {
    const RequestLost lost = GetParam().lost;
    // Started first, since one case switches to it in the middle of an attempt; in the others it
    // serves as the later connection.
    auto other = StartUnit({.name = "Other unit"});
    ASSERT_NE(other, nullptr);
    const QString path = WriteFile("a\r\nb\r\n");
    if (lost == RequestLost::AttemptRefused || lost == RequestLost::OtherUnitChosenWhileConnecting) {
        if (lost == RequestLost::AttemptRefused) {
            form->ComboBox1->addItem(testsupport::FreshLoopbackAddress().toString() +
                                     QStringLiteral(" - gone"));
        } else {
            ListUnit(*unit);
            ListUnit(*other);
            // Selects the first unit, so that the Down key pressed below moves the list on to the
            // other one.
            form->ComboBox1->setCurrentIndex(0);
        }
        form->Connect2->setEnabled(true);
        form->Connect2->trigger();
        ASSERT_EQ(Status(), "Connecting...");
        dialogs->files.push_back(path);
        form->UploadFile1->trigger();
        // The request waits in the queue for the attempt to succeed. Without this check the test
        // could pass on a file that was never queued.
        ASSERT_TRUE(QueueHoldsDownload());
        // Typed on the list while the attempt is still under way: a new attempt replaces it.
        if (lost == RequestLost::OtherUnitChosenWhileConnecting)
            QTest::keyClick(form->ComboBox1, Qt::Key_Down);
    } else {
        // A unit slow to answer: "DWN:" waits behind the queries, or is sent and waits for its answer.
        if (lost == RequestLost::UnansweredThenUnitCloses)
            unit->faults.silent.insert("DWN:");
        else
            unit->faults.silent.insert("UID:?");
        ConnectTo(*unit);
        dialogs->files.push_back(path);
        form->UploadFile1->trigger();
        if (lost == RequestLost::UnansweredThenUnitCloses) {
            ASSERT_TRUE(WaitUntil([&] { return Count(*unit, "DWN:") == 1; }));
        } else {
            RunFor(150ms);
            // The unanswered first query blocks the queue, so "DWN:" is still unsent when the
            // connection ends.
            ASSERT_EQ(unit->CommandLines(), std::vector<std::string>{"UID:?"});
        }
        if (lost == RequestLost::UserDisconnects)
            form->Disconnect1->trigger();
        else
            unit->CloseConnections();
    }

    const std::vector<QString> expected{
        QStringLiteral("Cannot upload file %1: the connection to the unit has ended.").arg(path)};
    // Only the first box is waited for here. The whole list is compared after the next connection
    // has settled, so a second report made on the way would be caught.
    ASSERT_TRUE(WaitUntil([&] { return !dialogs->Texts(FakeDialogs::Kind::Error).empty(); }))
        << "the chosen file vanished without a word";
    EXPECT_FALSE(QueueHoldsDownload());

    sim::SimUnit* next = other.get();
    // Choosing the other unit has already started its connection, so connecting again is left out
    // for that case.
    if (lost != RequestLost::OtherUnitChosenWhileConnecting) {
        ASSERT_TRUE(WaitUntil([&] { return Status() == "Disconnected"; }));
        ConnectTo(*other);
    }
    ASSERT_TRUE(WaitForQueries());
    RunFor(150ms);
    EXPECT_EQ(dialogs->Texts(FakeDialogs::Kind::Error), expected);
    EXPECT_EQ(Count(*next, "DWN:"), 0u);
    EXPECT_TRUE(next->UploadedLines().empty());
    EXPECT_TRUE(Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RequestLostWithItsConnection,
    ::testing::Values(RequestLostCase{"QueuedThenUnitCloses", RequestLost::UnitCloses},
                      RequestLostCase{"QueuedThenUserDisconnects", RequestLost::UserDisconnects},
                      RequestLostCase{"SentUnansweredThenUnitCloses", RequestLost::UnansweredThenUnitCloses},
                      RequestLostCase{"ChosenWhileConnectingThenRefused", RequestLost::AttemptRefused},
                      RequestLostCase{"ChosenWhileConnectingThenOtherUnitChosen",
                                      RequestLost::OtherUnitChosenWhileConnecting}),
    [](const ::testing::TestParamInfo<RequestLostCase>& param) { return std::string(param.param.what); });

// ---- The window closing ----

TEST_F(FirmwareUpload, ClosingTheWindowInsideTheStreamsEventHandlingEndsTheStream) {
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    ConnectTo(*unit);
    int closedAt = -1;
    // The bar moves just before the stream handles events: the close then runs inside the stream.
    QObject::connect(form->ProgressBar, &QProgressBar::valueChanged, form.get(), [&](int value) {
        if (value > 0 && closedAt < 0)
            QTimer::singleShot(0, form.get(), [&] {
                closedAt = form->LineIndex;
                form->close();
            });
    });
    ChooseAndUpload(Joined(BigLines()));
    ASSERT_TRUE(WaitUntil([&] { return closedAt >= 0; }));
    RunFor(50ms);
    EXPECT_LT(closedAt, static_cast<int>(BigLines().size()));
    EXPECT_EQ(form->LineIndex, closedAt) << "the stream went on after the close";
    EXPECT_EQ(form->FileLines, nullptr);
}

TEST_F(FirmwareUpload, ClosingTheWindowWhileTheStreamPausesDisarmsNetTimer) {
    ASSERT_NO_FATAL_FAILURE(UploadUntilPaused());
    const int paused = form->LineIndex;
    form->close();
    // Checked at once: a tick after the close would go on with lines that have been released.
    EXPECT_FALSE(form->NetTimer->isActive());
    RunFor(50ms);
    EXPECT_EQ(form->LineIndex, paused);
}

}  // namespace
