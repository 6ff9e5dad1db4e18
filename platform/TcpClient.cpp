#include "platform/TcpClient.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace {

// The classic inet_addr reading of dotted IPv4 text: the conversion ends at the first white space and
// the rest is ignored. glibc's inet_aton reads exactly so (and also takes "127.1" and hex parts).
std::optional<QHostAddress> ParseUnitAddress(const std::string& text) {
    const auto end = std::find_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    const std::string head(text.begin(), end);
    in_addr parsed{};
    if (head.empty() || inet_aton(head.c_str(), &parsed) == 0) return std::nullopt;
    return QHostAddress(ntohl(parsed.s_addr));
}

// A non-zero code for every failure, so that 0 can mean "handled".
int ErrorCodeOf(int socketError) {
    return socketError < 0 ? -1 : socketError + 1;
}

}  // namespace

TcpClient::TcpClient(QObject* parent) : QObject(parent) {}

TcpClient::~TcpClient() {
    Abandon();
}

void TcpClient::Post(std::function<void()> call) {
    // Each queued call is bound to the attempt that posted it: a call from an abandoned attempt is dropped.
    QMetaObject::invokeMethod(
        this,
        [this, attempt = attempt_, call = std::move(call)] {
            if (attempt == attempt_) call();
        },
        Qt::QueuedConnection);
}

void TcpClient::Abandon() {
    ++attempt_;
    active_ = false;
    readPosted_ = false;
    handOverPosted_ = false;
    received_.clear();
    const std::string gathered = std::exchange(gathered_, {});
    socketHolds_ = 0;
    if (!socket_) return;
    QTcpSocket* socket = std::exchange(socket_, nullptr);
    socket->disconnect(this);
    if (!gathered.empty() && socket->state() == QAbstractSocket::ConnectedState)
        socket->write(gathered.data(), static_cast<qint64>(gathered.size()));
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    // Let what was handed on still reach the unit, then let the socket go.
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QAbstractSocket::errorOccurred, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
}

void TcpClient::SetActive(bool active) {
    if (!active) {
        const bool wasActive = active_;
        Abandon();
        if (wasActive && OnDisconnect) OnDisconnect();
        return;
    }
    if (active_) return;
    Abandon();
    if (Address.empty()) {
        if (OnDisconnect) OnDisconnect();
        throw std::runtime_error("No address specified");
    }
    if (OnConnecting) OnConnecting();
    const auto address = ParseUnitAddress(Address);
    if (!address) {
        // A text that is no address fails the attempt like an unreachable unit would.
        Post([this] { HandleError(QAbstractSocket::HostNotFoundError); });
        return;
    }
    socket_ = new QTcpSocket(this);
    // Keep nagle's delay out of the command round trips: every command is one small write.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket_, &QAbstractSocket::connected, this, [this] { Post([this] { HandleConnected(); }); });
    connect(socket_, &QIODevice::readyRead, this, &TcpClient::HandleReadyRead);
    connect(socket_, &QAbstractSocket::disconnected, this, [this] {
        HandleReadyRead();  // bytes that came with the close are still delivered, before the close
        Post([this] { HandleDisconnected(); });
    });
    connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // The unit closing its end is an ordinary disconnect, reported by `disconnected`.
        if (error == QAbstractSocket::RemoteHostClosedError) return;
        Post([this, error] { HandleError(error); });
    });
    socket_->connectToHost(*address, Port);
}

void TcpClient::HandleConnected() {
    active_ = true;
    if (OnConnect) OnConnect();
}

void TcpClient::HandleReadyRead() {
    if (!socket_) return;
    const QByteArray bytes = socket_->readAll();
    if (bytes.isEmpty()) return;
    received_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (std::exchange(readPosted_, true)) return;
    Post([this] {
        readPosted_ = false;
        if (OnRead) OnRead();
    });
}

void TcpClient::HandleDisconnected() {
    const bool wasActive = active_;
    Abandon();
    if (wasActive && OnDisconnect) OnDisconnect();
}

void TcpClient::HandleError(int socketError) {
    const auto step = active_ ? SocketErrorStep::General : SocketErrorStep::Connect;
    const std::string message = socket_ ? socket_->errorString().toStdString() : "Host not found";
    Fail(step, socketError, message);
}

void TcpClient::Fail(SocketErrorStep step, int socketError, const std::string& message) {
    const bool wasActive = active_;
    Abandon();
    int errorCode = ErrorCodeOf(socketError);
    if (OnError) OnError(step, errorCode);
    if (errorCode != 0 && OnUnhandledError) OnUnhandledError(message);
    if (wasActive && OnDisconnect) OnDisconnect();
}

int TcpClient::SendPair(std::string_view first, std::string_view second) {
    if (!active_ || !socket_) return 0;
    if (first.empty() && second.empty()) return 0;
    const auto room = [this] {
        return kSendBufferLimit - socketHolds_ - static_cast<std::int64_t>(gathered_.size());
    };
    if (room() <= 0) {
        // Full as far as we knew: hand over and see what the kernel has taken since.
        if (!HandOver()) return -1;
        socketHolds_ = socket_->bytesToWrite();
        if (room() <= 0) return -1;
    }
    const auto offered =
        static_cast<std::int64_t>(std::min<std::size_t>(first.size() + second.size(), INT_MAX));
    const std::int64_t taken = std::min(offered, room());
    const std::size_t fromFirst = std::min(first.size(), static_cast<std::size_t>(taken));
    gathered_.append(first.data(), fromFirst);
    gathered_.append(second.data(), static_cast<std::size_t>(taken) - fromFirst);
    if (static_cast<std::int64_t>(gathered_.size()) >= kSendBlock) {
        if (!HandOver()) return -1;
    } else if (!std::exchange(handOverPosted_, true)) {
        Post([this] {
            handOverPosted_ = false;
            HandOver();
        });
    }
    return static_cast<int>(taken);
}

bool TcpClient::HandOver() {
    if (gathered_.empty()) return true;
    const auto size = static_cast<qint64>(gathered_.size());
    qint64 sent = 0;
    if (socketHolds_ == 0 && socket_->bytesToWrite() == 0) {
        sent = ::send(static_cast<int>(socket_->socketDescriptor()), gathered_.data(), gathered_.size(),
                      MSG_DONTWAIT | MSG_NOSIGNAL);
        // Refused or failed: the socket gets all of it, and reports a failure in its own way.
        sent = std::max<qint64>(sent, 0);
    }
    if (sent < size && socket_->write(gathered_.data() + sent, size - sent) < 0) {
        Fail(SocketErrorStep::Send, socket_->error(), socket_->errorString().toStdString());
        return false;
    }
    gathered_.clear();
    socketHolds_ = socket_->bytesToWrite();
    return true;
}

std::string TcpClient::ReceiveText() {
    return std::exchange(received_, {});
}
