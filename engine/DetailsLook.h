#pragma once
// A look at a unit's details alone (connect, read them as an upload does, close), as the check after an
// update and the search for a unit that moved make them: one way to start it and to take its finding.

#include <functional>
#include <memory>
#include <string>

#include "engine/SessionSettings.h"
#include "protocol/UnitDetails.h"

class QObject;
class Transcript;
class Transport;
class UnitSession;

// Raised once: whether the unit answered in full, and what it said.
using DetailsLooked = std::function<void(bool answered, const UnitDetails& details)>;
// Null: the look talks TCP.
using LookTransport = std::function<std::unique_ptr<Transport>(const std::string& address)>;

// The look, not yet started: `settings` are the run's, with everything but reading the details left out.
// The session deletes itself once it has raised `done`.
UnitSession* NewDetailsLook(const std::string& address, const SessionSettings& settings,
                            const LookTransport& transport, Transcript* transcript, QObject* parent,
                            DetailsLooked done);
