#include "engine/JournalHistory.h"

JournalHistory JournalHistory::Read(std::string_view text) {
    JournalHistory history;
    std::size_t begin = 0;
    int number = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find('\n', begin);
        const bool whole = end != std::string_view::npos;
        const std::string_view line = text.substr(begin, whole ? end - begin : std::string_view::npos);
        const std::size_t next = whole ? end + 1 : text.size();
        ++number;
        const bool last = next == text.size();
        // A last line without its newline counts as torn even when its JSON is complete, and Take
        // never sees it. With 100 bytes of good lines and 20 bytes after them, wholeBytes_ stays
        // at 100.
        if (!whole || !history.Take(line)) {
            // Only the last line can have been torn by a crash: a bad line before it is no journal's.
            if (last) {
                history.torn_ = true;
            } else {
                history.problem_ = "line " + std::to_string(number) + " is not a journal line";
            }
            return history;
        }
        history.wholeBytes_ = next;
        begin = next;
    }
    return history;
}

bool JournalHistory::Take(std::string_view text) {
    bool unknown = false;
    const std::optional<JournalLine> line = JournalLine::Parse(text, &unknown);
    if (!line) return unknown && !digests_.empty();
    using Event = JournalLine::Event;
    using State = Fleet::Earlier::State;
    if (line->event == Event::Run) {
        digests_.push_back(line->sha256);
        for (auto& [address, unit] : units_) unit.uploadThisRun = false;
        return true;
    }
    // Every unit's line follows the run line that began its run.
    if (digests_.empty()) return false;
    auto [place, added] = units_.try_emplace(line->address);
    if (added) addresses_.push_back(line->address);
    Unit& unit = place->second;
    Fleet::Earlier& earlier = unit.earlier;
    switch (line->event) {
        case Event::Started:
            // A look begins: what the unit is does not change with it.
            break;
        case Event::DownloadAccepted:
            earlier.state = State::Nothing;
            earlier.uploadBegun = earlier.touched = true;
            earlier.details = line->details;
            unit.uploadThisRun = true;
            break;
        case Event::Acknowledged:
            earlier.state = State::Acknowledged;
            earlier.details = line->details;
            earlier.lines = line->lines;
            break;
        case Event::Ended:
            Ended(unit, line->result);
            break;
        case Event::Run:
            break;
    }
    return true;
}

void JournalHistory::Ended(Unit& unit, const UnitResult& result) {
    using State = Fleet::Earlier::State;
    Fleet::Earlier& earlier = unit.earlier;
    unit.lastEnd = result;
    switch (result.outcome) {
        case UnitOutcome::Ok:
            earlier.state = State::Done;
            earlier.uploadBegun = false;
            unit.doneEnd = result;
            return;
        case UnitOutcome::Skipped:
            // Looked at again and still done: the end that made it done stays the one to report.
            if (earlier.state != State::Done) unit.doneEnd = result;
            earlier.state = State::Done;
            return;
        case UnitOutcome::Failed:
        case UnitOutcome::NotStarted:
        case UnitOutcome::WouldUpdate:
            break;
    }
    // A unit that took the file and was waiting for its restart when the run was interrupted still is.
    if (result.interrupted && earlier.state == State::Acknowledged) return;
    // An upload of this run that did not end well, or a verification that failed, leaves the unit to be
    // updated; a failure before DWN: (a look that found no unit) changed nothing on it.
    if (unit.uploadThisRun || result.stage == FailureStage::Verify) earlier.state = State::Nothing;
}

Fleet::Earlier JournalHistory::EarlierOf(const std::string& address) const {
    const auto place = units_.find(address);
    return place == units_.end() ? Fleet::Earlier{} : place->second.earlier;
}

std::optional<UnitResult> JournalHistory::LastResult(const std::string& address) const {
    const auto place = units_.find(address);
    return place == units_.end() ? std::nullopt : place->second.lastEnd;
}

std::optional<UnitResult> JournalHistory::DoneResult(const std::string& address) const {
    const auto place = units_.find(address);
    return place == units_.end() ? std::nullopt : place->second.doneEnd;
}
