#pragma once
// What a rollout's journal (`varnel upload --journal FILE`) says: each run's firmware digest, and per
// unit what the rollout did to it so far. One JSON object per line (JournalLine); a crash in the middle
// of a write leaves at most the last line torn, and that line is left out as if it had never been begun.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Fleet.h"
#include "engine/JournalLine.h"
#include "engine/UnitResult.h"

class JournalHistory {
public:
    static JournalHistory Read(std::string_view text);

    // Empty when the text is a journal; otherwise why it is not: "line 3 is not a journal line".
    const std::string& Problem() const { return problem_; }
    // The bytes of the whole lines that were read: a resumed run cuts the file here before appending.
    std::size_t WholeBytes() const { return wholeBytes_; }
    bool Torn() const { return torn_; }
    // Each run's firmware SHA-256, in the order the runs began.
    const std::vector<std::string>& Digests() const { return digests_; }

    // What the earlier runs did to the unit, for the next run to go on from.
    Fleet::Earlier EarlierOf(const std::string& address) const;
    // The unit's last end (ok, failed, skipped, not-started) as a result; nullopt when it has none.
    std::optional<UnitResult> LastResult(const std::string& address) const;
    // The end that left the unit done (its update, or its first skip); later runs only looked at it again.
    std::optional<UnitResult> DoneResult(const std::string& address) const;
    // Every address the journal names, in the order each first appears.
    const std::vector<std::string>& Addresses() const { return addresses_; }

private:
    struct Unit {
        Fleet::Earlier earlier;
        bool uploadThisRun = false;  // it accepted DWN: in the run the latest run line began
        std::optional<UnitResult> lastEnd;
        std::optional<UnitResult> doneEnd;
    };
    // False when the line is no journal line.
    bool Take(std::string_view line);
    void Ended(Unit& unit, const UnitResult& result);

    std::string problem_;
    std::size_t wholeBytes_ = 0;
    bool torn_ = false;
    std::vector<std::string> digests_;
    std::map<std::string, Unit> units_;
    std::vector<std::string> addresses_;
};
