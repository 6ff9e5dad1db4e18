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
    start_ = lastTaken_ = intakeStart_ = now;
    taken_ = intakeBase_ = largest_ = 0;
}

void StallLimit::Took(std::uint64_t taken, Clock::time_point now) {
    if (taken <= taken_) return;
    if (now - intakeStart_ > intakeSpan_) {
        intakeStart_ = now;
        intakeBase_ = taken_;
    }
    largest_ = std::max(largest_, taken - intakeBase_);
    taken_ = taken;
    lastTaken_ = now;
}

std::chrono::milliseconds StallLimit::Limit(Clock::time_point now) const {
    if (ceiling_ <= floor_ || taken_ == 0) return floor_;
    // The largest intake's time at the rate taken / (now - start): a rate that falls while the unit waits
    // for its window to reopen, so a steady unit's limit grows with the wait, and a stopped one meets the
    // ceiling.
    const double elapsed = std::chrono::duration<double, std::milli>(now - start_).count();
    const double drain = static_cast<double>(largest_) * elapsed / static_cast<double>(taken_);
    const double tenths = std::min(kMargin * drain, static_cast<double>(ceiling_.count())) / 100.0;
    const std::chrono::milliseconds grown(static_cast<std::int64_t>(tenths) * 100);
    return std::clamp(grown, floor_, ceiling_);
}

std::uint64_t StallLimit::BytesPerSecond() const {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(lastTaken_ - start_);
    return taken_ * 1000 / static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 1));
}
