#include "engine/Fleet.h"

#include <QTimer>

#include <algorithm>
#include <utility>

#include "engine/UnitSession.h"
#include "engine/Verifier.h"
#include "platform/Transport.h"
#include "protocol/FirmwareLines.h"

Fleet::Fleet(std::vector<std::string> addresses, SessionSettings settings, FleetLimits limits,
             Transcript* transcript, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), limits_(limits), transcript_(transcript) {
    limits_.parallel = std::max(1, limits_.parallel);
    for (std::string& address : addresses) {
        units_.push_back(std::make_unique<Unit>());
        units_.back()->address = std::move(address);
        ready_.push_back(units_.back().get());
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
    StartMore();
    RaiseAllFinished();
}

void Fleet::Add(std::string address) {
    if (interrupted_) return;
    units_.push_back(std::make_unique<Unit>());
    units_.back()->address = std::move(address);
    ready_.push_back(units_.back().get());
    if (started_) StartMore();
}

void Fleet::NoMore() {
    moreMayCome_ = false;
    if (started_) RaiseAllFinished();
}

std::vector<const UnitSession*> Fleet::InFlight() const {
    return inFlight_;
}

void Fleet::StartMore() {
    while (!interrupted_ && alive_ < limits_.parallel && !ready_.empty()) {
        Unit* unit = ready_.front();
        ready_.pop_front();
        StartAttempt(*unit);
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
    session->OnFinished = [this, &unit](const UnitSession::Ending& ending) {
        AttemptEnded(unit, ending.outcome, ending.error, ending.retryable);
    };
    if (OnUnitStarted) OnUnitStarted(unit.address, unit.attempts);
    session->Start();
}

void Fleet::AttemptEnded(Unit& unit, UnitOutcome outcome, std::string error, bool retryable) {
    UnitSession* session = std::exchange(unit.session, nullptr);
    std::erase(inFlight_, session);
    // Results are read from the session before it goes; it is deleted once its own call has returned.
    UnitResult result;
    result.details = session->Details();
    result.linesSent = session->LinesSent();
    result.linesTotal = session->LinesTotal();
    session->OnFinished = nullptr;
    session->deleteLater();

    if (outcome == UnitOutcome::Failed && retryable && !interrupted_ && unit.attempts <= limits_.retries) {
        unit.lastError = error;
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
    if (outcome == UnitOutcome::Failed) result.error = unit.address + ": " + error;
    if (outcome == UnitOutcome::Skipped) result.reason = error;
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
    StartMore();
    RaiseAllFinished();
}

void Fleet::StartVerifying(Unit& unit, UnitResult result) {
    // The session is over and its place free: the wait for the restart costs a short look now and then.
    unit.verified = std::move(result);
    unit.verifier = new Verifier(unit.address, unit.verified.details, settings_, transportFactory_, this);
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

void Fleet::Record(Unit& unit, UnitOutcome outcome, std::string error) {
    UnitResult result;
    result.address = unit.address;
    result.outcome = outcome;
    result.error = unit.address + ": " + error;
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
            Record(*unit, UnitOutcome::Failed,
                   "interrupted before attempt " + std::to_string(unit->attempts + 1) + " (attempt " +
                       std::to_string(unit->attempts) + ": " + unit->lastError + ")");
        } else {
            Record(*unit, UnitOutcome::Failed, "interrupted before it started");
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
