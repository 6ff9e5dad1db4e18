#pragma once
// What a run says on standard error while it goes, never on standard output. On a terminal a live
// status is redrawn in place below the lines of finished units; elsewhere (a log, a pipe) each unit gets
// one line when it starts and one when it ends. A summary closes every run: a line of counts, then the
// failed units, one line each.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/UnitResult.h"

class Fleet;

class ProgressDisplay {
public:
    enum class Style { Lines, Live };
    // Upload reports every unit; info only the failed ones, its data says the rest. A dry run of an
    // upload reports every unit and says what would have happened.
    enum class Kind { Info, Upload, DryRun };

    ProgressDisplay(std::FILE* err, Style style, Kind kind, int terminalRows);

    void Started(const std::string& address, int attempt);
    void Retrying(const std::string& error, std::chrono::milliseconds pause, int nextAttempt);
    // The unit took the file and waits for its restart; `waiting` units do now.
    void Verifying(const std::string& address, int waiting);
    void Finished(const UnitResult& result);
    // A run that verifies each unit after its final ACK: the summary counts verified units.
    void SetVerifying(bool verifying) { verifying_ = verifying; }
    // Live style: draws the status of the units under way anew.
    void Redraw(const Fleet& fleet);
    // Lines style, while units are under way or wait: one line of where the run stands after `seconds`,
    // so that a log hears from a run that waits minutes for restarts.
    void Status(const Fleet& fleet, double seconds);
    // The counts on one line, then each failed unit's error on a line of its own.
    void Summary(const std::vector<UnitResult>& results, double seconds, bool interrupted);
    // A line of its own between the units' lines, such as an error that concerns no unit.
    void Note(const std::string& line) { Permanent(line); }

    // "10.0.0.7: ok, 30,000 lines in 12.3 s", or the error; empty when nothing is said of it.
    std::string FinishedLine(const UnitResult& result) const;

private:
    void Permanent(const std::string& line);
    void Erase();
    void Draw();

    std::FILE* err_;
    Style style_;
    Kind kind_;
    int rows_;
    std::vector<std::string> status_;  // the live lines as last drawn
    int drawn_ = 0;                    // how many of them are on the screen
    bool verifying_ = false;
};
