#include "engine/Verifier.h"

#include <QTimer>

#include <algorithm>
#include <utility>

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
                   TransportFactory factory, QObject* parent)
    : QObject(parent),
      address_(std::move(address)),
      before_(std::move(before)),
      settings_(settings),
      expected_(settings.expectVersion.value_or(std::string())),
      factory_(std::move(factory)),
      pause_(OneShot(this)),
      deadline_(OneShot(this)) {
    settings_.firmware = nullptr;
    settings_.skipVersion.reset();
    settings_.dryRun = false;
    connect(pause_, &QTimer::timeout, this, &Verifier::Look);
    connect(deadline_, &QTimer::timeout, this, &Verifier::TimedOut);
}

Verifier::~Verifier() {
    EndLook();
}

std::chrono::milliseconds Verifier::Pause(const SessionSettings& settings, int looks) {
    auto pause = settings.verifyFirstPause;
    for (int n = 1; n < looks && pause < settings.verifyLongestPause; ++n) pause += pause / 2;
    return std::min(pause, std::max(settings.verifyFirstPause, settings.verifyLongestPause));
}

void Verifier::Start() {
    clock_.start();
    deadline_->start(settings_.verifyTimeout);
    // The unit needs a moment to take its connection's end as the cue to restart.
    pause_->start(settings_.verifyFirstPause);
}

void Verifier::Look() {
    ++looks_;
    look_ = factory_ ? new UnitSession(address_, settings_, factory_(address_), nullptr, this)
                     : new UnitSession(address_, settings_, nullptr, this);
    UnitSession* look = look_;
    look->OnFinished = [this, look](const UnitSession::Ending& ending) {
        look_ = nullptr;
        const UnitDetails details = look->Details();
        look->OnFinished = nullptr;
        look->deleteLater();
        Looked(ending.outcome == UnitOutcome::Ok, details);
    };
    look->Start();
}

void Verifier::EndLook() {
    if (!look_) return;
    UnitSession* look = std::exchange(look_, nullptr);
    look->OnFinished = nullptr;
    look->Interrupt();
    look->deleteLater();
}

void Verifier::Looked(bool answered, const UnitDetails& details) {
    if (finished_) return;
    if (answered && details.mac != before_.mac) {
        impostorMac_ = details.mac;
        answered = false;
    } else if (answered) {
        impostorMac_.reset();
    }
    lastGone_ = !answered;
    if (!answered) {
        seenGone_ = true;
    } else {
        answered_ = true;
        versionAfter_ = details.firmware;
        if (details.firmware == expected_) {
            Finish(true, {});
            return;
        }
        // Gone and back, or a version it did not run before: it restarted, into the wrong firmware.
        if (seenGone_ || details.firmware != before_.firmware) {
            Finish(false, "unit took the file and restarted, but runs " + details.firmware + ", not " + expected_);
            return;
        }
    }
    pause_->start(Pause(settings_, looks_));
}

void Verifier::TimedOut() {
    EndLook();
    const std::string within = " within " + SecondsText(settings_.verifyTimeout);
    if (answered_ && !lastGone_) {
        Finish(false, "unit took the file but did not restart" + within + " (still runs " +
                          versionAfter_.value_or(before_.firmware) + ")");
        return;
    }
    std::string error = "unit took the file but did not come back" + within;
    if (impostorMac_) error += "; another unit (MAC " + *impostorMac_ + ") answers at " + address_;
    Finish(false, std::move(error));
}

void Verifier::Interrupt() {
    EndLook();
    Finish(false, "interrupted while waiting for the unit's restart");
}

void Verifier::Finish(bool verified, std::string error) {
    if (finished_) return;
    finished_ = true;
    pause_->stop();
    deadline_->stop();
    Verdict verdict;
    verdict.verified = verified;
    verdict.error = std::move(error);
    verdict.versionAfter = versionAfter_;
    verdict.seconds = static_cast<double>(clock_.nsecsElapsed()) / 1e9;
    if (OnFinished) OnFinished(verdict);
}
