#pragma once
// The steps of a checked recording, read from its file as the play comes to them, a few at a time: a
// recording of any size plays in the memory of a few lines. Each line is checked again as it is read, so
// that a file changed since it was checked stops the play instead of misleading it.

#include <QFile>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "sim/RecordingCheck.h"
#include "sim/RecordingReader.h"

namespace sim {

class ReplayTape {
public:
    // False, with the reason in `error`, when the file cannot be opened.
    bool Open(const std::string& path, std::string& error);

    // The step `ahead` places after the current one (0: the current one); null at the recording's end, or
    // when the file no longer reads as it did when checked (Error() says why then).
    const ReplayStep* Peek(std::size_t ahead = 0);
    // The current step was played.
    void Pop();
    // Why the file could not be read on, or empty.
    const std::string& Error() const { return error_; }
    // The steps played, the header included.
    std::uint64_t Played() const { return played_; }

private:
    QFile file_;
    std::unique_ptr<RecordingReader> reader_;
    RecordingCheck check_;
    std::deque<ReplayStep> ahead_;
    std::string error_;
    std::uint64_t played_ = 0;
    bool ended_ = false;
};

}  // namespace sim
