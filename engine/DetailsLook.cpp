/*
 * Runs an ordinary unit session with the upload settings removed, and turns its ending into one
 * call of the caller's function.
 */
#include "engine/DetailsLook.h"

#include <utility>

#include "engine/UnitSession.h"
#include "platform/Transport.h"

UnitSession* NewDetailsLook(const std::string& address, const SessionSettings& settings,
                            const LookTransport& transport, Transcript* transcript, QObject* parent,
                            DetailsLooked done) {
    // A copy, so the run's own settings keep their firmware.
    SessionSettings detailsOnly = settings;
    detailsOnly.firmware = nullptr;
    detailsOnly.skipVersion.reset();
    detailsOnly.dryRun = false;
    auto* look = transport ? new UnitSession(address, detailsOnly, transport(address), transcript, parent)
                           : new UnitSession(address, detailsOnly, transcript, parent);
    look->OnFinished = [look, done = std::move(done)](const UnitSession::Ending& ending) {
        // Clearing OnFinished destroys this very function: what it needs is taken out first.
        UnitSession* const session = look;
        const DetailsLooked finished = done;
        const bool answered = ending.outcome == UnitOutcome::Ok;
        const UnitDetails details = session->Details();
        session->OnFinished = nullptr;
        // The session is still inside its own call here, so it is deleted later; the details were
        // copied out before.
        session->deleteLater();
        finished(answered, details);
    };
    return look;
}
