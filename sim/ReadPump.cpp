#include "sim/ReadPump.h"

#include <algorithm>

#include "sim/SimUnit.h"

namespace sim {

ReadPump& ReadPump::Shared() {
    static ReadPump pump;
    return pump;
}

ReadPump::ReadPump() {
    timer_.setInterval(kInterval);
    connect(&timer_, &QTimer::timeout, this, &ReadPump::Tick);
}

void ReadPump::Join(SimUnit* unit) {
    if (std::find(units_.begin(), units_.end(), unit) == units_.end()) units_.push_back(unit);
    Pace();
    if (!timer_.isActive()) timer_.start();
}

void ReadPump::Pace() {
    const auto steps = static_cast<int>(units_.size() / kUnitsPerStep);
    const auto interval = std::min(kInterval * (1 + steps), kLongestInterval);
    if (timer_.intervalAsDuration() != interval) timer_.setInterval(interval);
}

void ReadPump::Leave(SimUnit* unit) {
    std::erase(units_, unit);
    Pace();
    // Stopped with its last unit: nothing of it runs after the program's units are gone.
    if (units_.empty()) timer_.stop();
}

void ReadPump::Tick() {
    // A unit's turn may end its upload, never the unit itself: the list stays as it is meanwhile.
    for (std::size_t i = 0; i < units_.size(); ++i) units_[i]->ReadAll();
}

}  // namespace sim
