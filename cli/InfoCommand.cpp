// varnel info [--boot] [--timeout SECONDS] [--json] ADDRESS...

#include "cli/AddressInput.h"
#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "cli/FleetRun.h"
#include "cli/InterfaceChoice.h"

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
        "result (ok, failed), product, serial, firmware, MAC, name, error.",
        {.json = true, .boot = true});
    FleetRequest request;
    const QCommandLineOption timeout(
        u"timeout"_s,
        WithDefault("Wait at most this long to connect and for each reply", request.settings.timeout),
        u"seconds"_s);
    command.Parser().addOption(timeout);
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
    return RunFleet(request, environment);
}
