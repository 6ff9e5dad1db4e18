// varnel upload [--boot] [--parallel N] [--timeout SECONDS] [--final-timeout SECONDS]
//               [--stall-timeout SECONDS] [--retries N] [--skip-version TEXT] [--no-hex-check]
//               [--sha256 DIGEST] [--dry-run] [--check-only] [--report FILE] [--json]
//               [--expect-version TEXT] [--verify-timeout SECONDS] [--product TEXT]
//               [--allow-downgrade] [--max-failed N|P%] [--canary N] [--journal FILE] FILE ADDRESS...

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>

#include <optional>
#include <set>
#include <stdexcept>

#include "cli/AddressInput.h"
#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "cli/FleetRun.h"
#include "cli/InterfaceChoice.h"
#include "cli/Output.h"
#include "cli/RunReport.h"
#include "cli/UploadOptions.h"
#include "engine/JournalHistory.h"
#include "engine/JournalWriter.h"
#include "engine/Recorder.h"
#include "engine/Wording.h"
#include "platform/FileAccess.h"
#include "platform/OutputFile.h"
#include "protocol/FirmwareCheck.h"
#include "protocol/FirmwareFile.h"
#include "protocol/FirmwareIdentity.h"
#include "protocol/FirmwareLines.h"

using namespace Qt::Literals::StringLiterals;

namespace {

struct UploadCommandLine {
    const UploadOptions defaults;
    CommandParser command{
        "upload",
        "Sends a firmware file to each unit: reads its details, sends DWN:, streams the file's lines "
        "and waits for the unit's answer. One tab-separated line per unit on standard output: address, "
        "result (ok, failed, skipped, would-update, not-started), product, serial, firmware before the "
        "update, MAC, "
        "name, lines the unit took, lines in the file, seconds, error; with --expect-version also the "
        "version after the update, the address it was verified at when another, and the verification's "
        "seconds.",
        {.json = true, .boot = true}};
    QCommandLineOption parallel{
        u"parallel"_s, WithDefault("Update at most this many units at once", defaults.limits.parallel),
        u"n"_s};
    QCommandLineOption timeout{
        u"timeout"_s,
        WithDefault("Wait at most this long to connect and for each reply", defaults.settings.timeout),
        u"seconds"_s};
    QCommandLineOption finalTimeout{
        u"final-timeout"_s,
        WithDefault("Wait at most this long for the unit's answer, counted from the "
                    "moment its TCP had the last byte of the file (the unit may "
                    "still be reading its buffer then)",
                    defaults.settings.finalTimeout),
        u"seconds"_s};
    QCommandLineOption stallTimeout{
        u"stall-timeout"_s,
        WithDefault(
            ("Fail a unit that takes no byte of the file for this long. Unless this option is given, a "
             "unit that has been taking the file slowly through a small buffer may go longer: twice "
             "the time its largest intake lasts at its steady rate (its first intake, the buffers' fill, "
             "left out; before a second one, a first within 64 KiB may wait for its window), at most " +
             SecondsText(defaults.settings.longestStall) +
             ". Given, it is a fixed limit, which such a unit fails whenever its window stays shut longer "
             "(a minute for 4 KiB at 100 B/s)")
                .c_str(),
            defaults.settings.stallTimeout),
        u"seconds"_s};
    QCommandLineOption retries{
        u"retries"_s,
        WithDefault("Try a unit again this many times when it failed before accepting DWN:",
                    defaults.limits.retries),
        u"n"_s};
    QCommandLineOption skipVersion{u"skip-version"_s,
                                   u"Leave alone a unit whose firmware version is this text."_s, u"text"_s};
    QCommandLineOption expectVersion{
        u"expect-version"_s,
        u"After a unit's final ACK, wait for it to restart and come back (same MAC; at its address, or found "
        u"by discovery at another on its network) reporting this version; only then is it ok. Without it, ok "
        u"means the unit took every line and answered ACK."_s,
        u"text"_s};
    QCommandLineOption verifyTimeout{
        u"verify-timeout"_s,
        WithDefault("With --expect-version, wait at most this long from the final ACK for the unit's "
                    "verdict",
                    defaults.settings.verifyTimeout),
        u"seconds"_s};
    QCommandLineOption product{u"product"_s, u"Leave alone every unit whose product name is not this text."_s,
                               u"text"_s};
    QCommandLineOption allowDowngrade{
        u"allow-downgrade"_s,
        u"With --expect-version, update a unit on a newer version too (versions compare as dotted numbers: "
        u"2.9 < 2.10 < 2.12); without it such a unit is skipped."_s};
    QCommandLineOption noHexCheck{
        u"no-hex-check"_s, u"Send an Intel HEX file as it stands, without checking its records first."_s};
    QCommandLineOption sha256{u"sha256"_s, u"Refuse the file unless its SHA-256 is this (64 hex digits)."_s,
                              u"digest"_s};
    QCommandLineOption dryRun{u"dry-run"_s,
                              u"Read each unit's details and say whether it would be updated or skipped; "
                              u"send no DWN:."_s};
    QCommandLineOption checkOnly{u"check-only"_s,
                                 u"Check the file as an upload would, print its lines, size and SHA-256, and "
                                 u"stop there: no unit is contacted, and addresses may be left out."_s};
    QCommandLineOption report{
        u"report"_s, u"Write the run's summary to this file as one JSON document, at the end."_s, u"file"_s};

    QCommandLineOption maxFailed{
        u"max-failed"_s,
        u"Stop the run once more than n units have failed, or (P%) once more than P percent of the fleet's "
        u"units have: no further unit is contacted or sent DWN:, the rest are not-started. A unit under way "
        u"or "
        u"waiting for its restart counts as a possible failure meanwhile: no more units take a bad file than "
        u"the failures that stop the run, and with a count at most n + 1 units are under way at once."_s,
        u"n|P%"_s};
    QCommandLineOption canary{u"canary"_s,
                              u"Update the first n units that need work before any other; should one of them "
                              u"fail, the rest are not-started."_s,
                              u"n"_s};
    QCommandLineOption journal{
        u"journal"_s,
        u"Record every unit's steps in this file as they happen, flushed to the disk; given a journal that "
        u"exists, continue that rollout: a unit it records as done is looked at and left alone unless the "
        u"version rule finds it changed, one that gave its final ACK is verified, not updated again."_s,
        u"file"_s};

    // Registers the options with the parser, which refuses those it does not know. A new option
    // therefore needs three places: its member above, this list, and a line in Options().
    UploadCommandLine() {
        command.Parser().addOptions({parallel, timeout, finalTimeout, stallTimeout, retries, skipVersion,
                                     expectVersion, verifyTimeout, product, allowDowngrade, noHexCheck,
                                     sha256, dryRun, checkOnly, report, maxFailed, canary, journal});
        command.Parser().addPositionalArgument(u"FILE"_s, u"The firmware file, sent line by line."_s);
        command.Parser().addPositionalArgument(
            u"ADDRESS"_s, u"A unit's IPv4 address; - reads them from standard input."_s, u"ADDRESS..."_s);
    }

    UploadOptions Options() const {
        UploadOptions options = defaults;
        SessionSettings& settings = options.settings;
        FleetLimits& limits = options.limits;
        const QCommandLineParser& parser = command.Parser();
        const QStringList positional = parser.positionalArguments();
        options.checkOnly = parser.isSet(checkOnly);
        if (positional.isEmpty() || (positional.size() < 2 && !options.checkOnly))
            throw UsageError("give the firmware file and at least one address");
        options.file = positional.constFirst().toStdString();
        for (const QString& text : positional.mid(1)) options.addresses.push_back(text.toStdString());
        options.json = command.Json();
        options.verbose = command.Verbose();
        settings.bootMode = command.Boot();
        limits.parallel = command.Count(parallel, limits.parallel, 1);
        limits.retries = command.Count(retries, limits.retries, 0);
        settings.timeout = command.Seconds(timeout, settings.timeout);
        settings.finalTimeout = command.Seconds(finalTimeout, settings.finalTimeout);
        settings.stallTimeout = command.Seconds(stallTimeout, settings.stallTimeout);
        // A limit the user chose is the limit.
        if (parser.isSet(stallTimeout)) settings.longestStall = settings.stallTimeout;
        if (parser.isSet(skipVersion)) settings.skipVersion = parser.value(skipVersion).toStdString();
        if (parser.isSet(expectVersion)) settings.expectVersion = parser.value(expectVersion).toStdString();
        settings.verifyTimeout = command.Seconds(verifyTimeout, settings.verifyTimeout);
        if (parser.isSet(product)) settings.product = parser.value(product).toStdString();
        settings.allowDowngrade = parser.isSet(allowDowngrade);
        if (settings.allowDowngrade && !settings.expectVersion)
            throw UsageError("--allow-downgrade goes with --expect-version");
        options.hexCheck = !parser.isSet(noHexCheck);
        if (parser.isSet(sha256)) {
            const QString digest = parser.value(sha256).toLower();
            static const QRegularExpression kDigest(u"^[0-9a-f]{64}$"_s);
            if (!kDigest.match(digest).hasMatch())
                throw UsageError("--sha256 takes 64 hex digits, not '" + parser.value(sha256).toStdString() +
                                 "'");
            options.sha256 = digest.toStdString();
        }
        settings.dryRun = parser.isSet(dryRun);
        if (parser.isSet(report)) options.report = parser.value(report).toStdString();
        if (parser.isSet(maxFailed)) {
            options.maxFailedText = parser.value(maxFailed).toStdString();
            limits.maxFailed = FailureLimit::Parse(options.maxFailedText);
            if (!limits.maxFailed)
                throw UsageError("--max-failed takes a count or a percentage from 1% to 100%, not '" +
                                 options.maxFailedText + "'");
        }
        limits.canaries = command.Count(canary, 0, 0);
        if (parser.isSet(journal)) options.journal = parser.value(journal).toStdString();
        return options;
    }
};

// What the journal says of the rollout so far; refuses one that is no journal or was made for another
// firmware file, leaving it as it was.
JournalHistory ReadJournal(const std::string& path, const std::string& digest) {
    // What the journal's name stands for is judged before it is read, by the rules it is written by: a
    // pipe would hold the run before it begins, a link would make it write elsewhere.
    if (const std::string kind = NotWritableKind(path); !kind.empty())
        throw UsageError("cannot use the journal " + path + ": " + NotRegularFile(kind));
    if (LookAt(path).kind != FileKind::Regular) return {};  // nothing there yet: a rollout begins
    ReadableFile file(path, false);
    std::string text;
    char buffer[65536];
    for (std::int64_t got = 0; file.IsOpen() && (got = file.Read(buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    if (!file.Problem().empty()) throw UsageError("cannot read the journal " + path + ": " + file.Problem());
    JournalHistory history = JournalHistory::Read(text);
    if (!history.Problem().empty()) throw UsageError(path + ": " + history.Problem());
    for (const std::string& earlier : history.Digests())
        if (earlier != digest)
            throw UsageError(path + ": a journal of firmware with SHA-256 " + earlier + ", not " + digest);
    return history;
}

QJsonObject JournalOptions(const UploadOptions& options) {
    QJsonObject object{{u"file"_s, QString::fromStdString(options.file)},
                       {u"parallel"_s, options.limits.parallel},
                       {u"retries"_s, options.limits.retries},
                       {u"boot"_s, options.settings.bootMode}};
    if (options.limits.maxFailed)
        object.insert(u"max_failed"_s, QString::fromStdString(options.maxFailedText));
    if (options.limits.canaries > 0) object.insert(u"canary"_s, options.limits.canaries);
    if (const auto& skip = options.settings.skipVersion)
        object.insert(u"skip_version"_s, QString::fromStdString(*skip));
    if (const auto& expect = options.settings.expectVersion)
        object.insert(u"expect_version"_s, QString::fromStdString(*expect));
    return object;
}

// The report of a journaled rollout covers every unit of it: a unit only an earlier run named is listed
// as that run left it; one that this run left alone as done earlier (looked at again, or not started) as
// the run that made it done.
void FromJournal(const JournalHistory& history, std::vector<UnitResult>& results,
                 std::vector<std::string>& order) {
    std::set<std::string> named;
    for (UnitResult& result : results) {
        named.insert(result.address);
        const bool leftAlone = result.outcome == UnitOutcome::NotStarted ||
                               (result.outcome == UnitOutcome::Skipped && result.note == Fleet::kDoneEarlier);
        if (!leftAlone || history.EarlierOf(result.address).state != Fleet::Earlier::State::Done) continue;
        if (auto done = history.DoneResult(result.address)) {
            done->note = Fleet::kDoneEarlier;
            result = std::move(*done);
        }
    }
    for (const std::string& address : history.Addresses()) {
        if (named.contains(address)) continue;
        if (auto earlier = history.LastResult(address)) {
            results.push_back(std::move(*earlier));
            order.push_back(address);
        }
    }
}

// The file as every unit gets it: read once, before any unit is called, and shared by all of them. The
// bytes whose digest is checked are the bytes sent.
struct CheckedFirmware {
    FirmwareLines lines;
    std::int64_t size = 0;
    std::string digest;  // SHA-256, lower-case hex
};

// Reads the file and makes every check of it; throws UsageError naming what is wrong.
CheckedFirmware LoadFirmware(const UploadOptions& options) {
    std::string bytes;
    try {
        // A pipe is welcome: a script may make the file as it goes.
        bytes = ReadFirmwareFile(options.file, FirmwarePipes::Allowed);
    } catch (const FirmwareFileRefused& refused) {
        throw UsageError(refused.what());
    }
    CheckedFirmware firmware;
    firmware.size = static_cast<std::int64_t>(bytes.size());
    firmware.digest =
        QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                 QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    if (options.sha256 && firmware.digest != *options.sha256)
        throw UsageError(options.file + ": SHA-256 is " + firmware.digest + ", not " + *options.sha256);
    firmware.lines = FirmwareLines::FromBytes(bytes);
    std::string().swap(bytes);  // the lines hold the file now
    // The checks both front ends make before DWN:; some units take other formats, sent as they stand.
    const RecordCheck records = options.hexCheck ? RecordCheck::IntelHex : RecordCheck::Skipped;
    if (const auto refusal = CheckFirmware(firmware.lines, records))
        throw UsageError(options.file + (refusal->line ? ":" + std::to_string(refusal->line) : "") + ": " +
                         refusal->reason);
    return firmware;
}

// --check-only: the file's lines, size and digest, and that no unit was contacted.
int SayChecked(const UploadOptions& options, const CheckedFirmware& firmware,
               const Environment& environment) {
    if (options.json)
        WriteJsonLine(environment.out, {{u"file"_s, QString::fromStdString(options.file)},
                                        {u"lines"_s, firmware.lines.Count()},
                                        {u"size"_s, static_cast<qint64>(firmware.size)},
                                        {u"sha256"_s, QString::fromStdString(firmware.digest)}});
    else
        WriteTextLine(environment.out, {options.file, std::to_string(firmware.lines.Count()),
                                        std::to_string(firmware.size), firmware.digest});
    WriteErrorLine(environment.err, options.file + " passes the checks; no unit was contacted");
    return kExitOk;
}

// A rollout's journal: what its earlier runs did, and where this run's steps go (unless it is a dry run).
struct RolloutJournal {
    JournalHistory history;
    JournalWriter writer;
    bool writing = false;
};

// Reads the journal --journal names, if any, and opens it for this run's steps after the run's own line.
// Throws UsageError for a journal that cannot be used, before any unit is contacted.
void OpenJournal(const UploadOptions& options, const std::string& digest, const Environment& environment,
                 RolloutJournal& journal) {
    if (!options.journal) return;
    journal.history = ReadJournal(*options.journal, digest);
    if (journal.history.Torn())
        WriteErrorLine(environment.err,
                       *options.journal + ": its last line was torn by a crash and is left out");
    // A dry run reads the journal but changes neither it nor any unit.
    if (options.settings.dryRun) return;
    std::string error = journal.writer.Open(*options.journal, journal.history.WholeBytes());
    if (error.empty()) error = journal.writer.Append(JournalLine::Run(digest, JournalOptions(options)));
    if (!error.empty()) throw UsageError(error);
    journal.writing = true;
}

FleetRequest BuildRequest(const UploadOptions& options, const CheckedFirmware& firmware, AddressInput& input,
                          RolloutJournal& journal, std::vector<UnitResult>& results) {
    FleetRequest request;
    request.kind = ResultWriter::Kind::Upload;
    request.addresses = input.Addresses();
    request.input = &input;
    request.settings = options.settings;
    request.settings.firmware = &firmware.lines;
    request.limits = options.limits;
    if (options.journal) {
        if (journal.writing) request.journal = &journal.writer;
        request.earlier = [&history = journal.history](const std::string& address) {
            return history.EarlierOf(address);
        };
    }
    request.format = options.json ? OutputFormat::Json : OutputFormat::Text;
    request.verbose = options.verbose;
    request.results = &results;
    return request;
}

// Writes the report of the run, the whole rollout's when it has a journal; returns the exit code, which
// says so when the report could not be written.
int WriteReport(RunReport& report, const RunFacts& facts, const UploadOptions& options,
                const RolloutJournal& journal, std::vector<UnitResult> results,
                std::vector<std::string> order, const Environment& environment) {
    if (options.journal) FromJournal(journal.history, results, order);
    const std::string error = report.Commit(facts, results, order);
    if (error.empty()) return facts.exitCode;
    // The units' results stand; a caller that keeps an audit trail learns it is missing.
    WriteErrorLine(environment.err, error);
    return facts.exitCode == kExitOk || facts.exitCode == kExitLateInput ? kExitWriteFailed : facts.exitCode;
}

}  // namespace

int RunUpload(const QStringList& arguments, const Environment& environment) {
    UploadCommandLine line;
    if (!line.command.Parse(arguments, environment.out)) return kExitOk;
    const UploadOptions options = line.Options();
    const InterfaceChoice interfaces(environment);
    // --check-only may go without addresses; those given are checked all the same.
    std::optional<AddressInput> input;
    if (!options.addresses.empty()) input.emplace(options.addresses, environment.in, interfaces.Table());

    const CheckedFirmware firmware = LoadFirmware(options);
    // The recordings' headers name the file; recorded streams are compared with it when replayed.
    if (environment.recorder)
        environment.recorder->SetFirmware(
            IdentifyFirmware(options.file, static_cast<std::uint64_t>(firmware.size), firmware.digest, firmware.lines));
    if (options.checkOnly) return SayChecked(options, firmware, environment);
    std::optional<RunReport> report;
    if (options.report) report.emplace(*options.report);
    RolloutJournal journal;
    OpenJournal(options, firmware.digest, environment, journal);

    const QDateTime started = QDateTime::currentDateTimeUtc();
    std::vector<UnitResult> results;
    const int code = RunFleet(BuildRequest(options, firmware, *input, journal, results), environment);
    // A run refused before any unit was contacted leaves no report, as a refused file does.
    if (!report || results.empty()) return code;
    const RunFacts facts{options.file,
                         firmware.size,
                         firmware.digest,
                         options.settings.skipVersion,
                         options.settings.dryRun,
                         started,
                         QDateTime::currentDateTimeUtc(),
                         code,
                         options.settings.expectVersion};
    return WriteReport(*report, facts, options, journal, std::move(results), input->Addresses(), environment);
}
