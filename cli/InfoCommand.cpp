// varnel info [--boot] [--timeout SECONDS] [--json] ADDRESS...

#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "cli/FleetRun.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Reading details changes nothing on a unit, so many go at once; a bound keeps a long list within the
// process's open files.
constexpr int kInfoParallel = 64;

}  // namespace

int RunInfo(const QStringList& arguments, const Environment& environment) {
    CommandParser command(
        "info",
        "Reads each unit's product, serial number, firmware version, MAC address and name, as the "
        "window shows them. One tab-separated line per unit that answered: address, product, serial, "
        "firmware, "
        "MAC, name; a unit that did not is named on standard error.",
        "ADDRESS...", {.json = true, .boot = true});
    const QCommandLineOption timeout(
        u"timeout"_s, u"Wait at most this long to connect and for each reply (default 5)."_s, u"seconds"_s);
    command.Parser().addOption(timeout);
    command.Parser().addPositionalArgument(
        u"ADDRESS"_s, u"A unit's IPv4 address; - reads them from standard input."_s, u"ADDRESS..."_s);
    if (!command.Parse(arguments, environment.out)) return kExitOk;

    FleetRequest request;
    request.kind = ResultWriter::Kind::Info;
    request.settings.bootMode = command.Boot();
    request.settings.timeout = command.Seconds(timeout, request.settings.timeout);
    request.format = command.Json() ? OutputFormat::Json : OutputFormat::Text;
    request.verbose = command.Verbose();
    request.addresses = ReadAddresses(command.Parser().positionalArguments(), environment.in);
    request.limits.parallel = kInfoParallel;
    return RunFleet(request, environment);
}
