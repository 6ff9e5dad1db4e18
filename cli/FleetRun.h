#pragma once
// A run of `info` or `upload` over many units, from the first connection to the summary line: the
// fleet's sessions, the results on standard output, the progress on standard error, Ctrl+C.

#include <string>
#include <vector>

#include "cli/Environment.h"
#include "cli/Output.h"
#include "engine/Fleet.h"
#include "engine/SessionSettings.h"

class AddressInput;
class JournalWriter;

struct FleetRequest {
    ResultWriter::Kind kind = ResultWriter::Kind::Info;
    std::vector<std::string> addresses;
    // When set and still open, the addresses that follow on standard input join the run as they come.
    AddressInput* input = nullptr;
    SessionSettings settings;
    FleetLimits limits;
    OutputFormat format = OutputFormat::Text;
    bool verbose = false;
    // When set, every unit's steps are recorded in it as they happen; `earlier` says what an earlier run
    // of the same rollout did to each unit.
    JournalWriter* journal = nullptr;
    Fleet::EarlierRun earlier;
    // When set, receives every unit's result once the run is over, in the order the units finished.
    std::vector<UnitResult>* results = nullptr;
};

// Returns the exit code: 128 + the signal's number when interrupted; else 1 when a unit failed or the run
// stopped itself (a failure limit, a failed canary); else 74 when its journal could not be written (the
// run stopped there); else 4 when a bad address came on standard input after units had started (they ran
// to their end); 2 when no unit was contacted because standard input held no address, or a bad line
// before any unit started; 0 otherwise: every unit succeeded or was skipped.
int RunFleet(const FleetRequest& request, const Environment& environment);
