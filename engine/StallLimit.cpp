#include "engine/StallLimit.h"

#include <algorithm>

namespace {

// A unit reading steadily takes nothing for about one intake's time at a time; twice that leaves room for
// a rate that wavers.
constexpr double kMargin = 2.0;

}  // namespace

StallLimit::StallLimit(std::chrono::milliseconds floor, std::chrono::milliseconds ceiling,
                       std::chrono::milliseconds intakeSpan)
    : floor_(floor), ceiling_(ceiling), intakeSpan_(intakeSpan) {}

void StallLimit::Start(Clock::time_point now) {
    lastTaken_ = intakeStart_ = now;
    steadyStart_ = Clock::time_point::max();
    taken_ = firstIntake_ = intakeBase_ = largest_ = 0;
}

void StallLimit::Took(std::uint64_t taken, Clock::time_point now) {
    if (taken <= taken_) return;
    if (taken_ == 0) intakeStart_ = now;  // the first intake begins with the first byte taken
    if (now - intakeStart_ > intakeSpan_) {
        // A new intake: the first one, the buffers' fill, ended with the last byte it took.
        if (InFirstIntake()) steadyStart_ = lastTaken_;
        intakeStart_ = now;
        intakeBase_ = taken_;
    }
    taken_ = taken;
    lastTaken_ = now;
    if (InFirstIntake())
        firstIntake_ = taken_;
    else
        largest_ = std::max(largest_, taken_ - intakeBase_);
}

std::chrono::milliseconds StallLimit::Limit(Clock::time_point now) const {
    if (ceiling_ <= floor_ || taken_ == 0) return floor_;
    double drain = 0;
    if (InFirstIntake()) {
        // No pace yet. A small window's first drain lasts as long as the unit reads slowly: the wait so far.
        if (firstIntake_ > kSmallWindow) return floor_;
        drain = std::chrono::duration<double, std::milli>(now - lastTaken_).count();
    } else {
        // The largest intake's time at the steady rate (taken - first) / (now - steadyStart): a rate that
        // falls while the unit waits for its window to reopen, so a steady unit's limit grows with the
        // wait, and a stopped one meets the ceiling.
        const double elapsed = std::chrono::duration<double, std::milli>(now - steadyStart_).count();
        drain = static_cast<double>(largest_) * elapsed / static_cast<double>(taken_ - firstIntake_);
    }
    const double tenths = std::min(kMargin * drain, static_cast<double>(ceiling_.count())) / 100.0;
    const std::chrono::milliseconds grown(static_cast<std::int64_t>(tenths) * 100);
    return std::clamp(grown, floor_, ceiling_);
}

std::optional<std::uint64_t> StallLimit::SteadyBytesPerSecond() const {
    if (InFirstIntake()) return std::nullopt;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(lastTaken_ - steadyStart_);
    return (taken_ - firstIntake_) * 1000 /
           static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 1));
}
