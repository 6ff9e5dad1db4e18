#include "engine/JournalHistory.h"

#include <QJsonDocument>
#include <QJsonObject>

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

bool JournalHistory::Take(std::string_view line) {
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(line.data(), static_cast<qsizetype>(line.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
    const QJsonObject object = document.object();
    const QString event = object.value(QLatin1String("event")).toString();
    if (!object.value(QLatin1String("time")).isDouble() || event.isEmpty()) return false;
    if (event == QLatin1String("run")) {
        const QString digest = object.value(QLatin1String("sha256")).toString();
        if (digest.isEmpty()) return false;
        digests_.push_back(digest.toStdString());
        return true;
    }
    // Every unit's line follows the run line that began its run.
    const std::string address = object.value(QLatin1String("address")).toString().toStdString();
    if (address.empty() || digests_.empty()) return false;
    auto [place, added] = units_.try_emplace(address);
    if (added) addresses_.push_back(address);
    Unit& unit = place->second;
    if (event == QLatin1String("started") || event == QLatin1String("download-accepted")) {
        unit.state = Fleet::Earlier::Unfinished;
        return true;
    }
    const std::optional<UnitOutcome> outcome = OutcomeOfWord(event.toStdString());
    // An event this version does not act on; a dry run's verdict is never journaled.
    if (!outcome || *outcome == UnitOutcome::WouldUpdate) return true;
    unit.state = *outcome == UnitOutcome::Ok || *outcome == UnitOutcome::Skipped ? Fleet::Earlier::Done
                                                                                 : Fleet::Earlier::Nothing;
    UnitResult result;
    result.address = address;
    result.outcome = *outcome;
    result.details.mac = object.value(QLatin1String("mac")).toString().toStdString();
    result.linesSent = object.value(QLatin1String("lines")).toInt();
    result.error = object.value(QLatin1String("error")).toString().toStdString();
    unit.lastEnd = std::move(result);
    return true;
}

Fleet::Earlier JournalHistory::StateOf(const std::string& address) const {
    const auto place = units_.find(address);
    return place == units_.end() ? Fleet::Earlier::Nothing : place->second.state;
}

std::optional<UnitResult> JournalHistory::LastResult(const std::string& address) const {
    const auto place = units_.find(address);
    return place == units_.end() ? std::nullopt : place->second.lastEnd;
}
