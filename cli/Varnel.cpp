// varnel [--verbose] [--record DIR] COMMAND ...: finds, reads and updates units from scripts.

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "cli/CommandSupport.h"
#include "cli/CommandTable.h"
#include "cli/Commands.h"
#include "cli/Output.h"
#include "engine/Recorder.h"
#include "platform/Version.h"

namespace {

// Help() prints this, one row per entry of the command table, and then kHelpTail; a new command
// needs no change to either text.
constexpr std::string_view kHelpHead =
    "Usage: varnel [--verbose] [--record DIR [--record-redact]] COMMAND [options] ...\n"
    "Finds, reads and updates units from scripts and for whole fleets.\n"
    "\n"
    "Commands:\n";

constexpr std::string_view kHelpTail =
    "varnel COMMAND --help lists the command's options.\n"
    "\n"
    "ADDRESS is dotted IPv4 text; a single - reads addresses from standard input, one per line.\n"
    "Results go to standard output, progress and errors to standard error. A closed standard output\n"
    "(a reader that stopped early, as head does) stops no work on units: results that cannot be written\n"
    "are dropped, and the summary on standard error and the exit code still tell how every unit fared.\n"
    "Exit codes: 0 every unit succeeded, 1 a unit failed, 2 usage or input error (no unit was contacted),\n"
    "3 no unit found, 4 a bad address came on standard input after units were started (they ran to their\n"
    "end, every one well: a failed unit makes it 1), 70 internal error, 74 the journal, the report or a\n"
    "recording could not be written (said with the system's reason), 130 interrupted (Ctrl+C, SIGINT),\n"
    "143 terminated (SIGTERM). On Windows Ctrl+Break gives 130 too, and closing the console, logging off or\n"
    "shutting down 143.\n"
    "\n"
    "Options:\n"
    "  --verbose   every line sent and received, with the unit's address and a time, on standard error\n"
    "  --record <dir>  each unit's conversation written to DIR/ADDRESS.jsonl (ADDRESS-2.jsonl beside an\n"
    "              earlier run's), to be replayed by varnel-sim\n"
    "  --record-redact  with --record: serial numbers, MAC addresses and unit names in the recordings\n"
    "              replaced by placeholders, the same value always by the same one\n"
    "  --version   the program's version\n"
    "  --help      this help; varnel COMMAND --help tells more of a command\n";

// The list of commands, each with its usage and what it does, from the one table of commands.
std::string Help() {
    constexpr std::size_t kSummaryColumn = 36;
    // Appended in place: GCC 12 at -O3 takes "literal" + string for an overlapping copy.
    std::string help(kHelpHead);
    for (const CommandEntry& entry : VarnelCommands()) {
        // Remembers where the row begins, so that its width can be measured after the name and
        // arguments are appended.
        const std::size_t start = help.size();
        help.append("  ").append(entry.name).append(" [options]");
        if (!entry.arguments.empty()) help.append(" ").append(entry.arguments);
        // Pads the row to the summary column: 20 characters get 16 spaces. The inner min keeps the
        // unsigned subtraction from wrapping on a row longer than 36, and the outer max still
        // leaves one space there, so a row of 40 gets one.
        help.append(std::max<std::size_t>(1, kSummaryColumn - std::min(kSummaryColumn, help.size() - start)),
                    ' ');
        help.append(entry.summary).append("\n");
    }
    return help.append(kHelpTail);
}

int Run(const QStringList& arguments, const Environment& environment) {
    // Options before the command are the program's own; --verbose is also every command's.
    QStringList rest = arguments.mid(1);
    bool verbose = false;
    std::string recordFolder;
    bool redact = false;
    while (!rest.isEmpty() && rest.constFirst().startsWith(QLatin1Char('-'))) {
        const QString option = rest.takeFirst();
        if (option == QLatin1String("--version")) {
            std::fprintf(environment.out, "varnel %s\n", VarnelVersion());
            return kExitOk;
        }
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            const std::string help = Help();
            std::fwrite(help.data(), 1, help.size(), environment.out);
            return kExitOk;
        }
        if (option == QLatin1String("--verbose")) {
            verbose = true;
            continue;
        }
        if (option == QLatin1String("--record")) {
            if (rest.isEmpty()) throw UsageError("--record takes a folder (see varnel --help)");
            recordFolder = rest.takeFirst().toStdString();
            continue;
        }
        if (option == QLatin1String("--record-redact")) {
            redact = true;
            continue;
        }
        throw UsageError("unknown option '" + option.toStdString() + "' (see varnel --help)");
    }
    if (rest.isEmpty()) throw UsageError("no command given (see varnel --help)");
    const CommandEntry* command = FindCommand(rest.constFirst().toStdString());
    if (!command)
        throw UsageError("unknown command '" + rest.constFirst().toStdString() + "' (see varnel --help)");
    if (verbose) rest.insert(1, QStringLiteral("--verbose"));
    if (redact && recordFolder.empty())
        throw UsageError("--record-redact needs --record (see varnel --help)");
    if (recordFolder.empty()) return command->run(rest, environment);
    Environment recording = environment;
    RecordingOrigin origin{"varnel", {}, {}};
    for (const QString& argument : arguments) origin.command.push_back(argument.toStdString());
    recording.recorder = std::make_shared<Recorder>(recordFolder, redact, std::move(origin));
    if (std::string error; !recording.recorder->Ready(error)) throw UsageError(error);
    // A unit's recording that cannot be written stops no unit's work: said once, with its reason, and
    // the exit code tells a script that the run's recordings are not whole.
    recording.recorder->Problems().OnFirst = [err = environment.err](const std::string& problem) {
        std::fprintf(err, "varnel: %s; the run's recordings are incomplete\n", problem.c_str());
    };
    const int code = command->run(rest, recording);
    return code == kExitOk && !recording.recorder->Problems().First().empty() ? kExitWriteFailed : code;
}

}  // namespace

int RunVarnel(const QStringList& arguments, const Environment& environment) {
    try {
        return Run(arguments, environment);
    } catch (const UsageError& error) {
        WriteErrorLine(environment.err, error.what());
        return kExitUsage;
    } catch (const std::exception& error) {
        // Not the user's doing, and units may have been contacted: not a usage error.
        WriteErrorLine(environment.err, std::string("internal error: ") + error.what());
        return kExitInternal;
    }
}
