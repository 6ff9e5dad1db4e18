#pragma once
// The run's finder of units that came back on another address: a discovery query on the network of the
// unit's old address (one per interface at most every searchInterval, however many units are sought
// there), and a look at the details (connect, read, close) of each address that answers and is not
// accounted for: an address read in this run is known by the MAC it reported, and a unit sought is known
// by its old address, which its own verifier keeps looking at.

#include <QObject>

#include <QElapsedTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "engine/SessionSettings.h"
#include "engine/UnitFinder.h"

class DiscoveryLink;
class InterfaceSource;
class QTimer;
class TInterfaceList;
class Transcript;
class Transport;
class UnitSession;

class NetworkFinder : public QObject, public UnitFinder {
    Q_OBJECT
public:
    // Null: each look at an address talks TCP.
    using TransportFactory = std::function<std::unique_ptr<Transport>(const std::string& address)>;

    // `settings`: the run's (its time-outs, boot mode and searchInterval).
    NetworkFinder(InterfaceSource& interfaces, std::unique_ptr<DiscoveryLink> link,
                  const SessionSettings& settings, TransportFactory factory, Transcript* transcript,
                  QObject* parent = nullptr);
    ~NetworkFinder() override;

    void Saw(const std::string& address, const std::string& mac) override;
    Reach Seek(const std::string& address, const std::string& mac, Found found) override;
    void Forget(const std::string& mac) override;

private:
    struct Sought {
        std::string oldAddress;
        std::int32_t entry = 0;  // the interface its old address lies on
        Found found;
    };
    struct Clock {
        QElapsedTimer last;     // since its last query
        QTimer* due = nullptr;  // the next one, once the interval allows it
    };

    // A query on interface `entry` now, or as soon as the interval allows it.
    void Schedule(std::int32_t entry);
    void Query(std::int32_t entry);
    void Answered(const std::string& payload, const std::string& fromIP);
    bool AccountedFor(const std::string& address) const;
    void Read(const std::string& address);
    // What a look at an address found: the unit sought, another, or nothing.
    void Consider(const std::string& address, bool answered, const UnitDetails& details);

    std::unique_ptr<TInterfaceList> table_;
    std::unique_ptr<DiscoveryLink> link_;
    SessionSettings settings_;  // the run's; each look reads the details alone
    TransportFactory factory_;
    Transcript* transcript_;
    std::map<std::string, std::string> known_;  // address -> the MAC it reported last
    std::map<std::string, Sought> sought_;      // by MAC
    std::map<std::int32_t, Clock> clocks_;
    std::map<std::string, UnitSession*> reading_;  // by address
    bool portTaken_ = false;                       // at the last attempt to take it
};
