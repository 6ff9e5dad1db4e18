#include "sim/SimDiscovery.h"

#include <QNetworkInterface>
#include <QTimer>
#include <QUdpSocket>

#include <array>

#include "discovery/UnitDiscovery.h"

namespace sim {

QHostAddress NetworkBroadcastOf(const QHostAddress& address) {
    const quint32 own = address.toIPv4Address();
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol) continue;
            if (!address.isInSubnet(entry.ip(), entry.prefixLength())) continue;
            // Computed from the netmask, since Qt makes one up for the loopback interface.
            const quint32 mask = entry.netmask().toIPv4Address();
            return QHostAddress((own & mask) | ~mask);
        }
    }
    return {};
}

SimDiscovery::SimDiscovery(QHostAddress address, UnitDetails unitDetails, Mode mode, QObject* parent)
    : QObject(parent), details(std::move(unitDetails)), address_(std::move(address)), mode_(mode) {}

SimDiscovery::~SimDiscovery() = default;

bool SimDiscovery::Listen() {
    if (listener_) return listener_->state() == QAbstractSocket::BoundState;
    listener_ = new QUdpSocket(this);
    replier_ = new QUdpSocket(this);
    // Bound to the broadcast address rather than to all addresses, the listener never takes a datagram sent
    // to one host address: in boot mode the utility awaits answers on this same port.
    QHostAddress hears = NetworkBroadcastOf(address_);
    if (hears.isNull()) hears = QHostAddress::AnyIPv4;
    const quint16 port = mode_ == Mode::BootLoader ? kBootPort : kQueryPort;
    if (!listener_->bind(hears, port, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint) ||
        !replier_->bind(address_, 0)) {
        listener_->close();
        return false;
    }
    connect(listener_, &QUdpSocket::readyRead, this, &SimDiscovery::TakeQueries);
    return true;
}

std::string SimDiscovery::Answer() const {
    if (answerBytes) return *answerBytes;
    if (mode_ == Mode::BootLoader) return "UID:" + details.product + "\r\n";
    return "UID:" + details.product + "," + details.name + "\r\n";
}

void SimDiscovery::TakeQueries() {
    std::array<char, 65536> buffer;
    while (listener_->hasPendingDatagrams()) {
        QHostAddress from;
        const qint64 size = listener_->readDatagram(buffer.data(), buffer.size(), &from);
        if (size < 0) break;
        const std::string query(buffer.data(), static_cast<std::size_t>(size));
        received_.push_back(query);
        if (OnQuery) {
            OnQuery(query, from);
            continue;
        }
        if (away || query != (mode_ == Mode::BootLoader ? kBootQuery : kQuery)) continue;
        if (replyDelay.count() <= 0)
            Reply(from);
        else
            QTimer::singleShot(replyDelay, Qt::PreciseTimer, this, [this, from] { Reply(from); });
    }
}

void SimDiscovery::Reply(const QHostAddress& to) {
    const std::string answer = Answer();
    // Answers go to the utility's receive port, whatever port the query came from.
    replier_->writeDatagram(answer.data(), static_cast<qint64>(answer.size()), to,
                            mode_ == Mode::BootLoader ? kBootPort : kReplyPort);
}

}  // namespace sim
