#pragma once
// What happened to one unit in a run of `varnel info` or `varnel upload`: everything the outputs, the
// progress display and the exit code are made from.

#include <cstdint>
#include <string>

#include "protocol/UnitDetails.h"

// WouldUpdate: a dry run read the unit and would have sent it the file.
enum class UnitOutcome { Ok, Failed, Skipped, WouldUpdate };

struct UnitResult {
    std::string address;
    // As read before any update, each value the first line of what the unit sent; empty when the unit
    // failed before answering that query.
    UnitDetails details;
    UnitOutcome outcome = UnitOutcome::Failed;
    std::string error;  // "10.0.0.7: no answer to SER: within 5 s"; empty unless failed
    std::int32_t linesSent = 0;
    std::int32_t linesTotal = 0;
    double seconds = 0;  // from the first attempt's start to the end, pauses between attempts included
    int attempts = 0;
};

// "ok", "failed", "skipped", "would-update": the words both outputs use.
const char* OutcomeWord(UnitOutcome outcome);
