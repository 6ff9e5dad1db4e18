#pragma once
// The order a recording's steps must come in, checked step by step: one header first, times that never
// go back, connections opened before anything crosses them and each ended, a stream's intake within the
// stream and never going back. A recording is checked whole before it plays; a step that breaks the order
// is named by its line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/ReplayStep.h"

class QIODevice;

namespace sim {

class RecordingCheck {
public:
    // Empty when `step` may follow the steps taken before; otherwise what is wrong with it.
    std::string Take(const ReplayStep& step);
    // Empty when the recording may end after the steps taken; otherwise why not.
    std::string End() const;

private:
    enum class State { Start, Idle, Attempt, Connected };

    State state_ = State::Start;
    std::int64_t last_ = 0;     // the time of the step before
    int opened_ = 0;            // the line of the open connection's "open"
    bool stream_ = false;       // the connection's stream started...
    bool streamEnded_ = false;  // ...and what the unit took of it is told
    bool streamed_ = false;     // a stream started on this connection
    std::uint64_t streamBytes_ = 0;
    std::uint64_t streamLines_ = 0;
    std::uint64_t intake_ = 0;
    std::uint64_t steps_ = 0;
};

// What a check of a whole recording found: its header and how many steps follow it.
struct RecordingSummary {
    std::shared_ptr<const ReplayHeader> header;
    std::uint64_t steps = 0;
    // The query of its first discovery answer, when it has one: where the replay listens for queries.
    std::optional<std::string> firstQuery;
};

// Reads the whole recording from `device` (named `name` in messages) and checks every line and their
// order; nothing, with "NAME:LINE: what is wrong" in `error`, when it cannot be played.
std::optional<RecordingSummary> CheckRecording(QIODevice& device, const std::string& name,
                                               std::string& error);

// The recording at `path`, checked, its steps all in memory: for small recordings (tests).
std::optional<std::vector<ReplayStep>> ReadRecording(const std::string& path, std::string& error);

}  // namespace sim
