#include "cli/ProgressDisplay.h"

#include <algorithm>

#include "engine/Fleet.h"
#include "engine/UnitSession.h"
#include "engine/Wording.h"
#include "protocol/Commands.h"
#include "protocol/UnitText.h"

namespace {

// Multiplies before dividing, since integer division would lose the share: 7,500 of 30,000 is
// 750,000 / 30,000 = 25. A whole of zero, as before any line total is known, gives 0.
int Percent(std::int64_t part, std::int64_t whole) {
    return whole > 0 ? static_cast<int>(part * 100 / whole) : 0;
}

// What a unit under way is doing, in the words of the live status.
std::string Activity(const UnitSession& session) {
    switch (session.CurrentStage()) {
        case UnitSession::Stage::Connecting:
            return "connecting";
        case UnitSession::Stage::Pausing:
        case UnitSession::Stage::Waiting:
            if (session.PendingCommand() == kDownloadCommand) return "waiting for the answer to DWN:";
            return "reading details";
        case UnitSession::Stage::Streaming:
        case UnitSession::Stage::Delivering:
            // The lines its side has taken, from the first turn on: a small file may lie whole in the
            // buffers on the way while a slow unit takes it for many seconds.
            return "sending  " + Grouped(session.LinesSent()) + "/" + Grouped(session.LinesTotal()) + "  " +
                   std::to_string(Percent(session.LinesSent(), session.LinesTotal())) + "%";
        case UnitSession::Stage::Finishing:
            return "has every line, waiting for its final answer";
        case UnitSession::Stage::Done:
            break;
    }
    return "done";
}

// How many units a status line names of those that wait; the count says how many more.
constexpr std::size_t kUnitsNamed = 5;

// "3 waiting for their restart (at most 300 s each): 10.0.0.7 42 s, 10.0.0.8 40 s, 10.0.0.9 12 s"; empty
// when none waits.
std::string RestartWaits(const Fleet& fleet) {
    const std::vector<Fleet::RestartWait> waiting = fleet.WaitingForRestart();
    if (waiting.empty()) return {};
    std::string text = std::to_string(waiting.size()) +
                       (waiting.size() == 1 ? " waiting for its restart (at most "
                                            : " waiting for their restart (at most ") +
                       SecondsText(fleet.Settings().verifyTimeout) +
                       (waiting.size() == 1 ? "): " : " each): ");
    for (std::size_t i = 0; i < waiting.size() && i < kUnitsNamed; ++i)
        text += (i > 0 ? ", " : "") + waiting[i].address + " " +
                std::to_string(waiting[i].waited.count() / 1000) + " s";
    if (waiting.size() > kUnitsNamed)
        text += " and " + std::to_string(waiting.size() - kUnitsNamed) + " more";
    return text;
}

// What the sessions under way are doing, counted: "2 sending, 1 waiting for its final answer".
std::string UnderWay(const std::vector<const UnitSession*>& sessions) {
    std::vector<std::pair<std::string, int>> counts;
    for (const UnitSession* session : sessions) {
        std::string doing = Activity(*session);
        if (doing.starts_with("sending")) doing = "sending";
        const auto found =
            std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == doing; });
        if (found == counts.end())
            counts.emplace_back(doing, 1);
        else
            ++found->second;
    }
    std::string text;
    for (const auto& [doing, count] : counts)
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + doing;
    return text;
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

std::string ProgressDisplay::FinishedLine(const UnitResult& result) const {
    switch (result.outcome) {
        case UnitOutcome::Failed:
            return result.error;
        case UnitOutcome::NotStarted:
            return {};  // counted in the summary: a run cut short may leave thousands
        case UnitOutcome::Skipped:
            if (!result.note.empty()) return result.address + ": skipped, " + result.note;
            return result.address + ": skipped, " +
                   (result.reason.empty() ? "firmware is " + result.details.firmware : result.reason);
        case UnitOutcome::WouldUpdate:
            return result.address + ": would be updated, firmware is " + result.details.firmware;
        case UnitOutcome::Ok:
            break;
    }
    if (kind_ == Kind::Info) return {};
    std::string line = result.address + ": ok, " + Grouped(result.linesSent) + " lines in " +
                       MeasuredSeconds(result.seconds);
    if (!result.note.empty()) line += " (" + result.note + ")";
    if (result.verifySeconds)
        line += ", runs " + result.versionAfter.value_or("") + " (verified " +
                MeasuredSeconds(*result.verifySeconds) + " after the final ACK" +
                (result.addressAfter.empty() ? "" : ", at " + result.addressAfter) + ")";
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
        line += std::to_string(verified) + " verified, ";
    }
    line += std::to_string(count(UnitOutcome::Failed)) + " failed";
    if (verifying_) {
        // Such a unit took the file: what it runs now is not known, and another run would not know either.
        const auto unknown = std::count_if(results.begin(), results.end(), [](const UnitResult& r) {
            return r.outcome == UnitOutcome::Failed && r.stage == FailureStage::Verify;
        });
        if (unknown > 0)
            line +=
                " (" + std::to_string(unknown) + " in verification, not tried again: firmware state unknown)";
    }
    // Reading details skips no unit.
    if (kind_ != Kind::Info) line += ", " + std::to_string(count(UnitOutcome::Skipped)) + " skipped";
    if (const auto notStarted = count(UnitOutcome::NotStarted); notStarted > 0)
        line += ", " + std::to_string(notStarted) + " not started";
    line += " in " + MeasuredSeconds(seconds);
    if (interrupted) line += " (interrupted)";
    status_.clear();
    Permanent(line);
    // Last, where the eye falls at the end of a long run: each failed unit once more, on a line of its own.
    for (const UnitResult& result : results)
        if (result.outcome == UnitOutcome::Failed) Permanent(result.error);
}

void ProgressDisplay::Redraw(const Fleet& fleet) {
    if (style_ != Style::Live) return;
    const std::vector<const UnitSession*> sessions = fleet.InFlight();
    const std::vector<Fleet::RetryWait> waiting = fleet.Waiting();
    std::int64_t linesDone = 0;
    std::int64_t linesPerUnit = 0;
    int failed = 0;
    for (const UnitResult& result : fleet.Results()) {
        linesDone += result.linesTotal;
        linesPerUnit = std::max<std::int64_t>(linesPerUnit, result.linesTotal);
        if (result.outcome == UnitOutcome::Failed) ++failed;
    }
    for (const UnitSession* session : sessions) {
        linesDone += session->LinesSent();
        linesPerUnit = std::max<std::int64_t>(linesPerUnit, session->LinesTotal());
    }
    status_.clear();
    if (static_cast<int>(sessions.size() + waiting.size()) <= rows_ - 2) {
        for (const UnitSession* session : sessions)
            status_.push_back("  " + session->Address() + "  " + Activity(*session));
        for (const Fleet::RetryWait& wait : waiting)
            status_.push_back("  " + wait.address + "  pausing, attempt " + std::to_string(wait.nextAttempt) +
                              " in " + MeasuredSeconds(static_cast<double>(wait.left.count()) / 1000));
    } else {
        const auto units = static_cast<std::int64_t>(fleet.UnitCount());
        const auto done = static_cast<std::int64_t>(fleet.Results().size());
        // Reading details has no lines to count: its share is the units done.
        const int percent =
            kind_ == Kind::Info ? Percent(done, units) : Percent(linesDone, units * linesPerUnit);
        status_.push_back("  done " + std::to_string(done) + ", failed " + std::to_string(failed) +
                          ", in flight " + std::to_string(sessions.size()) +
                          (waiting.empty() ? "" : ", pausing " + std::to_string(waiting.size())) + ", " +
                          std::to_string(percent) + "%");
    }
    if (const std::string waits = RestartWaits(fleet); !waits.empty()) status_.push_back("  " + waits);
    Erase();
    Draw();
}

void ProgressDisplay::Status(const Fleet& fleet, double seconds) {
    std::vector<std::string> parts;
    if (const std::string waits = RestartWaits(fleet); !waits.empty()) parts.push_back(waits);
    if (const std::string doing = UnderWay(fleet.InFlight()); !doing.empty()) parts.push_back(doing);
    if (const auto pausing = fleet.Waiting().size(); pausing > 0)
        parts.push_back(std::to_string(pausing) + " pausing before another attempt");
    const auto& results = fleet.Results();
    const auto failed = std::count_if(results.begin(), results.end(),
                                      [](const UnitResult& r) { return r.outcome == UnitOutcome::Failed; });
    const std::size_t open =
        fleet.InFlight().size() + fleet.Waiting().size() + static_cast<std::size_t>(fleet.Verifying());
    std::string counts = std::to_string(results.size()) + " finished (" + std::to_string(failed) + " failed)";
    if (fleet.UnitCount() > results.size() + open)
        counts += ", " + std::to_string(fleet.UnitCount() - results.size() - open) + " to go";
    parts.push_back(counts);
    std::string line = "varnel: " + MeasuredSeconds(seconds) + " in: ";
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i > 0 ? "; " : "") + parts[i];
    Permanent(line);
}

void ProgressDisplay::Permanent(const std::string& line) {
    Erase();
    // A unit's text in an error or a note is shown, never obeyed by the terminal.
    const std::string shown = Shown(line);
    std::fprintf(err_, "%s\n", shown.c_str());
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
    for (const std::string& line : status_) std::fprintf(err_, "%s\x1b[K\n", Shown(line).c_str());
    drawn_ = static_cast<int>(status_.size());
    std::fflush(err_);
}
