#pragma once
// How long a unit may take nothing of a stream before it counts as stalled. Linux, and small embedded
// stacks likewise, reopen a small receive window only once the buffer has largely drained: a unit that
// reads steadily takes nothing for about buffer ÷ read rate at a time, then a buffer's worth at once (1 KiB
// at 200 B/s: 5.5 s; 4 KiB at 100 B/s: nearly a minute). Its first intake says nothing of that pace: it is
// the buffers on the way filling up, at the speed of the network. So the unit's pace is read from what it
// takes after its first intake: the limit is the floor, or twice the time its largest later intake lasts
// at its steady rate when that is longer, but never more than the ceiling. Until its second intake only
// its first one's size tells: within a small window's worth (an embedded unit's buffers), the limit grows
// with the wait as the window's first drain may last (twice the time waited); a larger burst, which only
// a unit with large buffers takes, is held to the floor. A unit that stops reading for good still fails
// within the ceiling.

#include <chrono>
#include <cstdint>
#include <optional>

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
    // The most a first intake holds that may be a small window's first fill.
    static constexpr std::uint64_t kSmallWindow = 64 * 1024;
    // True once the unit has taken nothing for the limit.
    bool Stalled(Clock::time_point now) const { return now - lastTaken_ >= Limit(now); }
    // The bytes of its first intake, which filled the buffers on the way.
    std::uint64_t FirstIntake() const { return firstIntake_; }
    // How fast the unit had been taking the stream after its first intake, to the last byte it took;
    // nullopt while it took nothing since.
    std::optional<std::uint64_t> SteadyBytesPerSecond() const;

private:
    bool InFirstIntake() const { return steadyStart_ == Clock::time_point::max(); }

    std::chrono::milliseconds floor_;
    std::chrono::milliseconds ceiling_;
    std::chrono::milliseconds intakeSpan_;
    Clock::time_point lastTaken_;
    Clock::time_point intakeStart_;
    Clock::time_point steadyStart_ = Clock::time_point::max();  // the end of the first intake
    std::uint64_t taken_ = 0;
    std::uint64_t firstIntake_ = 0;
    std::uint64_t intakeBase_ = 0;  // taken before the current intake
    std::uint64_t largest_ = 0;     // the largest intake after the first
};
