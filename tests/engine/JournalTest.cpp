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

// Where a unit stands for the next run, in a word: "new" (updated as any unit), "begun" (updated again, an
// earlier upload of it having begun), "done" (looked at, left alone) or "acknowledged" (verified, not
// updated again).
std::string Standing(const Fleet::Earlier& earlier) {
    switch (earlier.state) {
        case Fleet::Earlier::State::Done:
            return "done";
        case Fleet::Earlier::State::Acknowledged:
            return "acknowledged";
        case Fleet::Earlier::State::Nothing:
            break;
    }
    return earlier.uploadBegun ? "begun" : "new";
}

struct JournalCase {
    const char* name;
    std::string text;
    bool journal;        // read as a journal
    bool torn;           // its last line was left out
    std::size_t cut;     // the bytes a resumed run keeps
    const char* first;   // the standing of 10.0.0.1
    const char* second;  // of 10.0.0.2
};

class JournalRead : public testing::TestWithParam<JournalCase> {};

TEST_P(JournalRead, SaysWhatEachUnitNeeds) {
    const JournalCase& c = GetParam();
    const JournalHistory history = JournalHistory::Read(c.text);
    EXPECT_EQ(history.Problem().empty(), c.journal) << history.Problem();
    if (!c.journal) return;
    EXPECT_EQ(history.Torn(), c.torn);
    EXPECT_EQ(history.WholeBytes(), c.cut);
    EXPECT_EQ(Standing(history.EarlierOf("10.0.0.1")), c.first);
    EXPECT_EQ(Standing(history.EarlierOf("10.0.0.2")), c.second);
}

const std::string kStarted = kRun + Event("10.0.0.1", "started") + Event("10.0.0.2", "started");
const std::string kOneOk = kStarted + Event("10.0.0.1", "download-accepted") + Event("10.0.0.1", "ok");
const std::string kAcknowledged = kStarted + Event("10.0.0.1", "download-accepted") +
                                  Event("10.0.0.1", "acknowledged") + Event("10.0.0.2", "download-accepted");
std::string Failed(const std::string& address, const std::string& more) {
    return R"({"time":3,"address":")" + address + R"(","event":"failed")" + more + "}\n";
}

INSTANTIATE_TEST_SUITE_P(
    Journal, JournalRead,
    testing::Values(
        JournalCase{"empty", "", true, false, 0, "new", "new"},
        JournalCase{"run_line_only", kRun, true, false, kRun.size(), "new", "new"},
        // Started but cut off before DWN:: nothing of the file reached it.
        JournalCase{"started_is_new", kStarted, true, false, kStarted.size(), "new", "new"},
        JournalCase{"ok_is_done", kOneOk, true, false, kOneOk.size(), "done", "new"},
        // Cut off after the final ACK, before the verdict; and cut off mid-stream.
        JournalCase{"acknowledged_and_mid_stream", kAcknowledged, true, false, kAcknowledged.size(),
                    "acknowledged", "begun"},
        // Interrupted while waiting for its restart, it still took the file; a failed verification or a
        // failed stream leaves it to be updated again.
        JournalCase{"interrupted_while_verifying",
                    kAcknowledged + Failed("10.0.0.1", R"(,"stage":"verify","interrupted":true)") +
                        Failed("10.0.0.2", R"(,"stage":"stream","interrupted":true)"),
                    true, false,
                    kAcknowledged.size() +
                        Failed("10.0.0.1", R"(,"stage":"verify","interrupted":true)").size() +
                        Failed("10.0.0.2", R"(,"stage":"stream","interrupted":true)").size(),
                    "acknowledged", "begun"},
        JournalCase{"verification_failed", kAcknowledged + Failed("10.0.0.1", R"(,"stage":"verify")"), true,
                    false, kAcknowledged.size() + Failed("10.0.0.1", R"(,"stage":"verify")").size(), "begun",
                    "begun"},
        JournalCase{
            "skipped_is_done_failed_runs_again",
            kStarted + Event("10.0.0.1", "skipped") + Event("10.0.0.2", "failed"), true, false,
            kStarted.size() + Event("10.0.0.1", "skipped").size() + Event("10.0.0.2", "failed").size(),
            "done", "new"},
        // A later run looks at a done unit again: a look that finds nothing changes nothing on it, an
        // update that begins does.
        JournalCase{"done_then_a_failed_look", kOneOk + kRun + Failed("10.0.0.1", R"(,"stage":"connect")"),
                    true, false,
                    kOneOk.size() + kRun.size() + Failed("10.0.0.1", R"(,"stage":"connect")").size(), "done",
                    "new"},
        JournalCase{"done_then_updated_again", kOneOk + kRun + Event("10.0.0.1", "download-accepted"), true,
                    false, kOneOk.size() + kRun.size() + Event("10.0.0.1", "download-accepted").size(),
                    "begun", "new"},
        // A crash in the middle of the "ok" line: the unit is not done.
        JournalCase{
            "torn_in_the_middle",
            kStarted + Event("10.0.0.1", "download-accepted") + R"({"time":3,"address":"10.0.0.1","ev)", true,
            true, kStarted.size() + Event("10.0.0.1", "download-accepted").size(), "begun", "new"},
        // Every byte of the line but its end: written as one, it was not written whole.
        JournalCase{"torn_at_the_line_end",
                    kStarted + Event("10.0.0.1", "ok").substr(0, Event("10.0.0.1", "ok").size() - 1), true,
                    true, kStarted.size(), "new", "new"},
        JournalCase{"torn_zeros_after_a_power_cut", kOneOk + std::string(5, '\0'), true, true, kOneOk.size(),
                    "done", "new"},
        JournalCase{"torn_run_line", kRun.substr(0, 20), true, true, 0, "new", "new"},
        JournalCase{"bad_line_inside", kRun + "hello\n" + Event("10.0.0.1", "ok"), false, false, 0, "new",
                    "new"},
        JournalCase{"no_run_line", Event("10.0.0.1", "ok") + Event("10.0.0.2", "ok"), false, false, 0, "new",
                    "new"},
        JournalCase{"not_json_at_all", "#!/bin/sh\necho hello\n", false, false, 0, "new", "new"}),
    [](const testing::TestParamInfo<JournalCase>& tested) { return std::string(tested.param.name); });

// What a run writes of a unit is what a later run reads back, for a report that tells what the rollout did.
TEST(Journal, AUnitsEndAndDetailsReadBackAsTheyWereWritten) {
    UnitResult failed;
    failed.address = "10.0.0.1";
    failed.outcome = UnitOutcome::Failed;
    failed.details = {"VX-200", "SN-1", "2.10", "00:11:22:33:44:55",
                      "K\xc3\xbc"
                      "che"};
    failed.error = "10.0.0.1: unit took the file but did not restart within 300 s (still runs 2.10)";
    failed.note = Fleet::kRedone;
    failed.stage = FailureStage::Verify;
    failed.firmwareTouched = true;
    failed.interrupted = true;
    failed.linesSent = 7;
    failed.seconds = 12.5;
    failed.attempts = 2;
    failed.versionAfter = "2.10";
    failed.addressAfter = "10.0.0.9";
    failed.verifySeconds = 300;
    UnitResult skipped;
    skipped.address = "10.0.0.2";
    skipped.outcome = UnitOutcome::Skipped;
    skipped.reason = "firmware is 2.11";
    const std::string text =
        kRun + JournalLine::End(failed).Bytes().toStdString() + "\n" +
        JournalLine::Step(JournalLine::Event::Acknowledged, "10.0.0.2", failed.details, 7)
            .Bytes()
            .toStdString() +
        "\n" + JournalLine::End(skipped).Bytes().toStdString() + "\n" +
        R"({"time":4,"event":"run","sha256":"cd","options":{}})" + "\n";
    const JournalHistory history = JournalHistory::Read(text);
    ASSERT_EQ(history.Problem(), "");
    EXPECT_EQ(history.Digests(), (std::vector<std::string>{"ab", "cd"}));
    const auto back = history.LastResult("10.0.0.1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->outcome, failed.outcome);
    EXPECT_EQ(back->details.name, failed.details.name);
    EXPECT_EQ(back->details.mac, failed.details.mac);
    EXPECT_EQ(back->error, failed.error);
    EXPECT_EQ(back->note, failed.note);
    EXPECT_EQ(back->stage, failed.stage);
    EXPECT_EQ(back->firmwareTouched, failed.firmwareTouched);
    EXPECT_EQ(back->interrupted, failed.interrupted);
    EXPECT_EQ(back->linesSent, failed.linesSent);
    EXPECT_EQ(back->attempts, failed.attempts);
    EXPECT_EQ(back->versionAfter, failed.versionAfter);
    EXPECT_EQ(back->addressAfter, failed.addressAfter);
    EXPECT_EQ(back->verifySeconds, failed.verifySeconds);
    EXPECT_EQ(history.LastResult("10.0.0.2")->reason, skipped.reason);
    EXPECT_EQ(history.DoneResult("10.0.0.2")->outcome, UnitOutcome::Skipped);
    EXPECT_FALSE(history.DoneResult("10.0.0.1"));
    EXPECT_EQ(history.EarlierOf("10.0.0.2").details.firmware, "2.10") << "the acknowledged line's details";
    EXPECT_FALSE(history.LastResult("10.0.0.3"));
}

TEST(Journal, WriterCutsATornLineOffAndAppendsWholeLines) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("journal")).toStdString();
    {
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
    const JournalHistory torn = JournalHistory::Read(text);
    ASSERT_TRUE(torn.Torn());
    {
        JournalWriter writer;
        ASSERT_EQ(writer.Open(path, torn.WholeBytes()), "");
        UnitResult ok;
        ok.address = "10.0.0.1";
        ok.outcome = UnitOutcome::Ok;
        ok.linesSent = 3;
        ASSERT_EQ(writer.Append(JournalLine::End(ok)), "");
    }
    readBack();
    const JournalHistory resumed = JournalHistory::Read(text);
    EXPECT_EQ(resumed.Problem(), "");
    EXPECT_FALSE(resumed.Torn());
    EXPECT_EQ(resumed.WholeBytes(), text.size());
    EXPECT_EQ(Standing(resumed.EarlierOf("10.0.0.1")), "done");
    EXPECT_EQ(resumed.LastResult("10.0.0.1")->linesSent, 3);

    JournalWriter refused;
    EXPECT_NE(refused.Open(dir.filePath(QStringLiteral("no/such/journal")).toStdString(), 0), "");
}

}  // namespace
