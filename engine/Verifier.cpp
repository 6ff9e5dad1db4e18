/*
 * Watches a unit after an upload until it reports the expected firmware, comes back with another,
 * or the time-out passes. Start arms the deadline and a first pause; each pause leads to one look,
 * and Looked either gives a verdict or arms the next pause. When the unit is not met at its
 * address, the finder is asked too and may report it through Found. All endings but destruction go
 * through Finish, which raises OnFinished once.
 */
#include "engine/Verifier.h"

#include <QTimer>

#include <algorithm>
#include <utility>

#include "discovery/UnitDiscovery.h"
#include "engine/DetailsLook.h"
#include "engine/UnitFinder.h"
#include "engine/UnitSession.h"
#include "engine/Wording.h"
#include "platform/Transport.h"
#include "protocol/PacingTimer.h"

namespace {

QTimer* OneShot(QObject* parent) {
    QTimer* timer = NewPacingTimer(parent);
    timer->setSingleShot(true);
    return timer;
}

}  // namespace

Verifier::Verifier(std::string address, UnitDetails before, const SessionSettings& settings,
                   TransportFactory factory, UnitFinder* finder, QObject* parent)
    : QObject(parent),
      address_(std::move(address)),
      before_(std::move(before)),
      settings_(settings),
      expected_(settings.expectVersion.value_or(std::string())),
      factory_(std::move(factory)),
      finder_(finder),
      pause_(OneShot(this)),
      deadline_(OneShot(this)) {
    connect(pause_, &QTimer::timeout, this, &Verifier::Look);
    connect(deadline_, &QTimer::timeout, this, &Verifier::TimedOut);
}

// Destroyed before a verdict, it raises no OnFinished, but withdraws its search, whose callback
// holds this object.
Verifier::~Verifier() {
    EndLook();
    if (finder_ && !finished_) finder_->Forget(before_.mac);
}

// A tenth of the time waited, kept within the two bounds: with 1 s and 5 s, 3 s waited gives 1 s,
// 20 s gives 2 s and 90 s gives 5 s. The inner max keeps the upper bound from falling below the
// lower, which std::clamp does not allow.
std::chrono::milliseconds Verifier::Pause(const SessionSettings& settings, std::chrono::milliseconds waited) {
    return std::clamp(waited / 10, settings.verifyFirstPause,
                      std::max(settings.verifyFirstPause, settings.verifyLongestPause));
}

void Verifier::Start() {
    clock_.start();
    deadline_->start(settings_.verifyTimeout);
    // The unit needs a moment to take its connection's end as the cue to restart.
    pause_->start(settings_.verifyFirstPause);
}

void Verifier::Look() {
    look_ = NewDetailsLook(address_, settings_, factory_, nullptr, this,
                           [this](bool answered, const UnitDetails& details) {
                               // Cleared first, so that a Finish inside Looked does not interrupt
                               // a session that has already ended.
                               look_ = nullptr;
                               Looked(answered, details);
                           });
    look_->Start();
}

void Verifier::EndLook() {
    if (!look_) return;
    UnitSession* look = std::exchange(look_, nullptr);
    // Interrupt raises OnFinished before it returns; left set, it would bring this abandoned look
    // back into Looked as a failed one.
    look->OnFinished = nullptr;
    look->Interrupt();
    look->deleteLater();
}

void Verifier::Looked(bool answered, const UnitDetails& details) {
    if (finished_) return;
    if (answered && finder_) finder_->Saw(address_, details.mac);
    // An answer from another MAC means the address has changed hands: for this unit it counts as
    // silence.
    if (answered && details.mac != before_.mac) {
        impostorMac_ = details.mac;
        answered = false;
    } else if (answered) {
        impostorMac_.reset();
    }
    lastGone_ = !answered;
    if (!answered) {
        seenGone_ = true;
        Seek();
        // If Found ran during Seek, the verdict is out and no new pause may start.
        if (finished_) return;
    } else {
        answered_ = true;
        // Kept even if the unit falls silent later, so a failed verdict still carries the last
        // version read.
        versionAfter_ = details.firmware;
        if (details.firmware == expected_) {
            Finish(true, {});
            return;
        }
        // Gone and back, or a version it did not run before: it restarted, into the wrong firmware.
        if (seenGone_ || details.firmware != before_.firmware) {
            Finish(false,
                   "unit took the file and restarted, but runs " + details.firmware + ", not " + expected_);
            return;
        }
    }
    // Still silent, or still on its old version with no gap seen: it may not have restarted yet,
    // so only the deadline ends this.
    pause_->start(Pause(settings_, std::chrono::milliseconds(clock_.elapsed())));
}

void Verifier::Seek() {
    if (!finder_) return;
    switch (finder_->Seek(
        address_, before_.mac,
        [this](const std::string& address, const UnitDetails& details) { Found(address, details); })) {
        case UnitFinder::Reach::Searching:
            searched_ = true;
            break;
        case UnitFinder::Reach::PortTaken:
            portTaken_ = true;
            break;
        case UnitFinder::Reach::OffNetwork:
            break;
    }
}

void Verifier::Found(const std::string& address, const UnitDetails& details) {
    if (finished_) return;
    // Found elsewhere, it is judged there as at its address; it was gone from that, so this is its return.
    addressAfter_ = address;
    versionAfter_ = details.firmware;
    answered_ = true;
    lastGone_ = false;
    if (details.firmware == expected_) {
        Finish(true, {});
        return;
    }
    Finish(false, "unit took the file and restarted, but runs " + details.firmware + ", not " + expected_);
}

void Verifier::TimedOut() {
    EndLook();
    const std::string within = " within " + SecondsText(settings_.verifyTimeout);
    // The latest look decides: a unit that answered earlier but is silent now did not come back.
    if (answered_ && !lastGone_) {
        Finish(false, "unit took the file but did not restart" + within + " (still runs " +
                          versionAfter_.value_or(before_.firmware) + ")");
        return;
    }
    std::string error = "unit took the file but did not come back" + within;
    if (impostorMac_) error += "; another unit (MAC " + *impostorMac_ + ") answers at " + address_;
    // Mentioned only if no search ever ran; one that got through later makes the taken port
    // irrelevant.
    if (portTaken_ && !searched_)
        error += "; not searched for elsewhere: UDP port " +
                 std::to_string(DiscoveryFor(settings_.bootMode).replyPort) + " is taken by another program";
    Finish(false, std::move(error));
}

void Verifier::Interrupt() {
    EndLook();
    Finish(false, "interrupted while waiting for the unit's restart");
}

void Verifier::Finish(bool verified, std::string error) {
    // The first verdict stands; later calls, such as an Interrupt after success, change nothing.
    if (finished_) return;
    finished_ = true;
    if (finder_) finder_->Forget(before_.mac);
    EndLook();
    pause_->stop();
    deadline_->stop();
    Verdict verdict;
    verdict.verified = verified;
    verdict.error = std::move(error);
    verdict.versionAfter = versionAfter_;
    verdict.addressAfter = addressAfter_;
    // Counted from Start: 2,500,000,000 ns gives 2.5.
    verdict.seconds = static_cast<double>(clock_.nsecsElapsed()) / 1e9;
    if (OnFinished) OnFinished(verdict);
}
