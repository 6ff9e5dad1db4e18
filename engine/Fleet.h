#pragma once
// Many units, one session each, at most `parallel` at a time. A unit that failed before it accepted
// "DWN:" (for want of a connection or an answer, or it refused) is tried again after a short, growing
// pause; one that failed later is not. One unit's failure touches no other.

#include <QElapsedTimer>
#include <QObject>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/FailureLimit.h"
#include "engine/SessionSettings.h"
#include "engine/UnitResult.h"
#include "engine/UnitSession.h"

class QTimer;
class Transcript;
class Transport;
class UnitFinder;
class UnitSession;
class Verifier;

struct FleetLimits {
    int parallel = 16;
    int retries = 0;  // further attempts after the first
    // The run stops once failures exceed it: no further unit is contacted or sent "DWN:".
    std::optional<FailureLimit> maxFailed{};
    // The first this many units that need work run before any other; should one fail, the rest do not.
    int canaries = 0;
};

class Fleet : public QObject {
    Q_OBJECT
public:
    // The pause before attempt n + 1 after attempt n failed: kFirstRetryPause, doubled each time, at most
    // kLongestRetryPause.
    static constexpr std::chrono::milliseconds kFirstRetryPause{500};
    static constexpr std::chrono::milliseconds kLongestRetryPause{4000};
    static std::chrono::milliseconds RetryPause(int failedAttempt);
    // Sessions begun in one turn of the event loop, at most; the rest begin in the turns that follow.
    static constexpr int kStartsPerTurn = 128;

    Fleet(std::vector<std::string> addresses, SessionSettings settings, FleetLimits limits,
          Transcript* transcript, QObject* parent = nullptr);
    ~Fleet() override;

    // Makes the connection of each attempt to the unit at an address. Unset, attempts talk TCP; tests give
    // scripted units, so that the fleet's rules run with no port and no real pause.
    using TransportFactory = std::function<std::unique_ptr<Transport>(const std::string& address)>;
    void SetTransportFactory(TransportFactory factory) { transportFactory_ = std::move(factory); }
    // Looks for units that came back from their restart on another address; it learns every address read
    // in the run. Unset, a unit is verified at its address alone. The run's, outliving the fleet.
    void SetUnitFinder(UnitFinder* finder) { finder_ = finder; }

    // What an earlier run of the same rollout did to a unit, per its journal.
    enum class Earlier { Nothing, Done, Unfinished };
    using EarlierRun = std::function<Earlier(const std::string& address)>;
    // A unit done earlier is reported skipped and never contacted; one cut off is updated from the start.
    void SetEarlierRun(EarlierRun earlier) { earlier_ = std::move(earlier); }

    static constexpr const char* kDoneEarlier = "done in an earlier run, per the journal";
    static constexpr const char* kRedone =
        "updated again from its first line: an earlier run was cut off during it";
    static constexpr const char* kCanaryFailed = "a canary unit failed";

    void Start();
    // Ends every session under way as failed at the stage it stood, every unit in a pause between attempts
    // as failed, and every unit never contacted as not started; then OnAllFinished.
    void Interrupt();

    // Units may come while the run goes (addresses read as they are written): the run is not over
    // while more may come. Add() queues one unit; NoMore() says none will follow.
    void ExpectMore() { moreMayCome_ = true; }
    void Add(std::string address);
    void NoMore();

    std::size_t UnitCount() const { return units_.size(); }
    bool AllFinished() const { return !moreMayCome_ && results_.size() == units_.size(); }
    // In the order the units finished.
    const std::vector<UnitResult>& Results() const { return results_; }
    // The sessions under way, in the order they started.
    std::vector<const UnitSession*> InFlight() const;
    // Units that took the file and are waiting for their restart to be verified: they hold no place.
    int Verifying() const { return verifying_; }
    // A unit in the pause before its next attempt.
    struct RetryWait {
        std::string address;
        int nextAttempt = 0;
        std::chrono::milliseconds left{0};
    };
    std::vector<RetryWait> Waiting() const;

    // Why the run stopped on its own (a failure limit, a failed canary); empty while it did not.
    const std::string& StopReason() const { return stopReason_; }

    std::function<void(const std::string& address, int attempt)> OnUnitStarted;
    // A unit's first connection, before any command goes to it; and its "ACK" to "DWN:", before the first
    // line. A journal is written in these: each step that depends on it follows once they return.
    std::function<void(const std::string& address)> OnUnitConnected;
    std::function<void(const UnitSession&)> OnDownloadAccepted;
    // `error` names the unit: "10.0.0.7: no answer to SER: within 5 s".
    std::function<void(const std::string& error, std::chrono::milliseconds pause, int nextAttempt)> OnRetry;
    std::function<void(const UnitSession&)> OnUnitProgress;
    // The unit answered its final ACK and now waits for its restart to be verified.
    std::function<void(const std::string& address)> OnUnitVerifying;
    std::function<void(const UnitResult&)> OnUnitFinished;
    std::function<void()> OnAllFinished;

private:
    struct Unit {
        std::string address;
        int attempts = 0;
        QElapsedTimer clock;  // from the first attempt's start
        UnitSession* session = nullptr;
        QTimer* pause = nullptr;  // before the next attempt
        Verifier* verifier = nullptr;
        UnitResult verified;  // the upload's result while its verification runs
        std::string lastError;
        FailureStage lastStage = FailureStage::None;
        bool finished = false;
        bool connected = false;  // once, in any attempt
        bool canary = false;
        Earlier earlier = Earlier::Nothing;
    };

    // Places a unit in the run once it is known: done earlier, a canary, or waiting for its turn.
    void Enqueue(Unit& unit);
    // After a unit's end: the failure limit and the canaries' verdict.
    void Judge(const Unit& unit, UnitOutcome outcome);
    void Stop(std::string reason);
    void StartMore();
    void StartAttempt(Unit& unit);
    void AttemptEnded(Unit& unit, const UnitSession::Ending& ending);
    void Record(Unit& unit, UnitOutcome outcome, std::string error, FailureStage stage = FailureStage::None,
                std::string note = {});
    void StartVerifying(Unit& unit, UnitResult result);
    void Publish(Unit& unit, UnitResult result);
    void RaiseAllFinished();

    SessionSettings settings_;
    FleetLimits limits_;
    Transcript* transcript_;
    TransportFactory transportFactory_;
    UnitFinder* finder_ = nullptr;
    EarlierRun earlier_;
    std::string stopReason_;
    int failed_ = 0;
    int finishedJudged_ = 0;  // ended ok or failed
    int canariesGiven_ = 0;
    int canariesLeft_ = 0;
    bool canaryFailed_ = false;
    std::vector<std::unique_ptr<Unit>> units_;
    std::deque<Unit*> ready_;  // waiting for a free place, retried units first
    int alive_ = 0;            // sessions not yet deleted, each holding its connection's open file
    int verifying_ = 0;
    bool interrupted_ = false;
    bool started_ = false;
    bool moreMayCome_ = false;
    bool allFinishedRaised_ = false;
    bool startPosted_ = false;  // StartMore comes again at the next turn
    std::vector<UnitResult> results_;
    std::vector<const UnitSession*> inFlight_;
};
