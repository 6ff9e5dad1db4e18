#include "platform/DatagramEndpoint.h"

#include <QHostAddress>
#include <QUdpSocket>
#include <QVariant>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/SocketControl.h"

DatagramEndpoint::DatagramEndpoint(std::uint16_t localPort, Broadcast broadcast, QObject* parent)
    : QObject(parent), localPort_(localPort), broadcast_(broadcast) {
    Bind();
}

DatagramEndpoint::~DatagramEndpoint() = default;

void DatagramEndpoint::SetLocalPort(std::uint16_t port) {
    localPort_ = port;
    Bind();
}

void DatagramEndpoint::Bind() {
    ++generation_;
    waiting_.clear();
    if (socket_) {
        socket_->disconnect(this);
        socket_->close();
        socket_->deleteLater();
    }
    socket_ = new QUdpSocket(this);
    // AnyIPv4, not Any: a dual-stack socket would name IPv4 senders "::ffff:a.b.c.d". No address sharing:
    // a second program on the port would otherwise take some of our replies.
    if (!socket_->bind(QHostAddress::AnyIPv4, localPort_, QAbstractSocket::DontShareAddress)) return;
    socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveBufferRequest);
    SetBroadcast(socket_->socketDescriptor(), broadcast_ == Broadcast::Allowed);
    connect(socket_, &QUdpSocket::readyRead, this, &DatagramEndpoint::TakeDatagrams);
}

bool DatagramEndpoint::Bound() const {
    return socket_ && socket_->state() == QAbstractSocket::BoundState;
}

std::uint16_t DatagramEndpoint::BoundPort() const {
    return Bound() ? socket_->localPort() : 0;
}

int DatagramEndpoint::ReceiveBufferSize() const {
    return Bound() ? socket_->socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt() : 0;
}

void DatagramEndpoint::SendBuffer(const char* data, int length) {
    QHostAddress host;
    if (!Bound() || length < 0 || !host.setAddress(QString::fromLatin1(RemoteHost)) ||
        host.protocol() != QAbstractSocket::IPv4Protocol)
        return;
    socket_->writeDatagram(data, length, host, RemotePort);
}

void DatagramEndpoint::TakeDatagrams() {
    // Room for the largest datagram IPv4 carries, so that each is read at its own size: a datagram cut to
    // fit a smaller buffer reads as the buffer's size on Linux, but as nothing at all under Wine.
    std::array<char, 64 * 1024> buffer;
    // A bounded batch per wake-up keeps the window responsive under a flood; Qt wakes us again for the rest.
    for (int batch = 0; batch < kReadsPerWakeUp && socket_->hasPendingDatagrams(); ++batch) {
        QHostAddress sender;
        quint16 port = 0;
        const qint64 size = socket_->readDatagram(buffer.data(), buffer.size(), &sender, &port);
        if (size < 0) break;  // a failed read: nothing trustworthy to hand on
        bool ipv4 = false;
        const quint32 from = sender.toIPv4Address(&ipv4);
        if (size > kMaxDatagram || !ipv4 || waiting_.size() >= kMaxWaiting) {
            ReportDiscarded();
            continue;
        }
        waiting_.push_back({std::string(buffer.data(), static_cast<std::size_t>(size)),
                            QHostAddress(from).toString().toStdString(), port});
        QMetaObject::invokeMethod(
            this, [this, generation = generation_] { RaiseNext(generation); }, Qt::QueuedConnection);
    }
}

void DatagramEndpoint::ReportDiscarded() {
    if (std::exchange(discardPosted_, true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            discardPosted_ = false;
            if (OnDataDiscarded) OnDataDiscarded(this);
        },
        Qt::QueuedConnection);
}

void DatagramEndpoint::RaiseNext(std::uint64_t generation) {
    if (generation != generation_ || waiting_.empty()) return;
    Datagram next = std::move(waiting_.front());
    waiting_.pop_front();
    const int numberBytes = static_cast<int>(next.bytes.size());
    const std::string fromIP = next.fromIP;
    const int port = next.port;
    // A handler's nested loop may raise the next datagram; the outer one is current again afterwards.
    std::optional<Datagram> outer = std::exchange(current_, std::move(next));
    if (OnDataReceived) OnDataReceived(this, numberBytes, fromIP, port);
    current_ = std::move(outer);  // a datagram the handler did not read is discarded
}

void DatagramEndpoint::ReadBuffer(char* buffer, int size, int& count) const {
    count = 0;
    if (!current_ || size <= 0) return;
    count = static_cast<int>(std::min<std::size_t>(current_->bytes.size(), static_cast<std::size_t>(size)));
    std::memcpy(buffer, current_->bytes.data(), static_cast<std::size_t>(count));
}

std::string DatagramEndpoint::ReadBytes(int size) const {
    std::string bytes(static_cast<std::size_t>(std::max(size, 0)), '\0');
    int count = 0;
    ReadBuffer(bytes.data(), static_cast<int>(bytes.size()), count);
    bytes.resize(static_cast<std::size_t>(count));
    return bytes;
}
