// A rollout's journal as a resumed run reads it: whole, torn at its last line, or no journal at all; and
// the writer that appends to it after cutting a torn line off, so that the file always parses.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <string>

#include "engine/JournalHistory.h"
#include "engine/JournalWriter.h"

namespace {

// Feeds journal texts to JournalHistory::Read and checks what a resumed run learns from them: a
// state for each address, the digests, the last result and the number of bytes to keep. The texts
// are joined from a run line and Event lines, so an expected cut is the summed size of the pieces
// that must survive. The last test goes through a real file: WholeBytes of a torn journal is
// handed to JournalWriter::Open, one line is appended, and the file must then read as whole.
const std::string kRun = R"({"time":1,"event":"run","sha256":"ab","options":{}})"
                         "\n";
// The newline at the end is part of the line and marks it as whole; the torn_at_the_line_end case
// drops just that byte. Nothing is escaped, so neither argument may hold a quote or a backslash.
std::string Event(const std::string& address, const std::string& event) {
    return R"({"time":2,"address":")" + address + R"(","event":")" + event + "\"}\n";
}

using State = Fleet::Earlier;

struct JournalCase {
    const char* name;
    std::string text;
    // When this is false the test stops after Problem(), so the other expectations of such a row
    // are not looked at.
    bool journal;     // read as a journal
    bool torn;        // its last line was left out
    std::size_t cut;  // the bytes a resumed run keeps
    State first;      // of 10.0.0.1
    State second;     // of 10.0.0.2
};

class JournalRead : public testing::TestWithParam<JournalCase> {};

TEST_P(JournalRead, SaysWhatEachUnitNeeds) {
    const JournalCase& c = GetParam();
    const JournalHistory history = JournalHistory::Read(c.text);
    EXPECT_EQ(history.Problem().empty(), c.journal) << history.Problem();
    // Past this point the text counts as a journal, torn or not: a torn last line is no problem, a
    // bad line before the end is one.
    if (!c.journal) return;
    EXPECT_EQ(history.Torn(), c.torn);
    EXPECT_EQ(history.WholeBytes(), c.cut);
    EXPECT_EQ(history.StateOf("10.0.0.1"), c.first);
    EXPECT_EQ(history.StateOf("10.0.0.2"), c.second);
}

const std::string kStarted = kRun + Event("10.0.0.1", "started") + Event("10.0.0.2", "started");
// One text with both outcomes: the first unit has ended well, the second is still between
// "started" and its end.
const std::string kOneOk = kStarted + Event("10.0.0.1", "download-accepted") + Event("10.0.0.1", "ok");

// What counts is the last event of a unit across all runs. In later_run_starts_again the first
// unit goes from Done back to Unfinished, while the second, which the later run does not name,
// stays Unfinished from the earlier one. In torn_run_line the first 20 bytes hold no newline, so 0
// bytes are kept and the journal reads like an empty one.
INSTANTIATE_TEST_SUITE_P(
    Journal, JournalRead,
    testing::Values(
        JournalCase{"empty", "", true, false, 0, State::Nothing, State::Nothing},
        JournalCase{"run_line_only", kRun, true, false, kRun.size(), State::Nothing, State::Nothing},
        JournalCase{"started_is_unfinished", kStarted, true, false, kStarted.size(), State::Unfinished,
                    State::Unfinished},
        JournalCase{"ok_is_done", kOneOk, true, false, kOneOk.size(), State::Done, State::Unfinished},
        JournalCase{
            "skipped_is_done_failed_runs_again",
            kStarted + Event("10.0.0.1", "skipped") + Event("10.0.0.2", "failed"), true, false,
            kStarted.size() + Event("10.0.0.1", "skipped").size() + Event("10.0.0.2", "failed").size(),
            State::Done, State::Nothing},
        JournalCase{"later_run_starts_again", kOneOk + kRun + Event("10.0.0.1", "started"), true, false,
                    kOneOk.size() + kRun.size() + Event("10.0.0.1", "started").size(), State::Unfinished,
                    State::Unfinished},
        // A crash in the middle of the "ok" line: the unit is not done.
        JournalCase{"torn_in_the_middle", kStarted + R"({"time":3,"address":"10.0.0.1","ev)", true, true,
                    kStarted.size(), State::Unfinished, State::Unfinished},
        // Every byte of the line but its end: written as one, it was not written whole.
        JournalCase{"torn_at_the_line_end",
                    kStarted + Event("10.0.0.1", "ok").substr(0, Event("10.0.0.1", "ok").size() - 1), true,
                    true, kStarted.size(), State::Unfinished, State::Unfinished},
        JournalCase{"torn_zeros_after_a_power_cut", kOneOk + std::string(5, '\0'), true, true, kOneOk.size(),
                    State::Done, State::Unfinished},
        JournalCase{"torn_run_line", kRun.substr(0, 20), true, true, 0, State::Nothing, State::Nothing},
        JournalCase{"bad_line_inside", kRun + "hello\n" + Event("10.0.0.1", "ok"), false, false, 0,
                    State::Nothing, State::Nothing},
        JournalCase{"no_run_line", Event("10.0.0.1", "ok") + Event("10.0.0.2", "ok"), false, false, 0,
                    State::Nothing, State::Nothing},
        JournalCase{"not_json_at_all", "#!/bin/sh\necho hello\n", false, false, 0, State::Nothing,
                    State::Nothing}),
    [](const testing::TestParamInfo<JournalCase>& tested) { return std::string(tested.param.name); });

TEST(Journal, DigestsOfEveryRunAndTheLastEndAreKept) {
    // The unit fails in the first run and the second run does not name it: the second run line
    // must add its digest without dropping the earlier result.
    const std::string text = kRun +
                             R"({"time":3,"address":"10.0.0.1","event":"failed","lines":7,)"
                             R"("stage":"stream","error":"10.0.0.1: x","mac":"00:11"})"
                             "\n" +
                             R"({"time":4,"event":"run","sha256":"cd","options":{}})"
                             "\n";
    const JournalHistory history = JournalHistory::Read(text);
    EXPECT_EQ(history.Digests(), (std::vector<std::string>{"ab", "cd"}));
    const auto result = history.LastResult("10.0.0.1");
    // An assertion that stops the test, since the result is dereferenced below.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, UnitOutcome::Failed);
    EXPECT_EQ(result->linesSent, 7);
    EXPECT_EQ(result->error, "10.0.0.1: x");
    EXPECT_EQ(result->details.mac, "00:11");
    EXPECT_FALSE(history.LastResult("10.0.0.2"));
}

TEST(Journal, WriterCutsATornLineOffAndAppendsWholeLines) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("journal")).toStdString();
    {
        // The file lives in a block of its own so that it is closed, and its bytes written out,
        // before readBack opens the path again.
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(kStarted + R"({"time":3,"addr)"));
    }
    std::string text;
    const auto readBack = [&] {
        QFile file(QString::fromStdString(path));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        text = file.readAll().toStdString();
    };
    readBack();
    // Only the count of whole bytes is carried over to the writer; here it must be
    // kStarted.size(), with the piece after it cut off.
    const JournalHistory torn = JournalHistory::Read(text);
    ASSERT_TRUE(torn.Torn());
    {
        JournalWriter writer;
        // Open and Append return an error text, and an empty one means success.
        ASSERT_EQ(writer.Open(path, torn.WholeBytes()), "");
        UnitResult ok;
        ok.address = "10.0.0.1";
        ok.outcome = UnitOutcome::Ok;
        ok.linesSent = 3;
        ASSERT_EQ(writer.Append(JournalWriter::EndLine(ok)), "");
    }
    readBack();
    const JournalHistory resumed = JournalHistory::Read(text);
    EXPECT_EQ(resumed.Problem(), "");
    EXPECT_FALSE(resumed.Torn());
    // Equal sizes show that the new line began where the torn one had begun: a leftover of the old
    // piece would have made a bad line.
    EXPECT_EQ(resumed.WholeBytes(), text.size());
    EXPECT_EQ(resumed.StateOf("10.0.0.1"), State::Done);
    EXPECT_EQ(resumed.LastResult("10.0.0.1")->linesSent, 3);

    // The folder above this path does not exist, so Open must report an error instead of an empty
    // text.
    JournalWriter refused;
    EXPECT_NE(refused.Open(dir.filePath(QStringLiteral("no/such/journal")).toStdString(), 0), "");
}

}  // namespace
