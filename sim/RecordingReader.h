#pragma once
// Reads a unit's recording line by line, each line checked as it comes: a JSON object of a known event,
// with the fields that event has, of their types and within their ranges. What it does not check is the
// order of the lines (RecordingCheck does). Holds one line at a time, whatever the recording's size.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/ReplayStep.h"

class QIODevice;

namespace sim {

class RecordingReader {
public:
    // No line of a recording is longer: its writer cuts long chunks into several lines.
    static constexpr std::int64_t kLongestLine = 1 << 20;
    // Nor does a recording last longer than a year, in milliseconds from its start.
    static constexpr std::int64_t kLatest = 366LL * 24 * 60 * 60 * 1000;

    // `device`: open for reading, at its start. `name`: the file's name, for messages.
    RecordingReader(QIODevice& device, std::string name);

    // The next line's step. Nothing at the end of the recording, or, with `error` set ("NAME:LINE: what
    // is wrong"), for a line that is no step.
    std::optional<ReplayStep> Next(std::string& error);
    // The line last read.
    int Line() const { return line_; }
    const std::string& Name() const { return name_; }
    // "NAME:LINE: what".
    std::string Where(const std::string& what) const;

private:
    QIODevice& device_;
    std::string name_;
    int line_ = 0;
    std::vector<char> buffer_;
};

}  // namespace sim
