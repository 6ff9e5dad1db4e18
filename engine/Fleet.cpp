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
    : QObject(parent),
      settings_(std::move(settings)),
      limits_(limits),
      transcript_(transcript),
      rules_(limits) {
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
        // Sessions and verifiers are children of this object and outlive its members; an ending
        // raised that late would reach a unit already destroyed.
        if (unit->session) unit->session->OnFinished = nullptr;
        if (unit->verifier) unit->verifier->OnFinished = nullptr;
    }
}

std::chrono::milliseconds Fleet::RetryPause(int failedAttempt) {
    // The cap is reached after three doublings; counting no further keeps the shift from overflowing.
    const int doublings = std::clamp(failedAttempt - 1, 0, 8);
    // The first failed attempt waits kFirstRetryPause, the second twice that, the third four
    // times, up to the longest pause.
    return std::min(kFirstRetryPause * (1 << doublings), kLongestRetryPause);
}

void Fleet::Start() {
    started_ = true;
    // The journal and the canaries are settled by now; units are placed in the order given.
    for (std::size_t i = 0; i < units_.size() && !interrupted_; ++i) Enqueue(*units_[i]);
    if (!moreMayCome_) rules_.SizeKnown();  // nothing has failed yet: the size alone stops nothing
    StartMore();
    RaiseAllFinished();
}

void Fleet::Add(std::string address) {
    if (interrupted_) return;
    units_.push_back(std::make_unique<Unit>());
    units_.back()->address = std::move(address);
    // Before Start the unit is only stored; Start queues it with the others.
    if (!started_) return;
    Enqueue(*units_.back());
    StartMore();
}

void Fleet::Enqueue(Unit& unit) {
    if (earlier_) unit.earlier = earlier_(unit.address);
    // A unit that took the file before a crash is not updated again: with nothing to verify, its ACK was
    // its end, as for a unit done.
    if (unit.earlier.state == Earlier::State::Acknowledged && !Verifies())
        unit.earlier.state = Earlier::State::Done;
    const Earlier::State state = unit.earlier.state;
    unit.canary = rules_.Join(state == Earlier::State::Nothing);
    if (rules_.Stopped()) {
        Record(unit, UnitOutcome::NotStarted, rules_.StopReason());
        return;
    }
    if (state == Earlier::State::Acknowledged) {
        ResumeVerifying(unit);
        return;
    }
    ReadyFor(unit).push_back(&unit);
}

void Fleet::NoMore() {
    moreMayCome_ = false;
    if (!started_) return;
    if (rules_.SizeKnown()) Stop();
    StartMore();
    RaiseAllFinished();
}

std::vector<const UnitSession*> Fleet::InFlight() const {
    return inFlight_;
}

std::vector<Fleet::RetryWait> Fleet::Waiting() const {
    std::vector<RetryWait> waiting;
    // Lists units whose pause is still running; one whose pause is over but which has no free
    // place yet is in ready_ instead.
    for (const auto& unit : units_)
        if (unit->pause)
            waiting.push_back(
                {unit->address, unit->attempts + 1, std::chrono::milliseconds(unit->pause->remainingTime())});
    return waiting;
}

std::vector<Fleet::RestartWait> Fleet::WaitingForRestart() const {
    std::vector<RestartWait> waiting;
    for (const auto& unit : units_)
        if (unit->verifier) waiting.push_back({unit->address, unit->verifier->Waited()});
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const RestartWait& a, const RestartWait& b) { return a.waited > b.waited; });
    return waiting;
}

void Fleet::StartMore() {
    int started = 0;
    while (!interrupted_ && alive_ < limits_.parallel) {
        // Canaries first: the others wait until every canary has its verdict.
        std::deque<Unit*>& queue = canariesReady_.empty() ? ready_ : canariesReady_;
        if (queue.empty() || !rules_.MayStart(queue.front()->canary)) break;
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
        Unit* unit = queue.front();
        queue.pop_front();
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
    if (unit.earlier.state == Earlier::State::Done) session->SetDoneEarlier();
    rules_.Begin();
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

    if (outcome == UnitOutcome::Failed && ending.retryable && !interrupted_ && !rules_.Stopped() &&
        unit.attempts <= limits_.retries) {
        rules_.Pause();
        unit.lastError = error;
        unit.lastStage = ending.stage;
        const auto pause = RetryPause(unit.attempts);
        if (OnRetry) OnRetry(unit.address + ": " + error, pause, unit.attempts + 1);
        unit.pause = new QTimer(this);
        unit.pause->setSingleShot(true);
        connect(unit.pause, &QTimer::timeout, this, [this, &unit] {
            std::exchange(unit.pause, nullptr)->deleteLater();
            ReadyFor(unit).push_front(&unit);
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
    Annotate(unit, result, session->DownloadSent(), session->FirmwareTouched());
    result.seconds = static_cast<double>(unit.clock.nsecsElapsed()) / 1e9;
    result.attempts = unit.attempts;
    if (outcome != UnitOutcome::Ok || !Verifies()) {
        Publish(unit, std::move(result));
        return;
    }
    // The unit took the file: that is on the disk before its restart is waited for, so that a run cut off
    // meanwhile verifies it rather than updating it again.
    if (OnUnitAcknowledged) OnUnitAcknowledged(result);
    if (interrupted_) {
        result.outcome = UnitOutcome::Failed;
        result.stage = FailureStage::Verify;
        result.error = unit.address + ": interrupted before the unit's restart was waited for";
        Publish(unit, std::move(result));
        return;
    }
    StartVerifying(unit, std::move(result));
    StartMore();
}

bool Fleet::Verifies() const {
    return settings_.firmware && settings_.expectVersion && !settings_.dryRun;
}

void Fleet::Annotate(const Unit& unit, UnitResult& result, bool downloadSent, bool touchedNow) const {
    const Earlier& earlier = unit.earlier;
    result.firmwareTouched = touchedNow || earlier.touched;
    if (earlier.state == Earlier::State::Done) {
        if (result.outcome == UnitOutcome::Skipped)
            result.note = kDoneEarlier;
        else if (downloadSent)
            result.note = std::string(kDoneEarlier) + ", but it runs " + result.details.firmware + " now";
    } else if (earlier.uploadBegun) {
        result.note = touchedNow ? kRedone : kBegunEarlier;
    }
}

void Fleet::ResumeVerifying(Unit& unit) {
    // The run holds no session for it: an open verdict all the same.
    unit.clock.start();
    rules_.Begin();
    UnitResult result;
    result.address = unit.address;
    result.outcome = UnitOutcome::Ok;
    result.details = unit.earlier.details;
    result.linesSent = unit.earlier.lines;
    if (settings_.firmware) result.linesTotal = settings_.firmware->Count();
    result.firmwareTouched = true;
    result.note = kVerifiedLater;
    StartVerifying(unit, std::move(result));
}

void Fleet::Publish(Unit& unit, UnitResult result) {
    unit.finished = true;
    result.interrupted = interrupted_;
    results_.push_back(std::move(result));
    if (OnUnitFinished) OnUnitFinished(results_.back());
    // A unit counts for the failure limit and the canaries once its verdict is in: with verification,
    // when it was verified.
    if (rules_.Judge(results_.back().outcome, unit.canary)) Stop();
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
        // The verifier is still inside its own call, so it is deleted later; the null pointer
        // keeps Interrupt away from it.
        std::exchange(unit.verifier, nullptr)->deleteLater();
        --verifying_;
        UnitResult done = std::move(unit.verified);
        done.versionAfter = verdict.versionAfter;
        done.addressAfter = verdict.addressAfter;
        done.verifySeconds = verdict.seconds;
        // Read again, so that the total includes the verification.
        done.seconds = static_cast<double>(unit.clock.nsecsElapsed()) / 1e9;
        done.firmwareTouched = true;
        // An upload that went well becomes a failure here, and counts as one for the failure limit
        // and the canaries.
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

void Fleet::Stop() {
    const std::string& reason = rules_.StopReason();
    // Units waiting for their turn, or for another attempt, are not contacted again; those connected but
    // not yet sent "DWN:" are let go; a stream under way ends as it would have.
    std::vector<Unit*> waiting(canariesReady_.begin(), canariesReady_.end());
    waiting.insert(waiting.end(), ready_.begin(), ready_.end());
    canariesReady_.clear();
    ready_.clear();
    for (Unit* unit : waiting) Record(*unit, UnitOutcome::NotStarted, reason);
    for (auto& unit : units_) {
        if (unit->finished) continue;
        if (unit->pause) {
            delete std::exchange(unit->pause, nullptr);
            Record(*unit, UnitOutcome::NotStarted,
                   reason + " (attempt " + std::to_string(unit->attempts) + ": " + unit->lastError + ")");
        } else if (unit->session) {
            unit->session->Withdraw(reason);
        }
    }
}

void Fleet::Record(Unit& unit, UnitOutcome outcome, std::string error, FailureStage stage) {
    UnitResult result;
    result.address = unit.address;
    result.outcome = outcome;
    if (!error.empty()) result.error = unit.address + ": " + error;
    result.stage = stage;
    Annotate(unit, result, false, false);
    result.interrupted = interrupted_;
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
    rules_.Interrupt();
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
    canariesReady_.clear();
    ready_.clear();
    RaiseAllFinished();
}

void Fleet::RaiseAllFinished() {
    if (!AllFinished() || allFinishedRaised_) return;
    // Set before the call: several paths lead here, and one taken from within the callback must
    // not raise it again.
    allFinishedRaised_ = true;
    if (OnAllFinished) OnAllFinished();
}
