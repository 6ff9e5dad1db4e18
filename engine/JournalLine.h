#pragma once
// One line of a rollout's journal (`varnel upload --journal FILE`), as a run writes it and a later run
// reads it back: one JSON object, whose event and stage words come from one table each, so that what is
// written is what is read.
//
//   {"time", "event": "run", "sha256", "options"}                      a run begins
//   {"time", "address", "event": "started"}                            its first connection
//   {"time", "address", "event": "download-accepted", details}         its ACK to DWN:, before the first line
//   {"time", "address", "event": "acknowledged", "lines", details}     its final ACK, before verification
//   {"time", "address", "event": "ok"|"failed"|"skipped"|"not-started", ...the result}
//
// details: "product", "serial", "firmware", "mac", "name" as read before the update.

#include <QByteArray>
#include <QJsonObject>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/UnitResult.h"
#include "protocol/UnitDetails.h"

struct JournalLine {
    enum class Event { Run, Started, DownloadAccepted, Acknowledged, Ended };

    Event event = Event::Started;
    double time = 0;  // seconds since the epoch
    // Run: the firmware's SHA-256 and the run's options.
    std::string sha256;
    QJsonObject options;
    // The others: the unit's address; DownloadAccepted and Acknowledged its details before the update,
    // Acknowledged the lines it took.
    std::string address;
    UnitDetails details;
    std::int32_t lines = 0;
    // Ended: the unit's result in this run.
    UnitResult result;

    // Now, for `event`.
    static JournalLine Run(std::string sha256, QJsonObject options);
    static JournalLine Step(Event event, std::string address, UnitDetails details = {},
                            std::int32_t lines = 0);
    static JournalLine End(UnitResult result);

    // One compact JSON object, without a line end.
    QByteArray Bytes() const;
    // Nullopt when the text is no journal line. An event this version does not know reads as nullopt
    // too, with `unknown` set: a later version's line, which is left alone.
    static std::optional<JournalLine> Parse(std::string_view text, bool* unknown = nullptr);
};
