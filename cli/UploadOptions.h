#pragma once
// Everything `varnel upload` is told on its command line, in one place: UploadCommand.cpp declares the
// options, fills this, and turns it into the run.

#include <chrono>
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
    bool bootMode = false;
    bool json = false;
    bool verbose = false;
    int parallel = FleetLimits{}.parallel;
    int retries = kUploadRetries;
    std::chrono::milliseconds timeout = SessionSettings{}.timeout;
    std::chrono::milliseconds finalTimeout = SessionSettings{}.finalTimeout;
    std::chrono::milliseconds stallTimeout = SessionSettings{}.stallTimeout;
    std::optional<std::string> skipVersion;
    // Verification after the final ACK: the version the unit must come back on, and how long it may take.
    std::optional<std::string> expectVersion;
    std::chrono::milliseconds verifyTimeout = SessionSettings{}.verifyTimeout;
    std::optional<std::string> product;  // only units of this product
    bool allowDowngrade = false;
    // Pre-flight: none of these contacts a unit.
    bool hexCheck = true;
    std::optional<std::string> sha256;  // lower-case hex, 64 digits
    bool dryRun = false;
    bool checkOnly = false;             // the file's checks alone; addresses optional
    std::optional<std::string> report;  // the path of the run's JSON summary
};
