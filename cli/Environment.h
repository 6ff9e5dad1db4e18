#pragma once
// Everything `varnel` takes from its surroundings, so tests can run it whole in their own process: the
// standard streams, what the terminal is like, the host's interfaces and the signals.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

class InterfaceSource;
class Recorder;

struct Environment {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    std::FILE* in = stdin;
    bool errIsTerminal = false;
    int terminalRows = 24;
    // Null: the host's own.
    std::shared_ptr<InterfaceSource> interfaces;
    // Ctrl+C ends a run in order; tests that run the program in their own process leave that out.
    bool watchSignals = true;
    // Set by --record: every unit's conversation is recorded.
    std::shared_ptr<Recorder> recorder;
    // How often a run that waits says so when standard error is no terminal (a log, Ansible): silence for
    // minutes reads as a hang.
    std::chrono::milliseconds statusInterval{30000};
};

// What the program's exit code says.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUnitFailed = 1;
// Refused before anything was sent to any unit: a script (and the Ansible role) may rely on that.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoUnit = 3;
// A bad address line came on standard input after units were started: those ran to their end.
inline constexpr int kExitLateInput = 4;
// A fault of the program's own; units may have been contacted.
inline constexpr int kExitInternal = 70;
// A file the run writes (the journal, the report) could not be written, said with its reason: no unit
// failed, but what a later run or an audit relies on is missing.
inline constexpr int kExitWriteFailed = 74;
// 128 + the signal's number, as shells report a program ended by it: 130 for Ctrl+C.
inline constexpr int kExitSignalBase = 128;
