/*
 * Prints a run's progress on standard error as permanent lines with, in live style, a status block
 * below them. Permanent erases the block, prints its line and draws the block again; Redraw
 * replaces the block's content from the fleet. The two meet in status_, the lines to show, and
 * drawn_, the number on the screen. In Lines style status_ stays empty, so nothing is ever erased.
 */
#include "cli/ProgressDisplay.h"

#include <algorithm>

#include "engine/Fleet.h"
#include "engine/UnitSession.h"
#include "engine/Wording.h"

namespace {

const char* StageWords(UnitSession::Stage stage) {
    switch (stage) {
        case UnitSession::Stage::Connecting:
            return "connecting";
        case UnitSession::Stage::Pausing:
        case UnitSession::Stage::Waiting:
            return "reading details";
        case UnitSession::Stage::Streaming:
        case UnitSession::Stage::Delivering:
            return "sending";
        case UnitSession::Stage::Finishing:
            return "waiting for the unit's answer";
        case UnitSession::Stage::Done:
            break;
    }
    return "done";
}

// Multiplies before dividing, since integer division would lose the share: 7,500 of 30,000 is
// 750,000 / 30,000 = 25. A whole of zero, as before any line total is known, gives 0.
int Percent(std::int64_t part, std::int64_t whole) {
    return whole > 0 ? static_cast<int>(part * 100 / whole) : 0;
}

}  // namespace

// At least 3 rows leaves rows_ - 2 at 1 or more, so a single unit still gets its own line in
// Redraw.
ProgressDisplay::ProgressDisplay(std::FILE* err, Style style, Kind kind, int terminalRows)
    : err_(err), style_(style), kind_(kind), rows_(std::max(terminalRows, 3)) {}

void ProgressDisplay::Started(const std::string& address, int attempt) {
    if (style_ == Style::Live || kind_ == Kind::Info) return;
    Permanent(address + (attempt > 1 ? ": started, attempt " + std::to_string(attempt) : ": started"));
}

// The error is printed as it comes, with no address put in front.
void ProgressDisplay::Retrying(const std::string& error, std::chrono::milliseconds pause, int nextAttempt) {
    Permanent(error + "; attempt " + std::to_string(nextAttempt) + " in " + SecondsText(pause));
}

// A unit that failed or never started is described by its error alone. A successful one in an Info
// run gives an empty text, which makes Finished print nothing.
std::string ProgressDisplay::FinishedLine(const UnitResult& result) const {
    switch (result.outcome) {
        case UnitOutcome::Failed:
        case UnitOutcome::NotStarted:
            return result.error;
        case UnitOutcome::Skipped:
            return result.address + ": skipped, " +
                   (result.reason.empty() ? "firmware is " + result.details.firmware : result.reason);
        case UnitOutcome::WouldUpdate:
            return result.address + ": would be updated, firmware is " + result.details.firmware;
        case UnitOutcome::Ok:
            break;
    }
    if (kind_ == Kind::Info) return {};
    std::string line =
        result.address + ": ok, " + Grouped(result.linesSent) + " lines in " + MeasuredSeconds(result.seconds);
    if (result.verifySeconds)
        line += ", runs " + result.versionAfter.value_or("") + " (verified " + MeasuredSeconds(*result.verifySeconds) +
                " after the final ACK" + (result.addressAfter.empty() ? "" : ", at " + result.addressAfter) + ")";
    return line;
}

void ProgressDisplay::Verifying(const std::string& address, int waiting) {
    if (style_ == Style::Live) return;
    Permanent(address + ": took the file, waiting for its restart (" + std::to_string(waiting) +
              (waiting == 1 ? " unit waits)" : " units wait)"));
}

void ProgressDisplay::Finished(const UnitResult& result) {
    const std::string line = FinishedLine(result);
    if (!line.empty()) Permanent(line);
}

// Counts by outcome over all results. Units that were not started enter none of the counts, so
// after an interruption the numbers can add up to less than the number of results.
void ProgressDisplay::Summary(const std::vector<UnitResult>& results, double seconds, bool interrupted) {
    const auto count = [&](UnitOutcome outcome) {
        return std::count_if(results.begin(), results.end(),
                             [&](const UnitResult& r) { return r.outcome == outcome; });
    };
    std::string line =
        kind_ == Kind::DryRun
            ? "varnel: dry run: " + std::to_string(count(UnitOutcome::WouldUpdate)) + " would be updated, "
            : "varnel: " + std::to_string(count(UnitOutcome::Ok)) + " succeeded, ";
    if (verifying_) {
        const auto verified = std::count_if(results.begin(), results.end(), [](const UnitResult& r) {
            return r.outcome == UnitOutcome::Ok && r.verifySeconds;
        });
        // Part of the succeeded units, not in addition to them: 3 succeeded, 2 verified means one
        // succeeded without a verification time.
        line += std::to_string(verified) + " verified, ";
    }
    line += std::to_string(count(UnitOutcome::Failed)) + " failed";
    if (verifying_) {
        // Such a unit took the file: what it runs now is not known, and another run would not know either.
        const auto unknown = std::count_if(results.begin(), results.end(), [](const UnitResult& r) {
            return r.outcome == UnitOutcome::Failed && r.stage == FailureStage::Verify;
        });
        if (unknown > 0)
            line += " (" + std::to_string(unknown) + " in verification, not tried again: firmware state unknown)";
    }
    // Reading details skips no unit.
    if (kind_ != Kind::Info) line += ", " + std::to_string(count(UnitOutcome::Skipped)) + " skipped";
    line += " in " + MeasuredSeconds(seconds);
    if (interrupted) line += " (interrupted)";
    // Cleared before Permanent, whose Erase still removes the old block by drawn_ and whose Draw
    // then puts none back, so the summary is the last line.
    status_.clear();
    Permanent(line);
}

void ProgressDisplay::Redraw(const Fleet& fleet) {
    if (style_ != Style::Live) return;
    const std::vector<const UnitSession*> sessions = fleet.InFlight();
    std::int64_t linesDone = 0;
    std::int64_t linesPerUnit = 0;
    int failed = 0;
    for (const UnitResult& result : fleet.Results()) {
        // A finished unit counts with its full total whatever its outcome, so a failed one does
        // not hold the percentage back.
        linesDone += result.linesTotal;
        linesPerUnit = std::max<std::int64_t>(linesPerUnit, result.linesTotal);
        if (result.outcome == UnitOutcome::Failed) ++failed;
    }
    for (const UnitSession* session : sessions) {
        linesDone += session->LinesSent();
        linesPerUnit = std::max<std::int64_t>(linesPerUnit, session->LinesTotal());
    }
    status_.clear();
    // In 24 rows up to 22 units get a line each. The two rows kept free take the restart line and
    // the cursor, which rests below the block. A taller block would scroll, and Erase could not
    // reach its top.
    if (static_cast<int>(sessions.size()) <= rows_ - 2) {
        for (const UnitSession* session : sessions) {
            std::string line = "  " + session->Address() + "  " + StageWords(session->CurrentStage());
            if (session->LinesTotal() > 0 && session->CurrentStage() == UnitSession::Stage::Streaming)
                line += "  " + Grouped(session->LinesSent()) + "/" + Grouped(session->LinesTotal()) + "  " +
                        std::to_string(Percent(session->LinesSent(), session->LinesTotal())) + "%";
            status_.push_back(std::move(line));
        }
    } else {
        const auto units = static_cast<std::int64_t>(fleet.UnitCount());
        const auto done = static_cast<std::int64_t>(fleet.Results().size());
        // Reading details has no lines to count: its share is the units done.
        const int percent =
            kind_ == Kind::Info ? Percent(done, units) : Percent(linesDone, units * linesPerUnit);
        status_.push_back("  done " + std::to_string(done) + ", failed " + std::to_string(failed) +
                          ", in flight " + std::to_string(sessions.size()) + ", " + std::to_string(percent) +
                          "%");
    }
    if (fleet.Verifying() > 0)
        status_.push_back("  waiting for their restart: " + std::to_string(fleet.Verifying()));
    // Erase goes by drawn_, the height of the old block, so status_ may already hold the new
    // lines.
    Erase();
    Draw();
}

void ProgressDisplay::Permanent(const std::string& line) {
    Erase();
    std::fprintf(err_, "%s\n", line.c_str());
    Draw();
}

void ProgressDisplay::Erase() {
    if (drawn_ == 0) return;
    // To the first status line, then clear everything below.
    std::fprintf(err_, "\x1b[%dF\x1b[J", drawn_);
    // Without this a second Erase would move up again and wipe permanent lines.
    drawn_ = 0;
}

void ProgressDisplay::Draw() {
    // Each line ends in a line break, so the cursor stops drawn_ lines below the block's start,
    // the distance Erase moves back.
    for (const std::string& line : status_) std::fprintf(err_, "%s\x1b[K\n", line.c_str());
    drawn_ = static_cast<int>(status_.size());
    std::fflush(err_);
}
