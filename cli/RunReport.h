#pragma once
// `varnel upload --report FILE`: the run's summary as one JSON document, a fleet's audit trail. The
// document appears whole or not at all: it is written under a temporary name, put on the disk and renamed
// at the end, so a reader never meets half a report, and an earlier report under that name stays until
// then. Only a regular file, or a name not yet taken, is written (ReplacedFile).

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/UnitResult.h"
#include "platform/OutputFile.h"

struct RunFacts {
    std::string file;  // as given on the command line
    std::int64_t size = 0;
    std::string sha256;  // lower-case hex
    std::optional<std::string> skipVersion;
    bool dryRun = false;
    QDateTime started;
    QDateTime finished;
    int exitCode = 0;
    std::optional<std::string> expectVersion;  // the run verified each unit against this version
};

class RunReport {
public:
    // Makes the temporary file at once: a report that cannot be written (a link, a device, a pipe or a
    // folder under that name, a folder that cannot be written) stops the run before any unit is
    // contacted. Throws UsageError.
    explicit RunReport(const std::string& path);

    // Writes the document and renames it into place. `order`: the addresses as given, the order the
    // units are listed in. Returns the error text, empty on success.
    std::string Commit(const RunFacts& facts, const std::vector<UnitResult>& results,
                       const std::vector<std::string>& order);

private:
    std::string path_;
    ReplacedFile file_;
};
