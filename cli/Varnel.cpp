// varnel [--verbose] COMMAND ...: finds, reads and updates units from scripts.

#include <QCoreApplication>

#include <cstdio>
#include <exception>
#include <string>

#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "platform/Version.h"

namespace {

constexpr const char* kHelp =
    "Usage: varnel [--verbose] COMMAND ...\n"
    "Finds, reads and updates units from scripts and for whole fleets.\n"
    "\n"
    "Commands:\n"
    "  interfaces [--json]                      the host's usable interfaces, numbered as discovery numbers "
    "them\n"
    "  discover [--on NAME]... [--boot] [--wait SECONDS] [--json]\n"
    "                                           every unit that answers the discovery query\n"
    "  info [--boot] [--timeout SECONDS] [--json] ADDRESS...\n"
    "                                           each unit's product, serial, firmware, MAC address and name\n"
    "  upload [--boot] [--parallel N] [--timeout SECONDS] [--final-timeout SECONDS]\n"
    "         [--stall-timeout SECONDS] [--retries N] [--skip-version TEXT] [--no-hex-check]\n"
    "         [--sha256 DIGEST] [--dry-run] [--check-only] [--report FILE] [--json] FILE ADDRESS...\n"
    "                                           a firmware file to every unit\n"
    "\n"
    "ADDRESS is dotted IPv4 text; a single - reads addresses from standard input, one per line.\n"
    "Results go to standard output, progress and errors to standard error. A closed standard output\n"
    "(a reader that stopped early, as head does) stops no work on units: results that cannot be written\n"
    "are dropped, and the summary on standard error and the exit code still tell how every unit fared.\n"
    "Exit codes: 0 every unit succeeded, 1 a unit failed, 2 usage or input error, 3 no unit found,\n"
    "130 interrupted (Ctrl+C, SIGINT), 143 terminated (SIGTERM).\n"
    "\n"
    "Options:\n"
    "  --verbose   every line sent and received, with the unit's address and a time, on standard error\n"
    "  --version   the program's version\n"
    "  --help      this help; varnel COMMAND --help tells more of a command\n";

using Command = int (*)(const QStringList&, const Environment&);

Command Find(const QString& name) {
    if (name == QLatin1String("interfaces")) return RunInterfaces;
    if (name == QLatin1String("discover")) return RunDiscover;
    if (name == QLatin1String("info")) return RunInfo;
    if (name == QLatin1String("upload")) return RunUpload;
    return nullptr;
}

int Run(const QStringList& arguments, const Environment& environment) {
    // Options before the command are the program's own; --verbose is also every command's.
    QStringList rest = arguments.mid(1);
    bool verbose = false;
    while (!rest.isEmpty() && rest.constFirst().startsWith(QLatin1Char('-'))) {
        const QString option = rest.takeFirst();
        if (option == QLatin1String("--version")) {
            std::fprintf(environment.out, "varnel %s\n", VarnelVersion());
            return kExitOk;
        }
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            std::fputs(kHelp, environment.out);
            return kExitOk;
        }
        if (option == QLatin1String("--verbose")) {
            verbose = true;
            continue;
        }
        throw UsageError("unknown option '" + option.toStdString() + "' (see varnel --help)");
    }
    if (rest.isEmpty()) throw UsageError("no command given (see varnel --help)");
    const Command command = Find(rest.constFirst());
    if (!command)
        throw UsageError("unknown command '" + rest.constFirst().toStdString() + "' (see varnel --help)");
    if (verbose) rest.insert(1, QStringLiteral("--verbose"));
    return command(rest, environment);
}

}  // namespace

int RunVarnel(const QStringList& arguments, const Environment& environment) {
    try {
        return Run(arguments, environment);
    } catch (const UsageError& error) {
        std::fprintf(environment.err, "varnel: %s\n", error.what());
        return kExitUsage;
    } catch (const std::exception& error) {
        std::fprintf(environment.err, "varnel: %s\n", error.what());
        return kExitUsage;
    }
}
