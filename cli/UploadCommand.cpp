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
#include "engine/Wording.h"
#include "protocol/FirmwareCheck.h"
#include "protocol/FirmwareFile.h"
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
        u"parallel"_s, WithDefault("Update at most this many units at once", defaults.parallel), u"n"_s};
    QCommandLineOption timeout{
        u"timeout"_s, WithDefault("Wait at most this long to connect and for each reply", defaults.timeout),
        u"seconds"_s};
    QCommandLineOption finalTimeout{
        u"final-timeout"_s,
        WithDefault("Wait at most this long for the unit's answer, counted from the "
                    "moment its TCP had the last byte of the file (the unit may "
                    "still be reading its buffer then)",
                    defaults.finalTimeout),
        u"seconds"_s};
    QCommandLineOption stallTimeout{
        u"stall-timeout"_s,
        WithDefault(
            ("Fail a unit that takes no byte of the file for this long. Unless this option is given, a "
             "unit that has been taking the file slowly through a small buffer may go longer: twice "
             "the time its largest intake lasts at the rate it has taken the file so far, at most " +
             SecondsText(defaults.longestStall))
                .c_str(),
            defaults.stallTimeout),
        u"seconds"_s};
    QCommandLineOption retries{
        u"retries"_s,
        WithDefault("Try a unit again this many times when it failed before accepting DWN:",
                    defaults.retries),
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
                    defaults.verifyTimeout),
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

    QCommandLineOption maxFailed{u"max-failed"_s,
                                 u"Stop the run once more than n units have failed, or (P%) once more than "
                                 u"P percent of the finished units have, judged from the 10th on: no further "
                                 u"unit is contacted or sent DWN:, the rest are not-started."_s,
                                 u"n|P%"_s};
    QCommandLineOption canary{u"canary"_s,
                              u"Update the first n units that need work before any other; should one of them "
                              u"fail, the rest are not-started."_s,
                              u"n"_s};
    QCommandLineOption journal{
        u"journal"_s,
        u"Record every unit's steps in this file as they happen, flushed to the disk; given a journal that "
        u"exists, continue that rollout: units it records as done are not contacted again."_s,
        u"file"_s};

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
        const QCommandLineParser& parser = command.Parser();
        const QStringList positional = parser.positionalArguments();
        options.checkOnly = parser.isSet(checkOnly);
        if (positional.isEmpty() || (positional.size() < 2 && !options.checkOnly))
            throw UsageError("give the firmware file and at least one address");
        options.file = positional.constFirst().toStdString();
        for (const QString& text : positional.mid(1)) options.addresses.push_back(text.toStdString());
        options.bootMode = command.Boot();
        options.json = command.Json();
        options.verbose = command.Verbose();
        options.parallel = command.Count(parallel, options.parallel, 1);
        options.retries = command.Count(retries, options.retries, 0);
        options.timeout = command.Seconds(timeout, options.timeout);
        options.finalTimeout = command.Seconds(finalTimeout, options.finalTimeout);
        options.stallTimeout = command.Seconds(stallTimeout, options.stallTimeout);
        // A limit the user chose is the limit.
        if (parser.isSet(stallTimeout)) options.longestStall = options.stallTimeout;
        if (parser.isSet(skipVersion)) options.skipVersion = parser.value(skipVersion).toStdString();
        if (parser.isSet(expectVersion)) options.expectVersion = parser.value(expectVersion).toStdString();
        options.verifyTimeout = command.Seconds(verifyTimeout, options.verifyTimeout);
        if (parser.isSet(product)) options.product = parser.value(product).toStdString();
        options.allowDowngrade = parser.isSet(allowDowngrade);
        if (options.allowDowngrade && !options.expectVersion)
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
        options.dryRun = parser.isSet(dryRun);
        if (parser.isSet(report)) options.report = parser.value(report).toStdString();
        if (parser.isSet(maxFailed)) {
            options.maxFailedText = parser.value(maxFailed).toStdString();
            options.maxFailed = FailureLimit::Parse(options.maxFailedText);
            if (!options.maxFailed)
                throw UsageError("--max-failed takes a count or a percentage from 1% to 100%, not '" +
                                 options.maxFailedText + "'");
        }
        options.canaries = command.Count(canary, 0, 0);
        if (parser.isSet(journal)) options.journal = parser.value(journal).toStdString();
        return options;
    }
};

// What the journal says of the rollout so far; refuses one that is no journal or was made for another
// firmware file, leaving it as it was.
JournalHistory ReadJournal(const std::string& path, const std::string& digest) {
    QFile file(QString::fromStdString(path));
    if (!file.exists()) return {};
    if (!file.open(QIODevice::ReadOnly))
        throw UsageError("cannot read the journal " + path + ": " + file.errorString().toStdString());
    const QByteArray text = file.readAll();
    JournalHistory history = JournalHistory::Read(std::string_view(text.constData(), text.size()));
    if (!history.Problem().empty()) throw UsageError(path + ": " + history.Problem());
    for (const std::string& earlier : history.Digests())
        if (earlier != digest)
            throw UsageError(path + ": a journal of firmware with SHA-256 " + earlier + ", not " + digest);
    return history;
}

QJsonObject JournalOptions(const UploadOptions& options) {
    QJsonObject object{{u"file"_s, QString::fromStdString(options.file)},
                       {u"parallel"_s, options.parallel},
                       {u"retries"_s, options.retries},
                       {u"boot"_s, options.bootMode}};
    if (options.maxFailed) object.insert(u"max_failed"_s, QString::fromStdString(options.maxFailedText));
    if (options.canaries > 0) object.insert(u"canary"_s, options.canaries);
    if (options.skipVersion) object.insert(u"skip_version"_s, QString::fromStdString(*options.skipVersion));
    return object;
}

// The report of a journaled rollout covers every unit of it: a unit only an earlier run named is listed
// as that run left it; one done earlier keeps the MAC address the journal knows it by.
void FromJournal(const JournalHistory& history, std::vector<UnitResult>& results,
                 std::vector<std::string>& order) {
    std::set<std::string> named;
    for (UnitResult& result : results) {
        named.insert(result.address);
        const auto earlier = history.LastResult(result.address);
        if (earlier && result.note == Fleet::kDoneEarlier && result.details.mac.empty())
            result.details.mac = earlier->details.mac;
    }
    for (const std::string& address : history.Addresses()) {
        if (named.contains(address)) continue;
        if (auto earlier = history.LastResult(address)) {
            results.push_back(std::move(*earlier));
            order.push_back(address);
        }
    }
}

std::string ReadFirmware(const std::string& path) {
    try {
        return ReadFirmwareFile(path, FirmwarePipes::Allowed);
    } catch (const FirmwareFileRefused& refused) {
        throw UsageError(refused.what());
    }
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

    // Read once, before any unit is called, and shared by all of them. The bytes whose digest is
    // checked are the bytes sent. A pipe is welcome: a script may make the file as it goes.
    std::string bytes = ReadFirmware(options.file);
    const auto size = static_cast<std::int64_t>(bytes.size());
    const std::string digest =
        QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                 QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    if (options.sha256 && digest != *options.sha256)
        throw UsageError(options.file + ": SHA-256 is " + digest + ", not " + *options.sha256);
    const FirmwareLines firmware = FirmwareLines::FromBytes(bytes);
    std::string().swap(bytes);  // the lines hold the file now
    const RecordCheck records = options.hexCheck ? RecordCheck::IntelHex : RecordCheck::Skipped;
    if (const auto refusal = CheckFirmware(firmware, records))
        throw UsageError(options.file + (refusal->line ? ":" + std::to_string(refusal->line) : "") + ": " +
                         refusal->reason);
    if (options.checkOnly) {
        const std::string lines = std::to_string(firmware.Count());
        const std::string bytesText = std::to_string(size);
        if (options.json)
            WriteJsonLine(environment.out, {{u"file"_s, QString::fromStdString(options.file)},
                                            {u"lines"_s, firmware.Count()},
                                            {u"size"_s, static_cast<qint64>(size)},
                                            {u"sha256"_s, QString::fromStdString(digest)}});
        else
            WriteTextLine(environment.out, {options.file, lines, bytesText, digest});
        std::fprintf(environment.err, "varnel: %s passes the checks; no unit was contacted\n",
                     options.file.c_str());
        return kExitOk;
    }
    std::optional<RunReport> report;
    if (options.report) report.emplace(*options.report);
    JournalHistory history;
    JournalWriter journal;
    if (options.journal) {
        history = ReadJournal(*options.journal, digest);
        if (history.Torn())
            std::fprintf(environment.err, "varnel: %s: its last line was torn by a crash and is left out\n",
                         options.journal->c_str());
        // A dry run reads the journal but changes neither it nor any unit.
        if (!options.dryRun) {
            std::string error = journal.Open(*options.journal, history.WholeBytes());
            if (error.empty())
                error = journal.Append(JournalWriter::RunLine(digest, JournalOptions(options)));
            if (!error.empty()) throw UsageError(error);
        }
    }
    const QDateTime started = QDateTime::currentDateTimeUtc();

    FleetRequest request;
    request.kind = ResultWriter::Kind::Upload;
    request.addresses = input->Addresses();
    request.input = &*input;
    request.settings.bootMode = options.bootMode;
    request.settings.timeout = options.timeout;
    request.settings.finalTimeout = options.finalTimeout;
    request.settings.stallTimeout = options.stallTimeout;
    request.settings.longestStall = options.longestStall;
    request.settings.firmware = &firmware;
    request.settings.skipVersion = options.skipVersion;
    request.settings.dryRun = options.dryRun;
    request.settings.expectVersion = options.expectVersion;
    request.settings.verifyTimeout = options.verifyTimeout;
    request.settings.product = options.product;
    request.settings.allowDowngrade = options.allowDowngrade;
    request.limits.parallel = options.parallel;
    request.limits.retries = options.retries;
    request.limits.maxFailed = options.maxFailed;
    request.limits.canaries = options.canaries;
    if (options.journal) {
        if (!options.dryRun) request.journal = &journal;
        request.earlier = [&history](const std::string& address) { return history.StateOf(address); };
    }
    request.format = options.json ? OutputFormat::Json : OutputFormat::Text;
    request.verbose = options.verbose;
    std::vector<UnitResult> results;
    request.results = &results;
    int code = RunFleet(request, environment);
    // A run refused before any unit was contacted leaves no report, as a refused file does.
    if (report && !results.empty()) {
        const RunFacts facts{options.file,
                             size,
                             digest,
                             options.skipVersion,
                             options.dryRun,
                             started,
                             QDateTime::currentDateTimeUtc(),
                             code,
                             options.expectVersion};
        std::vector<std::string> order = input->Addresses();
        if (options.journal) FromJournal(history, results, order);
        const std::string error = report->Commit(facts, results, order);
        if (!error.empty()) {
            // The units' results stand; a caller that keeps an audit trail learns it is missing.
            std::fprintf(environment.err, "varnel: %s\n", error.c_str());
            if (code == kExitOk) code = kExitUnitFailed;
        }
    }
    return code;
}
