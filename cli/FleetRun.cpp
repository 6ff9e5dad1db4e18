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

// One run, step by step: the fleet and what surrounds it (progress, results, journal, standard input,
// signals), the event loop until every unit has its result, and the exit code.
class FleetRun {
public:
    FleetRun(const FleetRequest& request, const Environment& environment);

    int Run();

private:
    bool Verifying() const {
        return request_.settings.expectVersion && request_.settings.firmware && !request_.settings.dryRun;
    }
    static ProgressDisplay::Style StyleFor(const FleetRequest& request, const Environment& environment);
    static ProgressDisplay::Kind KindFor(const FleetRequest& request);
    FleetLimits Limits() const;
    // Recordings wrap each connection; unset, the fleet talks TCP as it does by itself.
    Fleet::TransportFactory Connections() const;
    // One finder for the whole run, made before the fleet so that it outlives every verifier.
    std::unique_ptr<NetworkFinder> Finder();

    void ReportProgress();
    // Every unit's steps go to the journal as they happen, each on the disk before the step after it.
    void Journal();
    void Record(const JournalLine& line);
    void FollowInput();
    // Stops everything still going: standard input, and every unit as the fleet stands.
    void Stop();
    // After the summary of a run that stopped itself: why, and what that left undone.
    void SayWhatStopped() const;
    int ExitCode() const;

    const FleetRequest& request_;
    const Environment& environment_;
    QElapsedTimer clock_;
    std::optional<Transcript> transcript_;
    ProgressDisplay progress_;
    ResultWriter writer_;
    AddressInput* input_;
    Fleet::TransportFactory connections_;
    std::unique_ptr<NetworkFinder> finder_;
    Fleet fleet_;
    QEventLoop loop_;
    // A journal that cannot be written ends the run: its steps would go ahead of their records.
    std::string journalError_;
    // No unit contacted yet: a bad line or no address at all refuses the run whole, as at its start.
    bool refused_ = false;
    // A bad line came after units had started; they were left alone.
    bool badLine_ = false;
    int caught_ = 0;  // the signal that ended the run
};

FleetRun::FleetRun(const FleetRequest& request, const Environment& environment)
    : request_(request),
      environment_(environment),
      transcript_(request.verbose ? std::optional<Transcript>(environment.err) : std::nullopt),
      progress_(environment.err, StyleFor(request, environment), KindFor(request), environment.terminalRows),
      writer_(environment.out, request.format, request.kind),
      input_(request.input && request.input->Open() ? request.input : nullptr),
      connections_(Connections()),
      finder_(Finder()),
      fleet_(request.addresses, request.settings, Limits(), transcript_ ? &*transcript_ : nullptr) {
    clock_.start();
    // Every figure of what a unit took rests on this: the reader of a transcript should know how it is had.
    if (request_.verbose && request_.settings.firmware && !request_.settings.dryRun)
        WriteErrorLine(environment_.err, std::string("what a unit has taken is ") + PeerIntake::Method());
    writer_.SetVerifying(Verifying());
    progress_.SetVerifying(Verifying());
    if (connections_) fleet_.SetTransportFactory(connections_);
    fleet_.SetUnitFinder(finder_.get());
    if (request_.earlier) fleet_.SetEarlierRun(request_.earlier);
    ReportProgress();
    Journal();
    fleet_.OnAllFinished = [this] { loop_.quit(); };
    FollowInput();
}

ProgressDisplay::Style FleetRun::StyleFor(const FleetRequest& request, const Environment& environment) {
    // The transcript's lines would tear a status drawn in place.
    return environment.errIsTerminal && !request.verbose ? ProgressDisplay::Style::Live
                                                         : ProgressDisplay::Style::Lines;
}

ProgressDisplay::Kind FleetRun::KindFor(const FleetRequest& request) {
    if (request.kind == ResultWriter::Kind::Info) return ProgressDisplay::Kind::Info;
    return request.settings.dryRun ? ProgressDisplay::Kind::DryRun : ProgressDisplay::Kind::Upload;
}

FleetLimits FleetRun::Limits() const {
    FleetLimits limits = request_.limits;
    limits.parallel = UnitsAtOnce(limits.parallel, input_ ? -1 : static_cast<long>(request_.addresses.size()),
                                  environment_.err);
    return limits;
}

Fleet::TransportFactory FleetRun::Connections() const {
    if (!environment_.recorder) return nullptr;
    return [recorder = environment_.recorder](const std::string& address) {
        return recorder->Wrap(std::make_unique<TcpTransport>(UnitSession::kKernelSendBuffer), address);
    };
}

std::unique_ptr<NetworkFinder> FleetRun::Finder() {
    if (!Verifying()) return nullptr;
    const auto interfaces = environment_.interfaces ? environment_.interfaces : MakeHostInterfaceSource();
    Transcript* const transcribe = transcript_ ? &*transcript_ : nullptr;
    return std::make_unique<NetworkFinder>(
        *interfaces, std::make_unique<UdpDiscoveryLink>(request_.settings.bootMode, transcribe),
        request_.settings, connections_, transcribe);
}

void FleetRun::ReportProgress() {
    fleet_.OnUnitStarted = [this](const std::string& address, int attempt) {
        progress_.Started(address, attempt);
    };
    fleet_.OnRetry = [this](const std::string& error, std::chrono::milliseconds pause, int nextAttempt) {
        progress_.Retrying(error, pause, nextAttempt);
    };
    fleet_.OnUnitVerifying = [this](const std::string& address) {
        progress_.Verifying(address, fleet_.Verifying());
    };
}

void FleetRun::Journal() {
    using Event = JournalLine::Event;
    fleet_.OnUnitConnected = [this](const std::string& address) {
        Record(JournalLine::Step(Event::Started, address));
    };
    fleet_.OnDownloadAccepted = [this](const UnitSession& session) {
        Record(JournalLine::Step(Event::DownloadAccepted, session.Address(), session.Details()));
    };
    fleet_.OnUnitAcknowledged = [this](const UnitResult& result) {
        Record(JournalLine::Step(Event::Acknowledged, result.address, result.details, result.linesSent));
    };
    fleet_.OnUnitFinished = [this](const UnitResult& result) {
        // On the disk before the unit counts as done. What a dry run would do changes no unit.
        if (result.outcome != UnitOutcome::WouldUpdate) Record(JournalLine::End(result));
        writer_.Write(result);
        progress_.Finished(result);
    };
}

void FleetRun::Record(const JournalLine& line) {
    if (!request_.journal || !journalError_.empty()) return;
    journalError_ = request_.journal->Append(line);
    if (!journalError_.empty()) Stop();
}

void FleetRun::FollowInput() {
    if (!input_) return;
    fleet_.ExpectMore();
    input_->OnBatch = [this](const std::vector<std::string>& addresses,
                             const std::vector<std::string>& errors) {
        if (!errors.empty() && fleet_.UnitCount() == 0) {
            WriteErrorLine(environment_.err, errors.front());
            refused_ = true;
            input_->Stop();
            fleet_.NoMore();
            return;
        }
        // Units already under way are left alone; the exit code tells of the bad line at the end.
        for (const std::string& error : errors) progress_.Note("varnel: " + error);
        badLine_ = badLine_ || !errors.empty();
        for (const std::string& address : addresses) fleet_.Add(address);
    };
    input_->OnEnded = [this] {
        if (fleet_.UnitCount() == 0 && !refused_) {
            std::fprintf(environment_.err, "varnel: no address on standard input\n");
            refused_ = true;
        }
        fleet_.NoMore();
    };
}

void FleetRun::Stop() {
    if (input_) input_->Stop();
    fleet_.Interrupt();
}

int FleetRun::Run() {
    // On a terminal the status is drawn anew; a log gets a line now and then while units are under way.
    QTimer redraw;
    if (StyleFor(request_, environment_) == ProgressDisplay::Style::Live) {
        QObject::connect(&redraw, &QTimer::timeout, [this] { progress_.Redraw(fleet_); });
        redraw.start(kRedrawInterval);
    } else {
        QObject::connect(&redraw, &QTimer::timeout, [this] {
            if (!fleet_.InFlight().empty() || fleet_.Verifying() > 0 || !fleet_.Waiting().empty())
                progress_.Status(fleet_, static_cast<double>(clock_.nsecsElapsed()) / 1e9);
        });
        redraw.start(environment_.statusInterval);
    }
    std::unique_ptr<InterruptWatcher> watcher;
    const bool watching = WatchInterrupts(environment_, watcher, [this](int number) {
        if (caught_ != 0) return;
        caught_ = number;
        Stop();
    });
    if (!watching) return kExitUsage;

    QTimer::singleShot(0, &fleet_, [this] {
        fleet_.Start();
        if (input_) input_->Follow();
    });
    loop_.exec();
    redraw.stop();
    if (input_) input_->Stop();
    if (refused_ && fleet_.Results().empty()) return kExitUsage;

    progress_.Summary(fleet_.Results(), static_cast<double>(clock_.nsecsElapsed()) / 1e9, caught_ != 0);
    if (!fleet_.StopReason().empty()) SayWhatStopped();
    if (!journalError_.empty()) WriteErrorLine(environment_.err, journalError_);
    if (request_.results) *request_.results = fleet_.Results();
    return ExitCode();
}

void FleetRun::SayWhatStopped() const {
    const auto& results = fleet_.Results();
    const auto notStarted = std::count_if(results.begin(), results.end(), [](const UnitResult& r) {
        return r.outcome == UnitOutcome::NotStarted;
    });
    const int open = fleet_.OpenAtStop();
    std::fprintf(environment_.err,
                 "varnel: %s; %lld %s not started, %d %s under way or waiting for %s verdict then\n",
                 fleet_.StopReason().c_str(), static_cast<long long>(notStarted),
                 notStarted == 1 ? "unit was" : "units were", open, open == 1 ? "was" : "were",
                 open == 1 ? "its" : "their");
}

int FleetRun::ExitCode() const {
    // What weighs most comes first, and nothing hides a failed unit but an interrupt, which ends the run
    // before every unit had its say.
    if (caught_ != 0) return kExitSignalBase + caught_;
    // A unit cut off because the journal could not be written did not fail by itself.
    const auto& results = fleet_.Results();
    const bool failed = std::any_of(results.begin(), results.end(), [](const UnitResult& r) {
        return r.outcome == UnitOutcome::Failed && !r.interrupted;
    });
    if (failed || !fleet_.StopReason().empty()) return kExitUnitFailed;
    if (!journalError_.empty()) return kExitWriteFailed;
    return badLine_ ? kExitLateInput : kExitOk;
}

}  // namespace

int RunFleet(const FleetRequest& request, const Environment& environment) {
    FleetRun run(request, environment);
    return run.Run();
}
