#pragma once
// Everything `varnel upload` is told on its command line, in one place: UploadCommand.cpp declares the
// options, fills this, and turns it into the run.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct UploadOptions {
    std::string file;
    std::vector<std::string> addresses;  // as given: dotted texts, or "-" for standard input
    bool bootMode = false;
    bool json = false;
    bool verbose = false;
    int parallel = 16;
    int retries = 2;
    std::chrono::milliseconds timeout{5000};
    std::chrono::milliseconds finalTimeout{120000};
    std::chrono::milliseconds stallTimeout{30000};
    std::optional<std::string> skipVersion;
    // Pre-flight: none of these contacts a unit.
    bool hexCheck = true;
    std::optional<std::string> sha256;  // lower-case hex, 64 digits
    bool dryRun = false;
    bool checkOnly = false;  // the file's checks alone; addresses optional
    std::optional<std::string> report;  // the path of the run's JSON summary
};
