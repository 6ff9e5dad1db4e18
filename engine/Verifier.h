#pragma once
// After a unit's final ACK: does it now run the firmware it was sent? The unit is looked at again and again
// (connect, read its details, close) until it has come back from its restart, with the same MAC, on the
// expected version, or until the verify time-out. Only the MAC says it is the same unit: another unit may
// have taken its address meanwhile.

#include <QElapsedTimer>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/SessionSettings.h"
#include "protocol/UnitDetails.h"

class QTimer;
class Transport;
class UnitSession;

class Verifier : public QObject {
    Q_OBJECT
public:
    // Null: each look talks TCP.
    using TransportFactory = std::function<std::unique_ptr<Transport>(const std::string& address)>;

    struct Verdict {
        bool verified = false;
        std::string error;  // without the unit's address; empty when verified
        std::optional<std::string> versionAfter;  // the last version the unit reported since the ACK
        std::string addressAfter;                 // where it answered, when not where it was updated
        double seconds = 0;                       // from the ACK to the verdict
    };

    // `before`: the details read before the update. `settings`: the run's, expectVersion set.
    Verifier(std::string address, UnitDetails before, const SessionSettings& settings, TransportFactory factory,
             QObject* parent = nullptr);
    ~Verifier() override;

    // The unit's final ACK came just now, and its connection was closed.
    void Start();
    // Ends the wait now, as failed.
    void Interrupt();

    // The pause before look n + 1 (n from 1).
    static std::chrono::milliseconds Pause(const SessionSettings& settings, int looks);

    // Raised once, with the verdict.
    std::function<void(const Verdict&)> OnFinished;

private:
    void Look();
    void Looked(bool answered, const UnitDetails& details);
    void TimedOut();
    void EndLook();
    void Finish(bool verified, std::string error);

    std::string address_;
    UnitDetails before_;
    SessionSettings settings_;  // for the looks: details only
    std::string expected_;
    TransportFactory factory_;
    QElapsedTimer clock_;
    QTimer* pause_;
    QTimer* deadline_;
    UnitSession* look_ = nullptr;
    int looks_ = 0;
    bool seenGone_ = false;
    bool lastGone_ = false;   // the last look found no unit of this MAC
    bool answered_ = false;   // it answered at least once since the ACK
    std::optional<std::string> versionAfter_;
    std::optional<std::string> impostorMac_;  // another unit's, at the old address
    bool finished_ = false;
};
