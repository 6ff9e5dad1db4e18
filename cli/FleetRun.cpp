#include "cli/FleetRun.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>

#include "cli/AddressInput.h"
#include "cli/OpenFiles.h"
#include "cli/ProgressDisplay.h"
#include "cli/WatchInterrupts.h"
#include "discovery/InterfaceList.h"
#include "engine/JournalWriter.h"
#include "engine/NetworkFinder.h"
#include "engine/Recorder.h"
#include "engine/Transcript.h"
#include "engine/UdpDiscoveryLink.h"
#include "engine/UnitSession.h"
#include "platform/HostInterfaceSource.h"
#include "platform/PeerIntake.h"
#include "platform/TcpTransport.h"

namespace {

// How often the live status is drawn anew: often enough to look alive, rarely enough to cost nothing.
constexpr std::chrono::milliseconds kRedrawInterval{200};

}  // namespace

int RunFleet(const FleetRequest& request, const Environment& environment) {
    QElapsedTimer clock;
    clock.start();
    std::optional<Transcript> transcript;
    if (request.verbose) transcript.emplace(environment.err);
    // Every figure of what a unit took rests on this: the reader of a transcript should know how it is had.
    if (request.verbose && request.settings.firmware && !request.settings.dryRun)
        std::fprintf(environment.err, "varnel: what a unit has taken is %s\n", PeerIntake::Method());

    // The transcript's lines would tear a status drawn in place.
    const auto style = environment.errIsTerminal && !request.verbose ? ProgressDisplay::Style::Live
                                                                     : ProgressDisplay::Style::Lines;
    const auto kind = request.kind == ResultWriter::Kind::Info ? ProgressDisplay::Kind::Info
                      : request.settings.dryRun                ? ProgressDisplay::Kind::DryRun
                                                               : ProgressDisplay::Kind::Upload;
    ProgressDisplay progress(environment.err, style, kind, environment.terminalRows);
    ResultWriter writer(environment.out, request.format, request.kind);
    const bool verifying =
        request.settings.expectVersion && request.settings.firmware && !request.settings.dryRun;
    writer.SetVerifying(verifying);
    progress.SetVerifying(verifying);

    AddressInput* const input = request.input && request.input->Open() ? request.input : nullptr;
    FleetLimits limits = request.limits;
    limits.parallel = UnitsAtOnce(limits.parallel, input ? -1 : static_cast<long>(request.addresses.size()),
                                  environment.err);

    QEventLoop loop;
    Transcript* const transcribe = transcript ? &*transcript : nullptr;
    Fleet::TransportFactory connections;
    if (environment.recorder) {
        connections = [recorder = environment.recorder](const std::string& address) {
            return recorder->Wrap(std::make_unique<TcpTransport>(UnitSession::kKernelSendBuffer), address);
        };
    }
    // One finder for the whole run, made before the fleet so that it outlives every verifier.
    std::unique_ptr<NetworkFinder> finder;
    if (verifying) {
        const auto interfaces = environment.interfaces ? environment.interfaces : MakeHostInterfaceSource();
        finder = std::make_unique<NetworkFinder>(
            *interfaces, std::make_unique<UdpDiscoveryLink>(request.settings.bootMode, transcribe),
            request.settings, connections, transcribe);
    }
    Fleet fleet(request.addresses, request.settings, limits, transcribe);
    if (connections) fleet.SetTransportFactory(connections);
    fleet.SetUnitFinder(finder.get());
    fleet.OnUnitStarted = [&](const std::string& address, int attempt) {
        progress.Started(address, attempt);
    };
    fleet.OnRetry = [&](const std::string& error, std::chrono::milliseconds pause, int nextAttempt) {
        progress.Retrying(error, pause, nextAttempt);
    };
    fleet.OnUnitVerifying = [&](const std::string& address) {
        progress.Verifying(address, fleet.Verifying());
    };
    if (request.earlier) fleet.SetEarlierRun(request.earlier);
    // A journal that cannot be written ends the run: its steps would go ahead of their records.
    std::string journalError;
    const auto journal = [&](const QJsonObject& line) {
        if (!request.journal || !journalError.empty()) return;
        journalError = request.journal->Append(line);
        if (journalError.empty()) return;
        if (input) input->Stop();
        fleet.Interrupt();
    };
    fleet.OnUnitConnected = [&](const std::string& address) {
        journal(JournalWriter::EventLine("started", address, {}, -1));
    };
    fleet.OnDownloadAccepted = [&](const UnitSession& session) {
        journal(JournalWriter::EventLine("download-accepted", session.Address(), session.Details().mac, -1));
    };
    fleet.OnUnitFinished = [&](const UnitResult& result) {
        // On the disk before the unit counts as done. What a dry run would do changes no unit.
        if (result.outcome != UnitOutcome::WouldUpdate) journal(JournalWriter::EndLine(result));
        writer.Write(result);
        progress.Finished(result);
    };
    fleet.OnAllFinished = [&] { loop.quit(); };

    // No unit contacted yet: a bad line or no address at all refuses the run whole, as at its start.
    bool refused = false;
    bool badLine = false;
    if (input) {
        fleet.ExpectMore();
        input->OnBatch = [&](const std::vector<std::string>& addresses,
                             const std::vector<std::string>& errors) {
            if (!errors.empty() && fleet.UnitCount() == 0) {
                std::fprintf(environment.err, "varnel: %s\n", errors.front().c_str());
                refused = true;
                input->Stop();
                fleet.NoMore();
                return;
            }
            // Units already under way are left alone; the exit code tells of the bad line at the end.
            for (const std::string& error : errors) progress.Note("varnel: " + error);
            badLine = badLine || !errors.empty();
            for (const std::string& address : addresses) fleet.Add(address);
        };
        input->OnEnded = [&] {
            if (fleet.UnitCount() == 0 && !refused) {
                std::fprintf(environment.err, "varnel: no address on standard input\n");
                refused = true;
            }
            fleet.NoMore();
        };
    }

    QTimer redraw;
    if (style == ProgressDisplay::Style::Live) {
        QObject::connect(&redraw, &QTimer::timeout, [&] { progress.Redraw(fleet); });
        redraw.start(kRedrawInterval);
    }

    int caught = 0;
    std::unique_ptr<InterruptWatcher> watcher;
    const bool watching = WatchInterrupts(environment, watcher, [&](int number) {
        if (caught != 0) return;
        caught = number;
        if (input) input->Stop();
        fleet.Interrupt();
    });
    if (!watching) return kExitUsage;

    QTimer::singleShot(0, &fleet, [&] {
        fleet.Start();
        if (input) input->Follow();
    });
    loop.exec();
    redraw.stop();
    if (input) input->Stop();
    if (refused && fleet.Results().empty()) return kExitUsage;

    progress.Summary(fleet.Results(), static_cast<double>(clock.nsecsElapsed()) / 1e9, caught != 0);
    if (!fleet.StopReason().empty())
        std::fprintf(environment.err, "varnel: %s\n", fleet.StopReason().c_str());
    if (!journalError.empty()) std::fprintf(environment.err, "varnel: %s\n", journalError.c_str());
    if (request.results) *request.results = fleet.Results();
    if (caught != 0) return kExitSignalBase + caught;
    if (!fleet.StopReason().empty() || !journalError.empty()) return kExitUnitFailed;
    const auto& results = fleet.Results();
    const bool failed = std::any_of(results.begin(), results.end(),
                                    [](const UnitResult& r) { return r.outcome == UnitOutcome::Failed; });
    if (badLine) return kExitLateInput;
    return failed ? kExitUnitFailed : kExitOk;
}
