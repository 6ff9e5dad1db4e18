#pragma once
// How long a unit may take nothing of a stream before it counts as stalled. Linux, and small embedded
// stacks likewise, reopen a small receive window only once the buffer has largely drained: a unit that
// reads steadily takes nothing for about buffer ÷ read rate at a time, then a buffer's worth at once (1 KiB
// at 200 B/s: 5.5 s; 4 KiB at 100 B/s: nearly a minute). The limit is therefore the floor, or twice the
// time the largest intake seen lasts at the rate the unit has taken the stream so far when that is
// longer, but never more than the ceiling: a unit that stops reading for good still fails within it.

#include <chrono>
#include <cstdint>

class StallLimit {
public:
    using Clock = std::chrono::steady_clock;

    // Bytes taken within `intakeSpan` of the first of them count as one intake. A ceiling at or below
    // the floor makes the floor a fixed limit.
    StallLimit(std::chrono::milliseconds floor, std::chrono::milliseconds ceiling,
               std::chrono::milliseconds intakeSpan);

    // The stream begins now: nothing taken yet.
    void Start(Clock::time_point now);
    // The unit has taken `taken` bytes of the stream in all, more than before.
    void Took(std::uint64_t taken, Clock::time_point now);

    std::uint64_t Taken() const { return taken_; }
    // The limit as it stands at `now`, in whole tenths of a second once it grew past the floor.
    std::chrono::milliseconds Limit(Clock::time_point now) const;
    // True once the unit has taken nothing for the limit.
    bool Stalled(Clock::time_point now) const { return now - lastTaken_ >= Limit(now); }
    // How fast the unit had been taking the stream: its bytes from the start to the last it took.
    std::uint64_t BytesPerSecond() const;

private:
    std::chrono::milliseconds floor_;
    std::chrono::milliseconds ceiling_;
    std::chrono::milliseconds intakeSpan_;
    Clock::time_point start_;
    Clock::time_point lastTaken_;
    Clock::time_point intakeStart_;
    std::uint64_t taken_ = 0;
    std::uint64_t intakeBase_ = 0;  // taken before the current intake
    std::uint64_t largest_ = 0;     // the largest intake so far
};
