#pragma once
// What happened to one unit in a run of `varnel info` or `varnel upload`: everything the outputs, the
// progress display and the exit code are made from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/UnitDetails.h"

// WouldUpdate: a dry run read the unit and would have sent it the file. NotStarted: the run ended, or
// stopped itself, before the unit was contacted.
enum class UnitOutcome { Ok, Failed, Skipped, WouldUpdate, NotStarted };

// Where a failed unit's conversation stood, for scripts that sort failures without reading the text.
enum class FailureStage { None, Connect, Details, DownloadRequest, Stream, FinalAnswer, Verify };

struct UnitResult {
    std::string address;
    // As read before any update, each value the first line of what the unit sent; empty when the unit
    // failed before answering that query.
    UnitDetails details;
    UnitOutcome outcome = UnitOutcome::Failed;
    std::string error;  // "10.0.0.7: no answer to SER: within 5 s"; empty unless failed or not started
    // What an earlier run, per the journal, made of this unit: "done in an earlier run, per the journal".
    std::string note;
    FailureStage stage = FailureStage::None;  // of a failed unit
    std::string reason;  // why a skipped unit was left alone: "product VX-100, not VX-200"; may be empty
    // The unit accepted "DWN:": from then on what it holds is no longer what it had.
    bool firmwareTouched = false;
    // It ended because the run was interrupted (Ctrl+C, SIGTERM, a journal that could not be written), not
    // by anything the unit did.
    bool interrupted = false;
    std::int32_t linesSent = 0;
    std::int32_t linesTotal = 0;
    double seconds = 0;  // from the first attempt's start to the end, pauses between attempts included
    int attempts = 0;
    // A verified upload: the last version the unit reported after its final ACK (none read: unset), the
    // address it was verified at when that is not `address`, and the seconds from the ACK to the verdict.
    std::optional<std::string> versionAfter;
    std::string addressAfter;
    std::optional<double> verifySeconds;
};

// "ok", "failed", "skipped", "would-update", "not-started": the words every output and the journal use;
// and the way back, for the journal's reader.
std::string_view OutcomeWord(UnitOutcome outcome);
std::optional<UnitOutcome> OutcomeOfWord(std::string_view word);
// "connect", "details", "download-request", "stream", "final-answer", "verify"; "" for None.
std::string_view StageWord(FailureStage stage);
std::optional<FailureStage> StageOfWord(std::string_view word);
