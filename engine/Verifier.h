#pragma once
// After a unit's final ACK: does it now run the firmware it was sent? The unit is looked at again and again
// (connect, read its details, close) until it has come back from its restart, with the same MAC, on the
// expected version, or until the verify time-out. Only the MAC says it is the same unit: another unit may
// have taken its address meanwhile, and the unit may come back on another address, where the run's
// finder looks for it while it does not answer at its old one.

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
class UnitFinder;
class UnitSession;

class Verifier : public QObject {
    Q_OBJECT
public:
    // Null: each look talks TCP.
    using TransportFactory = std::function<std::unique_ptr<Transport>(const std::string& address)>;

    struct Verdict {
        bool verified = false;
        std::string error;                        // without the unit's address; empty when verified
        std::optional<std::string> versionAfter;  // the last version the unit reported since the ACK
        std::string addressAfter;                 // where it answered, when not where it was updated
        double seconds = 0;                       // from the ACK to the verdict
    };

    // `before`: the details read before the update. `settings`: the run's, expectVersion set. `finder`:
    // the run's (may be null: the unit is looked for at its address alone), outliving the verifier.
    Verifier(std::string address, UnitDetails before, const SessionSettings& settings,
             TransportFactory factory, UnitFinder* finder = nullptr, QObject* parent = nullptr);
    ~Verifier() override;

    // The unit's final ACK came just now, and its connection was closed.
    void Start();
    // Ends the wait now, as failed.
    void Interrupt();
    // Since the final ACK.
    std::chrono::milliseconds Waited() const { return std::chrono::milliseconds(clock_.elapsed()); }

    // The pause before the next look, `waited` after the ACK: a tenth of that, so that a unit is seen
    // soon after its return however long it was away, from the first pause up to the longest.
    static std::chrono::milliseconds Pause(const SessionSettings& settings, std::chrono::milliseconds waited);

    // Raised once, with the verdict.
    std::function<void(const Verdict&)> OnFinished;

private:
    void Look();
    void Looked(bool answered, const UnitDetails& details);
    // The unit does not answer at its address: the finder looks for it elsewhere.
    void Seek();
    void Found(const std::string& address, const UnitDetails& details);
    void TimedOut();
    void EndLook();
    void Finish(bool verified, std::string error);

    std::string address_;
    UnitDetails before_;
    SessionSettings settings_;  // the run's; each look reads the details alone
    std::string expected_;
    TransportFactory factory_;
    UnitFinder* finder_;
    QElapsedTimer clock_;
    QTimer* pause_;
    QTimer* deadline_;
    UnitSession* look_ = nullptr;
    bool seenGone_ = false;
    bool lastGone_ = false;  // the last look found no unit of this MAC
    bool answered_ = false;  // it answered at least once since the ACK
    std::optional<std::string> versionAfter_;
    std::optional<std::string> impostorMac_;  // another unit's, at the old address
    std::string addressAfter_;
    bool searched_ = false;   // the finder looked for it elsewhere
    bool portTaken_ = false;  // the finder could not, for want of discovery's port
    bool finished_ = false;
};
