#pragma once
// Appends a rollout's journal: one JSON object per line, each written by a single write and flushed to
// the disk before Append returns, so that the step that depends on it (a "DWN:", a unit counted done)
// never goes ahead of its record, whatever kills the process.

#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/UnitResult.h"
#include "platform/DurableFile.h"

class JournalWriter {
public:
    JournalWriter() = default;
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;
    ~JournalWriter();

    // Opens `path` for appending, creating it, after cutting it to its first `keep` bytes (a torn last
    // line goes). Returns the error text, empty on success.
    std::string Open(const std::string& path, std::size_t keep);
    // Returns the error text, empty on success.
    std::string Append(const QJsonObject& line);

    // {"time", "event": "run", "sha256", "options"}
    static QJsonObject RunLine(const std::string& sha256, const QJsonObject& options);
    // {"time", "address", "event"}, with "mac" and "lines" when known.
    static QJsonObject EventLine(const std::string& event, const std::string& address, const std::string& mac,
                                 std::int32_t lines);
    // A unit's end: "ok", "failed", "skipped" or "not-started", with its stage and error where they apply.
    static QJsonObject EndLine(const UnitResult& result);

private:
    DurableFile file_;
    std::string path_;
};
