// varnel upload [--boot] [--parallel N] [--timeout SECONDS] [--final-timeout SECONDS] [--retries N]
//               [--skip-version TEXT] [--json] FILE ADDRESS...

#include <stdexcept>

#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "cli/FleetRun.h"
#include "cli/UploadOptions.h"
#include "protocol/FirmwareLines.h"

using namespace Qt::Literals::StringLiterals;

namespace {

struct UploadCommandLine {
    CommandParser command{
        "upload",
        "Sends a firmware file to each unit: reads its details, sends DWN:, streams the file's lines "
        "and waits for the unit's answer. One line per unit on standard output.",
        "FILE ADDRESS...",
        {.json = true, .boot = true}};
    QCommandLineOption parallel{u"parallel"_s, u"Update at most this many units at once (default 16)."_s,
                                u"n"_s};
    QCommandLineOption timeout{
        u"timeout"_s,
        u"Wait at most this long to connect, for each reply, and for a unit that takes "
        u"no bytes of the stream (default 5)."_s,
        u"seconds"_s};
    QCommandLineOption finalTimeout{u"final-timeout"_s,
                                    u"Wait at most this long for the unit's answer after the last line "
                                    u"(default 120)."_s,
                                    u"seconds"_s};
    QCommandLineOption retries{u"retries"_s,
                               u"Try a unit again this many times when it failed before accepting DWN: "
                               u"(default 2)."_s,
                               u"n"_s};
    QCommandLineOption skipVersion{u"skip-version"_s,
                                   u"Leave alone a unit whose firmware version is this text."_s, u"text"_s};

    UploadCommandLine() {
        command.Parser().addOptions({parallel, timeout, finalTimeout, retries, skipVersion});
        command.Parser().addPositionalArgument(u"FILE"_s, u"The firmware file, sent line by line."_s);
        command.Parser().addPositionalArgument(
            u"ADDRESS"_s, u"A unit's IPv4 address; - reads them from standard input."_s, u"ADDRESS..."_s);
    }

    UploadOptions Options(std::FILE* in) const {
        UploadOptions options;
        const QCommandLineParser& parser = command.Parser();
        const QStringList positional = parser.positionalArguments();
        if (positional.size() < 2) throw UsageError("give the firmware file and at least one address");
        options.file = positional.constFirst().toStdString();
        options.addresses = ReadAddresses(positional.mid(1), in);
        options.bootMode = command.Boot();
        options.json = command.Json();
        options.verbose = command.Verbose();
        options.parallel = command.Count(parallel, options.parallel, 1);
        options.retries = command.Count(retries, options.retries, 0);
        options.timeout = command.Seconds(timeout, options.timeout);
        options.finalTimeout = command.Seconds(finalTimeout, options.finalTimeout);
        if (parser.isSet(skipVersion)) options.skipVersion = parser.value(skipVersion).toStdString();
        return options;
    }
};

}  // namespace

int RunUpload(const QStringList& arguments, const Environment& environment) {
    UploadCommandLine line;
    if (!line.command.Parse(arguments, environment.out)) return kExitOk;
    const UploadOptions options = line.Options(environment.in);

    // Read once, before any unit is called, and shared by all of them.
    FirmwareLines firmware;
    try {
        firmware = FirmwareLines::FromFile(options.file);
    } catch (const std::runtime_error& error) {
        throw UsageError(error.what());
    }

    FleetRequest request;
    request.kind = ResultWriter::Kind::Upload;
    request.addresses = options.addresses;
    request.settings.bootMode = options.bootMode;
    request.settings.timeout = options.timeout;
    request.settings.finalTimeout = options.finalTimeout;
    request.settings.firmware = &firmware;
    request.settings.skipVersion = options.skipVersion;
    request.limits = {options.parallel, options.retries};
    request.format = options.json ? OutputFormat::Json : OutputFormat::Text;
    request.verbose = options.verbose;
    return RunFleet(request, environment);
}
