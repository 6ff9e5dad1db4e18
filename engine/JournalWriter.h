#pragma once
// Appends a rollout's journal: one JSON object per line, each written by a single write and flushed to
// the disk before Append returns, so that the step that depends on it (a "DWN:", a unit counted done)
// never goes ahead of its record, whatever kills the process.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/JournalLine.h"
#include "platform/OutputFile.h"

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
    std::string Append(const JournalLine& line);

private:
    OutputFile file_;
    std::string path_;
    std::uint64_t whole_ = 0;  // the bytes of the whole lines in the file
};
