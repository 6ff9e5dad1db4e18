#pragma once
// `--max-failed N` or `--max-failed P%`: when a run has failed often enough to stop on its own, before a
// bad firmware file or a bad night reaches the rest of the units.

#include <optional>
#include <string>

class FailureLimit {
public:
    // "3" or "25%" (a whole percentage from 1 to 100); nullopt for any other text.
    static std::optional<FailureLimit> Parse(const std::string& text);

    // A share of the finished units is judged from this many finished units on: two failures of the
    // first three units say little of a firmware file.
    static constexpr int kFirstJudgedShare = 10;

    // `finished` counts the units that ended ok or failed, `failed` among them.
    bool Exceeded(int failed, int finished) const;
    // "the run stopped after 4 failures: --max-failed 3"
    std::string Reason(int failed, int finished) const;

private:
    FailureLimit(int value, bool percent) : value_(value), percent_(percent) {}

    int value_;
    bool percent_;
};
