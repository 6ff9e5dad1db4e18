#pragma once
// `--max-failed N` or `--max-failed P%`: when a run has failed often enough to stop on its own, before a
// bad firmware file or a bad night reaches the rest of the units.

#include <optional>
#include <string>

class FailureLimit {
public:
    // "3" or "25%" (a whole percentage from 1 to 100); nullopt for any other text.
    static std::optional<FailureLimit> Parse(const std::string& text);

    // The failures a fleet of `units` units tolerates: N, or P percent of the units, rounded down. One
    // more stops the run.
    int Tolerated(int units) const;
    bool Exceeded(int failed, int units) const { return failed > Tolerated(units); }
    // A percentage depends on the fleet's size, a count does not.
    bool Share() const { return percent_; }
    // "the run stopped after 4 failures: --max-failed 3", "... after 4 failures of 100 units: --max-failed
    // 3%"
    std::string Reason(int failed, int units) const;

private:
    FailureLimit(int value, bool percent) : value_(value), percent_(percent) {}

    int value_;
    bool percent_;
};
