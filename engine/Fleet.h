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

#include "engine/FleetRules.h"
#include "engine/SessionSettings.h"
#include "engine/UnitResult.h"
#include "engine/UnitSession.h"

class QTimer;
class Transcript;
class Transport;
class UnitFinder;
class UnitSession;
class Verifier;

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

    // What earlier runs of the same rollout did to a unit, per its journal.
    struct Earlier {
        enum class State {
            Nothing,       // never begun, or its last upload did not end well: updated as any unit
            Done,          // ended ok or skipped: looked at once more, left alone unless it changed since
            Acknowledged,  // gave its final ACK, cut off before its verdict: verified, not updated again
        };
        State state = State::Nothing;
        // It accepted DWN: in an earlier run, and no upload of it ended well since.
        bool uploadBegun = false;
        // It accepted DWN: in any earlier run of the rollout: what it holds may not be what it had.
        bool touched = false;
        UnitDetails details;     // as read before that upload
        std::int32_t lines = 0;  // taken, when acknowledged
    };
    using EarlierRun = std::function<Earlier(const std::string& address)>;
    void SetEarlierRun(EarlierRun earlier) { earlier_ = std::move(earlier); }

    // The notes a result carries about earlier runs of the rollout.
    static constexpr const char* kDoneEarlier = "done in an earlier run, per the journal";
    static constexpr const char* kRedone =
        "updated again from its first line: an earlier run had begun its upload";
    static constexpr const char* kBegunEarlier = "an earlier run had begun its upload";
    static constexpr const char* kVerifiedLater =
        "took the file in an earlier run, cut off before its restart was verified";
    static constexpr const char* kCanaryFailed = FleetRules::kCanaryFailed;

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
    // A unit waiting for its restart, and how long it has waited since its final ACK (of the run's
    // verify time-out).
    struct RestartWait {
        std::string address;
        std::chrono::milliseconds waited{0};
    };
    // The longest waiting first.
    std::vector<RestartWait> WaitingForRestart() const;
    const SessionSettings& Settings() const { return settings_; }

    // Why the run stopped on its own (a failure limit, a failed canary); empty while it did not.
    const std::string& StopReason() const { return rules_.StopReason(); }
    // The units under way or waiting for their verdict when it stopped; they went on to their verdicts.
    int OpenAtStop() const { return rules_.OpenAtStop(); }

    std::function<void(const std::string& address, int attempt)> OnUnitStarted;
    // A unit's first connection, before any command goes to it; its "ACK" to "DWN:", before the first
    // line; and its final ACK, before its restart is waited for. A journal is written in these: each step
    // that depends on it follows once they return.
    std::function<void(const std::string& address)> OnUnitConnected;
    std::function<void(const UnitSession&)> OnDownloadAccepted;
    std::function<void(const UnitResult&)> OnUnitAcknowledged;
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
        Earlier earlier;
    };

    // Places a unit in the run once it is known: done earlier, a canary, or waiting for its turn.
    void Enqueue(Unit& unit);
    // Ends the run's further work for the reason the rules gave: nothing more starts.
    void Stop();
    void StartMore();
    void StartAttempt(Unit& unit);
    void AttemptEnded(Unit& unit, const UnitSession::Ending& ending);
    void Record(Unit& unit, UnitOutcome outcome, std::string error, FailureStage stage = FailureStage::None);
    void StartVerifying(Unit& unit, UnitResult result);
    // A unit that took the file in a run cut off before its verdict: verified now, from the journal's
    // details.
    void ResumeVerifying(Unit& unit);
    // The run waits for each updated unit's restart.
    bool Verifies() const;
    // What the result says about earlier runs: the note, and whether the rollout touched the firmware.
    // `downloadSent`, `touchedNow`: in this run, "DWN:" went out, and the unit accepted it.
    void Annotate(const Unit& unit, UnitResult& result, bool downloadSent, bool touchedNow) const;
    void Publish(Unit& unit, UnitResult result);
    void RaiseAllFinished();

    SessionSettings settings_;
    FleetLimits limits_;
    Transcript* transcript_;
    TransportFactory transportFactory_;
    UnitFinder* finder_ = nullptr;
    EarlierRun earlier_;
    FleetRules rules_;
    std::vector<std::unique_ptr<Unit>> units_;
    // Waiting for a free place, retried units first; canaries apart, as they go before any other.
    std::deque<Unit*> canariesReady_;
    std::deque<Unit*> ready_;
    std::deque<Unit*>& ReadyFor(const Unit& unit) { return unit.canary ? canariesReady_ : ready_; }
    int alive_ = 0;  // sessions not yet deleted, each holding its connection's open file
    int verifying_ = 0;
    bool interrupted_ = false;
    bool started_ = false;
    bool moreMayCome_ = false;
    bool allFinishedRaised_ = false;
    bool startPosted_ = false;  // StartMore comes again at the next turn
    std::vector<UnitResult> results_;
    std::vector<const UnitSession*> inFlight_;
};
