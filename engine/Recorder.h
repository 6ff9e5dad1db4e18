#pragma once
// A run's recordings: one file per unit in a folder (ADDRESS.jsonl), every time counted from the run's
// start, and one redaction for all of them so that the same value gets the same placeholder in every file.

#include <QElapsedTimer>

#include <map>
#include <memory>
#include <string>

#include "engine/Recording.h"

class Redactor;
class Transport;

class Recorder {
public:
    // `folder` is created when missing. `redact`: identities are replaced (see Redactor).
    Recorder(std::string folder, bool redact);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // False, with the reason in `error`, when the folder cannot be had.
    bool Ready(std::string& error) const;
    // The unit's recording: the same one for every attempt at the same address.
    std::shared_ptr<Recording> ForUnit(const std::string& address);
    // `transport`, recorded into the unit's recording.
    std::unique_ptr<Transport> Wrap(std::unique_ptr<Transport> transport, const std::string& address);

private:
    std::string folder_;
    std::string error_;
    QElapsedTimer clock_;
    std::shared_ptr<Redactor> redactor_;
    std::map<std::string, std::shared_ptr<Recording>> units_;
};
