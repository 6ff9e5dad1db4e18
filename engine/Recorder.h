#pragma once
// A run's recordings: one file per unit in a folder (ADDRESS.jsonl; a name already taken, by an earlier
// run into the same folder, is kept, and the unit's recording is ADDRESS-2.jsonl, ADDRESS-3.jsonl ...),
// every time counted from the run's start, each headed by what made it, and one redaction for all of them
// so that the same value gets the same placeholder in every file. The first recording that cannot be
// written is told (Problems), with its reason; the run goes on without it.

#include <QElapsedTimer>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/Recording.h"

class ConnectionTap;
class Redactor;
class Transport;

class Recorder : public std::enable_shared_from_this<Recorder> {
public:
    // `folder` is created when missing. `redact`: identities are replaced (see Redactor).
    Recorder(std::string folder, bool redact, RecordingOrigin origin);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // False, with the reason in `error`, when the folder cannot be had.
    bool Ready(std::string& error) const;
    // Recordings that could not be made or written: set OnFirst before the first unit.
    RecordingProblems& Problems() { return *problems_; }
    // The file every unit of the run is sent, for the recordings' headers and streams; before any unit.
    void SetFirmware(const FirmwareIdentity& firmware) { firmware_ = firmware; }
    // The unit's recording: the same one for every attempt at the same address.
    std::shared_ptr<Recording> ForUnit(const std::string& address);
    // `transport`, recorded into the unit's recording.
    std::unique_ptr<Transport> Wrap(std::unique_ptr<Transport> transport, const std::string& address);
    // A tap that records the connections it is told of, each into its unit's recording; it keeps the
    // recorder. Only for a recorder held by a shared_ptr.
    std::shared_ptr<ConnectionTap> Tap();

private:
    std::string folder_;
    RecordingOrigin origin_;
    std::string error_;
    QElapsedTimer clock_;
    std::shared_ptr<Redactor> redactor_;
    std::optional<FirmwareIdentity> firmware_;
    std::map<std::string, std::shared_ptr<Recording>> units_;
    std::shared_ptr<RecordingProblems> problems_ = std::make_shared<RecordingProblems>();
};
