#pragma once
// Everything `varnel upload` is told on its command line, in one place: UploadCommand.cpp declares the
// options, fills this, and turns it into the run.

#include <optional>
#include <string>
#include <vector>

#include "engine/Fleet.h"
#include "engine/SessionSettings.h"

// An upload tries a unit that failed before it accepted "DWN:" again this many times; reading details
// (info) changes nothing on a unit and so is not retried.
inline constexpr int kUploadRetries = 2;

// The defaults are the session's and the fleet's own: the help states them from here.
struct UploadOptions {
    std::string file;
    std::vector<std::string> addresses;  // as given: dotted texts, or "-" for standard input
    bool json = false;
    bool verbose = false;
    // How each unit's session goes; the firmware is set once the file has been read and checked. A stall
    // limit given on the command line is the limit: longestStall is then the same.
    SessionSettings settings;
    FleetLimits limits{.retries = kUploadRetries};
    std::string maxFailedText;  // as given, for the journal
    // Pre-flight: none of these contacts a unit.
    bool hexCheck = true;
    std::optional<std::string> sha256;   // lower-case hex, 64 digits
    bool checkOnly = false;              // the file's checks alone; addresses optional
    std::optional<std::string> report;   // the path of the run's JSON summary
    std::optional<std::string> journal;  // the path of the rollout's journal
};
