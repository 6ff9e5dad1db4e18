#pragma once
// Many units, one session each, at most `parallel` at a time. A unit that failed before it accepted
// "DWN:" for want of a connection or an answer is tried again after a short, growing pause; one that
// failed later is not. One unit's failure touches no other.

#include <QElapsedTimer>
#include <QObject>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/SessionSettings.h"
#include "engine/UnitResult.h"

class QTimer;
class Transcript;
class Transport;
class UnitSession;
class Verifier;

struct FleetLimits {
    int parallel = 16;
    int retries = 0;  // further attempts after the first
};

class Fleet : public QObject {
    Q_OBJECT
public:
    // The pause before attempt n + 1 after attempt n failed: kFirstRetryPause, doubled each time, at most
    // kLongestRetryPause.
    static constexpr std::chrono::milliseconds kFirstRetryPause{500};
    static constexpr std::chrono::milliseconds kLongestRetryPause{4000};
    static std::chrono::milliseconds RetryPause(int failedAttempt);

    Fleet(std::vector<std::string> addresses, SessionSettings settings, FleetLimits limits,
          Transcript* transcript, QObject* parent = nullptr);
    ~Fleet() override;

    // Makes the connection of each attempt to the unit at an address. Unset, attempts talk TCP; tests give
    // scripted units, so that the fleet's rules run with no port and no real pause.
    using TransportFactory = std::function<std::unique_ptr<Transport>(const std::string& address)>;
    void SetTransportFactory(TransportFactory factory) { transportFactory_ = std::move(factory); }

    void Start();
    // Ends every session under way as failed, and every unit not yet finished; then OnAllFinished.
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

    std::function<void(const std::string& address, int attempt)> OnUnitStarted;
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
        bool finished = false;
    };

    void StartMore();
    void StartAttempt(Unit& unit);
    void AttemptEnded(Unit& unit, UnitOutcome outcome, std::string error, bool retryable);
    void Record(Unit& unit, UnitOutcome outcome, std::string error);
    void StartVerifying(Unit& unit, UnitResult result);
    void Publish(Unit& unit, UnitResult result);
    void RaiseAllFinished();

    SessionSettings settings_;
    FleetLimits limits_;
    Transcript* transcript_;
    TransportFactory transportFactory_;
    std::vector<std::unique_ptr<Unit>> units_;
    std::deque<Unit*> ready_;  // waiting for a free place, retried units first
    int alive_ = 0;            // sessions not yet deleted, each holding its connection's open file
    int verifying_ = 0;
    bool interrupted_ = false;
    bool started_ = false;
    bool moreMayCome_ = false;
    bool allFinishedRaised_ = false;
    std::vector<UnitResult> results_;
    std::vector<const UnitSession*> inFlight_;
};
