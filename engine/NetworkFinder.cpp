/*
 * Matches units that went missing from their old address with whatever answers a discovery query,
 * using the MAC as the identity. Seek records the unit and schedules a query on its interface; an
 * answer from an address not accounted for starts a look at its details, and a look that reports a
 * sought MAC ends that search by calling its callback. What is learned on the way goes into
 * known_, which spares later answers a second look.
 */
#include "engine/NetworkFinder.h"

#include <QTimer>

#include <algorithm>
#include <utility>

#include "discovery/InterfaceList.h"
#include "discovery/UnitDiscovery.h"
#include "engine/DetailsLook.h"
#include "engine/DiscoveryLink.h"
#include "engine/UnitSession.h"
#include "platform/Transport.h"

NetworkFinder::NetworkFinder(InterfaceSource& interfaces, std::unique_ptr<DiscoveryLink> link,
                             const SessionSettings& settings, TransportFactory factory,
                             Transcript* transcript, QObject* parent)
    : QObject(parent),
      table_(std::make_unique<TInterfaceList>(interfaces)),
      link_(std::move(link)),
      settings_(settings),
      factory_(std::move(factory)),
      transcript_(transcript) {
    // Any unit that answers may be the one sought: its product is not asked about.
    settings_.product.reset();
    link_->OnAnswer = [this](const std::string& payload, const std::string& fromIP) {
        Answered(payload, fromIP);
    };
}

NetworkFinder::~NetworkFinder() {
    for (auto& [address, look] : reading_) {
        // Cleared first, so that a look ended here cannot call back and erase its entry from
        // reading_ while this loop walks it.
        look->OnFinished = nullptr;
        look->Interrupt();
    }
}

void NetworkFinder::Saw(const std::string& address, const std::string& mac) {
    if (!mac.empty()) known_[address] = mac;
}

UnitFinder::Reach NetworkFinder::Seek(const std::string& address, const std::string& mac, Found found) {
    const auto entry = table_->EntryHolding(address);
    if (!entry) return Reach::OffNetwork;
    // Seeking the same MAC again replaces its entry and callback. Queries do not repeat by
    // themselves: each further one takes another Seek.
    sought_[mac] = {address, *entry, std::move(found)};
    Schedule(*entry);
    // Read after Schedule, which may have just tried the port; if the query was put off, this is
    // the outcome of the last attempt.
    return portTaken_ ? Reach::PortTaken : Reach::Searching;
}

void NetworkFinder::Forget(const std::string& mac) {
    sought_.erase(mac);
}

void NetworkFinder::Schedule(std::int32_t entry) {
    Clock& clock = clocks_[entry];
    if (!clock.last.isValid() || clock.last.elapsed() >= settings_.searchInterval.count()) {
        Query(entry);
        return;
    }
    // One pending timer serves every unit sought on this interface.
    if (clock.due) return;
    clock.due = new QTimer(this);
    clock.due->setSingleShot(true);
    clock.due->setTimerType(Qt::PreciseTimer);
    connect(clock.due, &QTimer::timeout, this, [this, entry] {
        // Only while a unit is still sought there.
        if (std::any_of(sought_.begin(), sought_.end(),
                        [&](const auto& s) { return s.second.entry == entry; }))
            Query(entry);
        else
            std::exchange(clocks_[entry].due, nullptr)->deleteLater();
    });
    // With an interval of 5000 ms and the last query 2000 ms ago, the timer runs for 3000 ms.
    clock.due->start(settings_.searchInterval - std::chrono::milliseconds(clock.last.elapsed()));
}

void NetworkFinder::Query(std::int32_t entry) {
    Clock& clock = clocks_[entry];
    // This query is the one a pending timer stood for.
    if (QTimer* const due = std::exchange(clock.due, nullptr)) {
        due->stop();
        due->deleteLater();
    }
    // A port that is taken is tried again no more often than a query would go out.
    clock.last.start();
    portTaken_ = !link_->Open();
    if (!portTaken_) link_->Query(*table_->BroadcastText(entry));
}

bool NetworkFinder::AccountedFor(const std::string& address) const {
    // The unit sought's own old address is its verifier's to look at.
    for (const auto& [mac, sought] : sought_)
        if (sought.oldAddress == address) return true;
    // Read in this run: what answers there was that unit, and only a unit sought is worth a new look.
    const auto known = known_.find(address);
    // An address whose known MAC is being sought again does get a new look.
    return known != known_.end() && !sought_.contains(known->second);
}

void NetworkFinder::Answered(const std::string& payload, const std::string& fromIP) {
    if (sought_.empty() || IsOwnAddress(*table_, fromIP)) return;
    // An address already being read is passed over, so repeated answers start no second look at
    // it.
    if (!ReadDiscoveryAnswer(payload, settings_.bootMode) || reading_.contains(fromIP) ||
        AccountedFor(fromIP))
        return;
    Read(fromIP);
}

void NetworkFinder::Read(const std::string& address) {
    UnitSession* const look = NewDetailsLook(address, settings_, factory_, transcript_, this,
                                             [this, address](bool answered, const UnitDetails& details) {
                                                 reading_.erase(address);
                                                 Consider(address, answered, details);
                                             });
    // Entered before Start, so that a look ending at once finds its entry to erase and leaves no
    // stale pointer behind.
    reading_[address] = look;
    look->Start();
}

void NetworkFinder::Consider(const std::string& address, bool answered, const UnitDetails& details) {
    // Nothing is recorded for a failed look, so the address is read again when it next answers.
    if (!answered) return;
    Saw(address, details.mac);
    const auto sought = sought_.find(details.mac);
    if (sought == sought_.end()) return;
    // The callback is moved out and the entry erased before the call, so that it may itself call
    // Seek or Forget.
    const Found found = std::move(sought->second.found);
    sought_.erase(sought);
    if (found) found(address, details);
}
