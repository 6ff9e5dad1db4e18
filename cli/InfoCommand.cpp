// varnel info [--boot] [--timeout SECONDS] [--json] [--expect-version TEXT] ADDRESS...

#include <cstdio>

#include "cli/AddressInput.h"
#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "cli/FleetRun.h"
#include "cli/InterfaceChoice.h"
#include "cli/Output.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Reading details changes nothing on a unit, so many go at once; RunFleet keeps them within the
// process's open files.
constexpr int kInfoParallel = 64;

}  // namespace

int RunInfo(const QStringList& arguments, const Environment& environment) {
    CommandParser command(
        "info",
        "Reads each unit's product, serial number, firmware version, MAC address and name, as the "
        "window shows them. One tab-separated line per unit on standard output, a failed one too: address, "
        "result (ok, failed, not-started), product, serial, firmware, MAC, name, error.",
        {.json = true, .boot = true});
    FleetRequest request;
    const QCommandLineOption timeout(
        u"timeout"_s,
        WithDefault("Wait at most this long to connect and for each reply", request.settings.timeout),
        u"seconds"_s);
    const QCommandLineOption expectVersion(
        u"expect-version"_s,
        u"Exit 0 only when every unit answers with this firmware version, else 1; each unit that answers "
        u"another version or none is named on standard error."_s,
        u"text"_s);
    command.Parser().addOptions({timeout, expectVersion});
    command.Parser().addPositionalArgument(
        u"ADDRESS"_s, u"A unit's IPv4 address; - reads them from standard input."_s, u"ADDRESS..."_s);
    if (!command.Parse(arguments, environment.out)) return kExitOk;

    request.kind = ResultWriter::Kind::Info;
    request.settings.bootMode = command.Boot();
    request.settings.timeout = command.Seconds(timeout, request.settings.timeout);
    request.format = command.Json() ? OutputFormat::Json : OutputFormat::Text;
    request.verbose = command.Verbose();
    std::vector<std::string> texts;
    for (const QString& text : command.Parser().positionalArguments()) texts.push_back(text.toStdString());
    const InterfaceChoice interfaces(environment);
    AddressInput input(texts, environment.in, interfaces.Table());
    request.addresses = input.Addresses();
    request.input = &input;
    request.limits.parallel = kInfoParallel;
    if (!command.Parser().isSet(expectVersion)) return RunFleet(request, environment);

    // For units restarted by other means (a power switch, a maintenance window): do they run it now?
    const std::string expected = command.Parser().value(expectVersion).toStdString();
    std::vector<UnitResult> results;
    request.results = &results;
    int code = RunFleet(request, environment);
    if (results.empty()) return code;
    bool other = false;
    for (const UnitResult& result : results) {
        if (result.outcome != UnitOutcome::Ok || result.details.firmware == expected) continue;
        WriteErrorLine(environment.err,
                       result.address + " runs " + result.details.firmware + ", not " + expected);
        other = true;
    }
    return code == kExitOk && other ? kExitUnitFailed : code;
}
