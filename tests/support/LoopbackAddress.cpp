#include "tests/support/LoopbackAddress.h"

#include <QUdpSocket>

#include <random>

#include "tests/support/Wait.h"

namespace testsupport {

QHostAddress FreshLoopbackAddress() {
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<quint32> octet(0, 255), last(2, 254);
    return QHostAddress((127u << 24) | (octet(random) << 16) | (octet(random) << 8) | last(random));
}

bool LoopbackSendersKept() {
    static const bool kept = [] {
        QUdpSocket receiver;
        QUdpSocket sender;
        const QHostAddress from = FreshLoopbackAddress();
        if (!receiver.bind(QHostAddress::LocalHost, 0) || !sender.bind(from, 0)) return false;
        sender.writeDatagram("?", 1, QHostAddress::LocalHost, receiver.localPort());
        if (!WaitUntil([&] { return receiver.hasPendingDatagrams(); }, std::chrono::seconds(2))) return false;
        char byte = 0;
        QHostAddress sentFrom;
        quint16 port = 0;
        receiver.readDatagram(&byte, 1, &sentFrom, &port);
        return sentFrom.isEqual(from, QHostAddress::ConvertV4MappedToIPv4) && port == sender.localPort();
    }();
    return kept;
}

}  // namespace testsupport
