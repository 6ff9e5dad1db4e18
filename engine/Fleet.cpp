#include "engine/Fleet.h"

#include <QTimer>

#include <algorithm>
#include <utility>

#include "engine/UnitFinder.h"
#include "engine/UnitSession.h"
#include "engine/Verifier.h"
#include "engine/WireImage.h"
#include "platform/Transport.h"
#include "protocol/FirmwareLines.h"

Fleet::Fleet(std::vector<std::string> addresses, SessionSettings settings, FleetLimits limits,
             Transcript* transcript, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), limits_(limits), transcript_(transcript) {
    limits_.parallel = std::max(1, limits_.parallel);
    // One image of the stream for every session: ten thousand copies would cost what the file is, each.
    if (settings_.firmware && !settings_.wire) settings_.wire = WireImageOf(*settings_.firmware);
    for (std::string& address : addresses) {
        units_.push_back(std::make_unique<Unit>());
        units_.back()->address = std::move(address);
    }
}

Fleet::~Fleet() {
    for (auto& unit : units_) {
        if (unit->session) unit->session->OnFinished = nullptr;
        if (unit->verifier) unit->verifier->OnFinished = nullptr;
    }
}

std::chrono::milliseconds Fleet::RetryPause(int failedAttempt) {
    // The cap is reached after three doublings; counting no further keeps the shift from overflowing.
    const int doublings = std::clamp(failedAttempt - 1, 0, 8);
    return std::min(kFirstRetryPause * (1 << doublings), kLongestRetryPause);
}

void Fleet::Start() {
    started_ = true;
    // The journal and the canaries are settled by now; units are placed in the order given.
    for (std::size_t i = 0; i < units_.size() && !interrupted_; ++i) Enqueue(*units_[i]);
    StartMore();
    RaiseAllFinished();
}

void Fleet::Add(std::string address) {
    if (interrupted_) return;
    units_.push_back(std::make_unique<Unit>());
    units_.back()->address = std::move(address);
    if (!started_) return;
    Enqueue(*units_.back());
    StartMore();
}

void Fleet::Enqueue(Unit& unit) {
    if (earlier_) unit.earlier = earlier_(unit.address);
    if (!stopReason_.empty()) {
        Record(unit, UnitOutcome::NotStarted, stopReason_);
        return;
    }
    if (unit.earlier == Earlier::Done) {
        Record(unit, UnitOutcome::Skipped, {}, FailureStage::None, kDoneEarlier);
        return;
    }
    if (canariesGiven_ < limits_.canaries) {
        unit.canary = true;
        ++canariesGiven_;
        ++canariesLeft_;
    }
    ready_.push_back(&unit);
}

void Fleet::NoMore() {
    moreMayCome_ = false;
    if (started_) RaiseAllFinished();
}

std::vector<const UnitSession*> Fleet::InFlight() const {
    return inFlight_;
}

std::vector<Fleet::RetryWait> Fleet::Waiting() const {
    std::vector<RetryWait> waiting;
    for (const auto& unit : units_)
        if (unit->pause)
            waiting.push_back(
                {unit->address, unit->attempts + 1, std::chrono::milliseconds(unit->pause->remainingTime())});
    return waiting;
}

void Fleet::StartMore() {
    int started = 0;
    while (!interrupted_ && stopReason_.empty() && alive_ < limits_.parallel && !ready_.empty()) {
        // Canaries come first in the queue; the others wait until every canary has finished.
        if (canariesLeft_ > 0 && !ready_.front()->canary) break;
        // Each connection costs the loop its share of the kernel's work: ten thousand begun in one turn
        // would keep the units already talking waiting for it, and would answer all at once ever after.
        if (started == kStartsPerTurn) {
            if (!std::exchange(startPosted_, true))
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        startPosted_ = false;
                        StartMore();
                    },
                    Qt::QueuedConnection);
            return;
        }
        Unit* unit = ready_.front();
        ready_.pop_front();
        StartAttempt(*unit);
        ++started;
    }
}

void Fleet::StartAttempt(Unit& unit) {
    ++unit.attempts;
    if (unit.attempts == 1) unit.clock.start();
    auto* session = transportFactory_ ? new UnitSession(unit.address, settings_,
                                                        transportFactory_(unit.address), transcript_, this)
                                      : new UnitSession(unit.address, settings_, transcript_, this);
    unit.session = session;
    // A session's connection lasts until the session is deleted, after it ended: the place is free then.
    ++alive_;
    connect(session, &QObject::destroyed, this, [this] {
        --alive_;
        StartMore();
    });
    inFlight_.push_back(session);
    session->OnProgress = [this, session] {
        if (OnUnitProgress) OnUnitProgress(*session);
    };
    session->OnConnected = [this, &unit] {
        if (std::exchange(unit.connected, true)) return;
        if (OnUnitConnected) OnUnitConnected(unit.address);
    };
    session->OnStreamStarts = [this, session] {
        if (OnDownloadAccepted) OnDownloadAccepted(*session);
    };
    session->OnFinished = [this, &unit](const UnitSession::Ending& ending) { AttemptEnded(unit, ending); };
    if (OnUnitStarted) OnUnitStarted(unit.address, unit.attempts);
    session->Start();
}

void Fleet::AttemptEnded(Unit& unit, const UnitSession::Ending& ending) {
    const UnitOutcome outcome = ending.outcome;
    const std::string& error = ending.error;
    UnitSession* session = std::exchange(unit.session, nullptr);
    std::erase(inFlight_, session);
    // Results are read from the session before it goes; it is deleted once its own call has returned.
    UnitResult result;
    result.details = session->Details();
    result.linesSent = session->LinesSent();
    result.linesTotal = session->LinesTotal();
    result.firmwareTouched = session->FirmwareTouched();
    if (finder_) finder_->Saw(unit.address, result.details.mac);
    session->OnFinished = nullptr;
    session->deleteLater();

    if (outcome == UnitOutcome::Failed && ending.retryable && !interrupted_ && stopReason_.empty() &&
        unit.attempts <= limits_.retries) {
        unit.lastError = error;
        unit.lastStage = ending.stage;
        const auto pause = RetryPause(unit.attempts);
        if (OnRetry) OnRetry(unit.address + ": " + error, pause, unit.attempts + 1);
        unit.pause = new QTimer(this);
        unit.pause->setSingleShot(true);
        connect(unit.pause, &QTimer::timeout, this, [this, &unit] {
            std::exchange(unit.pause, nullptr)->deleteLater();
            ready_.push_front(&unit);
            StartMore();
        });
        unit.pause->start(pause);
        StartMore();
        return;
    }
    result.address = unit.address;
    result.outcome = outcome;
    if (outcome == UnitOutcome::Failed || outcome == UnitOutcome::NotStarted)
        result.error = unit.address + ": " + error;
    if (outcome == UnitOutcome::Failed) result.stage = ending.stage;
    if (outcome == UnitOutcome::Skipped) result.reason = error;
    if (unit.earlier == Earlier::Unfinished && outcome != UnitOutcome::NotStarted) result.note = kRedone;
    result.seconds = static_cast<double>(unit.clock.nsecsElapsed()) / 1e9;
    result.attempts = unit.attempts;
    if (outcome == UnitOutcome::Ok && settings_.firmware && settings_.expectVersion && !settings_.dryRun &&
        !interrupted_) {
        StartVerifying(unit, std::move(result));
        StartMore();
        return;
    }
    Publish(unit, std::move(result));
}

void Fleet::Publish(Unit& unit, UnitResult result) {
    unit.finished = true;
    results_.push_back(std::move(result));
    if (OnUnitFinished) OnUnitFinished(results_.back());
    // A unit counts for the failure limit and the canaries once its verdict is in: with verification,
    // when it was verified.
    Judge(unit, results_.back().outcome);
    StartMore();
    RaiseAllFinished();
}

void Fleet::StartVerifying(Unit& unit, UnitResult result) {
    // The session is over and its place free: the wait for the restart costs a short look now and then.
    unit.verified = std::move(result);
    unit.verifier =
        new Verifier(unit.address, unit.verified.details, settings_, transportFactory_, finder_, this);
    ++verifying_;
    unit.verifier->OnFinished = [this, &unit](const Verifier::Verdict& verdict) {
        std::exchange(unit.verifier, nullptr)->deleteLater();
        --verifying_;
        UnitResult done = std::move(unit.verified);
        done.versionAfter = verdict.versionAfter;
        done.addressAfter = verdict.addressAfter;
        done.verifySeconds = verdict.seconds;
        done.seconds = static_cast<double>(unit.clock.nsecsElapsed()) / 1e9;
        done.firmwareTouched = true;
        if (!verdict.verified) {
            done.outcome = UnitOutcome::Failed;
            done.stage = FailureStage::Verify;
            done.error = unit.address + ": " + verdict.error;
        }
        Publish(unit, std::move(done));
    };
    unit.verifier->Start();
    if (OnUnitVerifying) OnUnitVerifying(unit.address);
}

void Fleet::Judge(const Unit& unit, UnitOutcome outcome) {
    if (outcome == UnitOutcome::Failed) ++failed_;
    if (outcome == UnitOutcome::Failed || outcome == UnitOutcome::Ok) ++finishedJudged_;
    if (unit.canary) {
        --canariesLeft_;
        canaryFailed_ = canaryFailed_ || outcome == UnitOutcome::Failed;
    }
    if (!stopReason_.empty() || interrupted_) return;
    if (limits_.maxFailed && limits_.maxFailed->Exceeded(failed_, finishedJudged_))
        Stop(limits_.maxFailed->Reason(failed_, finishedJudged_));
    else if (canaryFailed_ && canariesLeft_ == 0)
        Stop(kCanaryFailed);
}

void Fleet::Stop(std::string reason) {
    stopReason_ = std::move(reason);
    // Units waiting for their turn, or for another attempt, are not contacted again; those connected but
    // not yet sent "DWN:" are let go; a stream under way ends as it would have.
    std::vector<Unit*> waiting(ready_.begin(), ready_.end());
    ready_.clear();
    for (Unit* unit : waiting) Record(*unit, UnitOutcome::NotStarted, stopReason_);
    for (auto& unit : units_) {
        if (unit->finished) continue;
        if (unit->pause) {
            delete std::exchange(unit->pause, nullptr);
            Record(
                *unit, UnitOutcome::NotStarted,
                stopReason_ + " (attempt " + std::to_string(unit->attempts) + ": " + unit->lastError + ")");
        } else if (unit->session) {
            unit->session->Withdraw(stopReason_);
        }
    }
}

void Fleet::Record(Unit& unit, UnitOutcome outcome, std::string error, FailureStage stage, std::string note) {
    UnitResult result;
    result.address = unit.address;
    result.outcome = outcome;
    if (!error.empty()) result.error = unit.address + ": " + error;
    result.stage = stage;
    result.note = std::move(note);
    result.seconds = unit.attempts > 0 ? static_cast<double>(unit.clock.nsecsElapsed()) / 1e9 : 0;
    result.attempts = unit.attempts;
    if (settings_.firmware) result.linesTotal = settings_.firmware->Count();
    unit.finished = true;
    results_.push_back(std::move(result));
    if (OnUnitFinished) OnUnitFinished(results_.back());
}

void Fleet::Interrupt() {
    if (interrupted_) return;
    interrupted_ = true;
    moreMayCome_ = false;
    // Sessions under way end first, each reporting where it stood; then the units that had none.
    for (auto& unit : units_)
        if (unit->session) unit->session->Interrupt();
    for (auto& unit : units_)
        if (unit->verifier) unit->verifier->Interrupt();
    for (auto& unit : units_) {
        if (unit->finished) continue;
        if (unit->pause) {
            delete std::exchange(unit->pause, nullptr);
            // Contacted, and failed: where its last attempt failed is where it stands.
            Record(*unit, UnitOutcome::Failed,
                   "interrupted before attempt " + std::to_string(unit->attempts + 1) + " (attempt " +
                       std::to_string(unit->attempts) + ": " + unit->lastError + ")",
                   unit->lastStage);
        } else {
            // Never contacted: nothing happened to it, and it can be run again as it stands.
            Record(*unit, UnitOutcome::NotStarted, "interrupted before it started", FailureStage::None);
        }
    }
    ready_.clear();
    RaiseAllFinished();
}

void Fleet::RaiseAllFinished() {
    if (!AllFinished() || allFinishedRaised_) return;
    allFinishedRaised_ = true;
    if (OnAllFinished) OnAllFinished();
}
