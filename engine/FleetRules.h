#pragma once
// The rules a rollout keeps however its sessions are run: the failure limit, the canaries that go before
// the rest, and why the run stopped. Every unit whose verdict is still open (under way, or waiting for
// its restart to be verified) counts as a possible failure, so that a firmware that bricks each unit it
// reaches, which no upload can tell, reaches no more units than the failures that stop the run.

#include <optional>
#include <string>
#include <utility>

#include "engine/FailureLimit.h"
#include "engine/UnitResult.h"

struct FleetLimits {
    int parallel = 16;
    int retries = 0;  // further attempts after the first
    // The run stops once failures exceed it: no further unit is contacted or sent "DWN:". Meanwhile no unit
    // starts that, with every unit still open, could take the failures past it.
    std::optional<FailureLimit> maxFailed{};
    // The first this many units that need work run before any other; should one fail, the rest do not.
    int canaries = 0;
};

class FleetRules {
public:
    explicit FleetRules(const FleetLimits& limits)
        : maxFailed_(limits.maxFailed), canaries_(limits.canaries) {}

    // A unit joins the run, in the order given; true when it is one of the canaries, which are the first
    // units that `needsWork` (a unit done in an earlier run is looked at again, but is no canary).
    bool Join(bool needsWork);
    // No further unit will join: a share of the fleet is judged by its size from now on. True when that
    // stops the run (StopReason says why).
    bool SizeKnown();
    // Whether a unit may start now. Not while canaries are under way, for one that is none; and not while
    // the failures so far and the verdicts still open would stop the run were they all failures.
    bool MayStart(bool canary) const;
    // A unit's attempt begins: its verdict is open. It ends without one when the unit waits for another
    // attempt (Pause), or with the verdict (Judge).
    void Begin() { ++open_; }
    void Pause() { --open_; }
    // A unit's verdict, after it began; `canary` as Join said. True when this stops the run.
    bool Judge(UnitOutcome outcome, bool canary);
    // Ctrl+C, SIGTERM or a journal that cannot be written: the run ends, but not by these rules.
    void Interrupt() { interrupted_ = true; }

    bool Stopped() const { return !stopReason_.empty(); }
    // Why the run stopped on its own (a failure limit, a failed canary); empty while it did not.
    const std::string& StopReason() const { return stopReason_; }
    // Units under way or waiting for their verdict at that moment, which went on to their verdicts.
    int OpenAtStop() const { return openAtStop_; }

    static constexpr const char* kCanaryFailed = "a canary unit failed";

private:
    bool LimitReached() const;
    void StopFor(std::string reason);

    std::optional<FailureLimit> maxFailed_;
    int canaries_;
    int units_ = 0;
    bool sizeKnown_ = false;
    bool interrupted_ = false;
    int failed_ = 0;
    int open_ = 0;
    int canariesGiven_ = 0;
    int canariesLeft_ = 0;
    bool canaryFailed_ = false;
    std::string stopReason_;
    int openAtStop_ = 0;
};
