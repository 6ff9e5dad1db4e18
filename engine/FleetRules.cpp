#include "engine/FleetRules.h"

bool FleetRules::Join(bool needsWork) {
    ++units_;
    if (!needsWork || canariesGiven_ >= canaries_) return false;
    ++canariesGiven_;
    ++canariesLeft_;
    return true;
}

bool FleetRules::SizeKnown() {
    sizeKnown_ = true;
    if (interrupted_ || Stopped() || !LimitReached()) return false;
    StopFor(maxFailed_->Reason(failed_, units_));
    return true;
}

bool FleetRules::LimitReached() const {
    // A share of a fleet still growing is judged once its size is known; meanwhile MayStart holds the
    // units back that the share of the units so far cannot afford.
    return maxFailed_ && (sizeKnown_ || !maxFailed_->Share()) && maxFailed_->Exceeded(failed_, units_);
}

bool FleetRules::MayStart(bool canary) const {
    if (interrupted_ || Stopped()) return false;
    // Canaries come first in the queue; the others wait until every canary has finished.
    if (canariesLeft_ > 0 && !canary) return false;
    // Were this unit to fail too, the run would stop at the latest with it.
    return !maxFailed_ || !maxFailed_->Exceeded(failed_ + open_, units_);
}

bool FleetRules::Judge(UnitOutcome outcome, bool canary) {
    --open_;
    if (outcome == UnitOutcome::Failed) ++failed_;
    if (canary) {
        --canariesLeft_;
        canaryFailed_ = canaryFailed_ || outcome == UnitOutcome::Failed;
    }
    if (interrupted_ || Stopped()) return false;
    if (LimitReached()) {
        StopFor(maxFailed_->Reason(failed_, units_));
        return true;
    }
    if (canaryFailed_ && canariesLeft_ == 0) {
        StopFor(kCanaryFailed);
        return true;
    }
    return false;
}

void FleetRules::StopFor(std::string reason) {
    stopReason_ = std::move(reason);
    openAtStop_ = open_;
}
