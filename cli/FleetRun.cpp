#include "cli/FleetRun.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>

#include "cli/InterruptWatcher.h"
#include "cli/ProgressDisplay.h"
#include "cli/Transcript.h"

namespace {

// How often the live status is drawn anew: often enough to look alive, rarely enough to cost nothing.
constexpr std::chrono::milliseconds kRedrawInterval{200};

}  // namespace

int RunFleet(const FleetRequest& request, const Environment& environment) {
    QElapsedTimer clock;
    clock.start();
    std::optional<Transcript> transcript;
    if (request.verbose) transcript.emplace(environment.err);

    // The transcript's lines would tear a status drawn in place.
    const auto style = environment.errIsTerminal && !request.verbose ? ProgressDisplay::Style::Live
                                                                     : ProgressDisplay::Style::Lines;
    const auto kind = request.kind == ResultWriter::Kind::Info ? ProgressDisplay::Kind::Info
                      : request.settings.dryRun                ? ProgressDisplay::Kind::DryRun
                                                               : ProgressDisplay::Kind::Upload;
    ProgressDisplay progress(environment.err, style, kind, environment.terminalRows);
    const ResultWriter writer(environment.out, request.format, request.kind);

    QEventLoop loop;
    Fleet fleet(request.addresses, request.settings, request.limits, transcript ? &*transcript : nullptr);
    fleet.OnUnitStarted = [&](const std::string& address, int attempt) {
        progress.Started(address, attempt);
    };
    fleet.OnRetry = [&](const std::string& error, std::chrono::milliseconds pause, int nextAttempt) {
        progress.Retrying(error, pause, nextAttempt);
    };
    fleet.OnUnitFinished = [&](const UnitResult& result) {
        writer.Write(result);
        progress.Finished(result);
    };
    fleet.OnAllFinished = [&] { loop.quit(); };

    QTimer redraw;
    if (style == ProgressDisplay::Style::Live) {
        QObject::connect(&redraw, &QTimer::timeout, [&] { progress.Redraw(fleet); });
        redraw.start(kRedrawInterval);
    }

    int caught = 0;
    std::unique_ptr<InterruptWatcher> watcher;
    if (environment.watchSignals) {
        watcher = std::make_unique<InterruptWatcher>();
        watcher->OnSignal = [&](int number) {
            if (caught != 0) return;
            caught = number;
            fleet.Interrupt();
        };
    }

    QTimer::singleShot(0, &fleet, [&] { fleet.Start(); });
    loop.exec();
    redraw.stop();

    progress.Summary(fleet.Results(), static_cast<double>(clock.nsecsElapsed()) / 1e9, caught != 0);
    if (request.results) *request.results = fleet.Results();
    if (caught != 0) return kExitSignalBase + caught;
    const auto& results = fleet.Results();
    const bool failed = std::any_of(results.begin(), results.end(),
                                    [](const UnitResult& r) { return r.outcome == UnitOutcome::Failed; });
    return failed ? kExitUnitFailed : kExitOk;
}
