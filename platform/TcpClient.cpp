#include "platform/TcpClient.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/PeerIntake.h"

namespace {

// The classic inet_addr reading of dotted IPv4 text: the conversion ends at the first white space and
// the rest is ignored.
std::optional<QHostAddress> ParseUnitAddress(const std::string& text) {
    const auto end = std::find_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    const auto parsed = ParseClassicAddress(std::string(text.begin(), end));
    if (!parsed) return std::nullopt;
    return QHostAddress(*parsed);
}

// The kernel closes a connection the moment a reset arrives; one the unit closed in order waits for ours.
bool WasReset(SocketHandle socket) {
    return StateOf(socket) == ConnectionState::Closed;
}

// A non-zero code for every failure, so that 0 can mean "handled".
int ErrorCodeOf(int socketError) {
    return socketError < 0 ? -1 : socketError + 1;
}

}  // namespace

TcpClient::TcpClient(QObject* parent) : QObject(parent) {}

TcpClient::~TcpClient() {
    // Gone in the middle of a stream: what was not taken must not trickle on to the unit after us.
    Abandon(Untaken() ? Close::Reset : Close::Orderly);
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

bool TcpClient::Untaken() {
    if (!socket_) return false;
    return blockFill_ > 0 || socket_->bytesToWrite() > 0 || BytesAcknowledged() < BytesSent();
}

std::uint64_t TcpClient::BytesAcknowledged() {
    if (accounting_ != kNoSocket) {
        if (const auto taken = PeerIntake(accounting_).Acknowledged(kernelGiven_))
            acknowledged_ = std::max(acknowledged_, *taken);
    }
    if (Tap) Tap->Acknowledged(acknowledged_);
    return acknowledged_;
}

void TcpClient::TellEnded(bool byHost, bool reset, const std::string& why) {
    if (!Tap || !(active_ || pending_)) return;
    BytesAcknowledged();  // what the unit had taken when the connection ended, told first
    Tap->Ended(byHost, reset, why);
}

std::uint64_t TcpClient::BytesAcknowledgedAtMost() {
    const std::uint64_t least = BytesAcknowledged();
    return PeerIntake::Exact() ? least : std::max(least, kernelGiven_);
}

void TcpClient::Abort() {
    const bool wasActive = active_;
    TellEnded(true, true, {});
    Abandon(Close::Reset);
    if (wasActive && OnDisconnect) OnDisconnect();
}

void TcpClient::AbortOnClose(bool on) {
    // A zero linger time makes the last close drop the kernel's queue and send a reset.
    if (accounting_ == kNoSocket || abortOnClose_ == on) return;
    abortOnClose_ = on;
    SetLingerZero(accounting_, on);
}

void TcpClient::Abandon(Close how) {
    BytesAcknowledged();  // the last figure, while the kernel still has it
    ++attempt_;
    active_ = false;
    pending_ = false;
    readPosted_ = false;
    handOverPosted_ = false;
    filledSinceTurn_ = false;
    refused_ = false;
    received_.clear();
    const std::size_t gathered = std::exchange(blockFill_, 0);
    blockRoom_ = 0;
    std::unique_ptr<char[]> block = std::move(block_);  // let go with this connection
    blockSize_ = 0;
    socketHolds_ = 0;
    const SocketHandle accounting = std::exchange(accounting_, kNoSocket);
    const bool abortOnClose = std::exchange(abortOnClose_, false);
    if (!socket_) return;
    QTcpSocket* socket = std::exchange(socket_, nullptr);
    socket->disconnect(this);
    if (how == Close::Reset || socket->state() != QAbstractSocket::ConnectedState) {
        if (accounting != kNoSocket && how == Close::Reset) SetLingerZero(accounting, true);
        socket->abort();  // drops the socket's buffer and closes its descriptor; ours is the last
        CloseSocket(accounting);
        socket->deleteLater();
        return;
    }
    // The socket's descriptor is to be the last, so that its close ends the connection in order.
    if (accounting != kNoSocket) {
        if (abortOnClose) SetLingerZero(accounting, false);
        CloseSocket(accounting);
    }
    if (gathered > 0) {
        handedOver_ += gathered;
        socket->write(block.get(), static_cast<qint64>(gathered));
    }
    // Let what was handed on still reach the unit, then let the socket go.
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QAbstractSocket::errorOccurred, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
}

void TcpClient::SetActive(bool active) {
    if (!active) {
        const bool wasActive = active_;
        TellEnded(true, false, {});
        Abandon(Close::Orderly);
        if (wasActive && OnDisconnect) OnDisconnect();
        return;
    }
    if (active_) return;
    Abandon(Close::Orderly);
    peerReset_ = false;
    handedOver_ = 0;
    kernelGiven_ = 0;
    acknowledged_ = 0;
    if (Address.empty()) {
        if (OnDisconnect) OnDisconnect();
        throw std::runtime_error("No address specified");
    }
    pending_ = true;
    if (Tap) Tap->Opening(Address);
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
    connect(socket_, &QIODevice::bytesWritten, this, [this](qint64 count) {
        kernelGiven_ += count;
        // Waiting on a timer instead would leave a fast unit's connection idle for most of each wait. Once
        // the socket's own buffer is empty, sends go straight to the kernel again, which still holds plenty.
        if (refused_ && socket_ && socket_->bytesToWrite() == 0) {
            refused_ = false;
            Post([this] {
                if (OnWrite) OnWrite();
            });
        }
    });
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
    if (!socket_) return;
    std::string problem;
    accounting_ = CopySocket(socket_->socketDescriptor(), problem);
    if (accounting_ == kNoSocket) {
        // Without it nothing the unit takes could be counted and a stream would wait for nothing, so the
        // attempt fails as one would for want of a socket (the process is out of open files).
        Fail(SocketErrorStep::Connect, QAbstractSocket::SocketResourceError, problem);
        return;
    }
    pending_ = false;
    active_ = true;
    // Where what the unit took is known only as a bound, the bound is the send buffer: it is kept small.
    int sendBuffer = KernelSendBuffer;
    if (const int needed = PeerIntake::SendBufferNeeded();
        needed > 0 && (sendBuffer <= 0 || sendBuffer > needed))
        sendBuffer = needed;
    if (sendBuffer > 0) socket_->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, sendBuffer);
    MeasureRoom();
    if (Tap) Tap->Connected();
    if (OnConnect) OnConnect();
}

void TcpClient::HandleReadyRead() {
    if (!socket_) return;
    const QByteArray bytes = socket_->readAll();
    if (bytes.isEmpty()) return;
    received_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (Tap) {
        BytesAcknowledged();  // where the bytes came in the unit's intake
        Tap->Received(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    }
    if (std::exchange(readPosted_, true)) return;
    Post([this] {
        readPosted_ = false;
        if (OnRead) OnRead();
    });
}

void TcpClient::HandleDisconnected() {
    const bool wasActive = active_;
    peerReset_ = accounting_ != kNoSocket && WasReset(accounting_);
    TellEnded(false, peerReset_, {});
    // The unit left with bytes of ours not taken: they are not to follow it.
    Abandon(Untaken() ? Close::Reset : Close::Orderly);
    if (wasActive && OnDisconnect) OnDisconnect();
}

void TcpClient::HandleError(int socketError) {
    const auto step = active_ ? SocketErrorStep::General : SocketErrorStep::Connect;
    const std::string message = socket_ ? socket_->errorString().toStdString() : "Host not found";
    Fail(step, socketError, message);
}

void TcpClient::Fail(SocketErrorStep step, int socketError, const std::string& message) {
    const bool wasActive = active_;
    TellEnded(false, false, message);
    Abandon(Close::Reset);
    int errorCode = ErrorCodeOf(socketError);
    if (OnError) OnError(step, errorCode);
    if (errorCode != 0 && OnUnhandledError) OnUnhandledError(message);
    if (wasActive && OnDisconnect) OnDisconnect();
}

int TcpClient::SendPairSlowly(std::string_view first, std::string_view second) {
    if (!active_ || !socket_) return 0;
    const std::size_t count = first.size() + second.size();
    if (count == 0) return 0;
    // A run of many lines while nothing of ours waits for the kernel: it goes straight there, with no
    // copy of our own. What the kernel cannot take now goes the usual way.
    if (second.empty() && count >= static_cast<std::size_t>(kSendBlock) && blockFill_ == 0 &&
        socket_->bytesToWrite() == 0) {
        const std::size_t taken = SendNow(socket_->socketDescriptor(), first.data(), first.size());
        if (taken > 0) {
            kernelGiven_ += taken;
            handedOver_ += taken;
            if (Tap) Tap->Sent(first, second, taken, BytesSent() - taken);
            return static_cast<int>(taken);
        }
    }
    if (blockRoom_ == 0 || (blockFill_ > 0 && count > blockRoom_)) {
        // Hand the block over, and see what the kernel has taken since we last looked.
        if (!HandOver(true)) return -1;
        socketHolds_ = socket_->bytesToWrite();
        if (!block_ && socketHolds_ < kSendBufferLimit) {
            block_ = std::make_unique_for_overwrite<char[]>(kSmallBlock);
            blockSize_ = kSmallBlock;
        }
        MeasureRoom();
        if (blockRoom_ == 0) {
            refused_ = true;
            return -1;
        }
    }
    // What does not fit is left to the caller: a send may take fewer bytes than offered.
    const std::size_t taken = std::min(count, blockRoom_);
    const std::size_t fromFirst = std::min(first.size(), taken);
    if (fromFirst > 0) std::memcpy(block_.get() + blockFill_, first.data(), fromFirst);
    if (taken > fromFirst)
        std::memcpy(block_.get() + blockFill_ + fromFirst, second.data(), taken - fromFirst);
    blockFill_ += taken;
    blockRoom_ -= taken;
    if (Tap) Tap->Sent(first, second, taken, BytesSent() - taken);
    if (blockRoom_ == 0 && !HandOver(true)) return -1;
    if (blockFill_ > 0 && !handOverPosted_) PostHandOver();
    return static_cast<int>(taken);
}

void TcpClient::PostHandOver() {
    handOverPosted_ = true;
    Post([this] {
        handOverPosted_ = false;
        // A stream that filled a block since the last turn is still feeding this one: handed on part-full,
        // it would cost a send of its own and the large block. It goes when it fills, or at the next turn
        // should nothing follow.
        if (std::exchange(filledSinceTurn_, false)) {
            if (blockFill_ > 0) PostHandOver();
            return;
        }
        HandOver(false);
    });
}

void TcpClient::Flush() {
    if (socket_ && active_) HandOver(false);
}

void TcpClient::MeasureRoom() {
    const std::int64_t allowed = kSendBufferLimit - socketHolds_ - static_cast<std::int64_t>(blockFill_);
    const auto blockLeft = static_cast<std::int64_t>(blockSize_) - static_cast<std::int64_t>(blockFill_);
    blockRoom_ = static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(allowed, blockLeft)));
}

bool TcpClient::HandOver(bool filled) {
    if (blockFill_ == 0) return true;
    const auto size = static_cast<qint64>(blockFill_);
    qint64 sent = 0;
    // What the socket still holds goes first. Behind a large block the kernel may well have room for it now:
    // pushed on at once, it need not wait for the event loop, and the block can go straight after it.
    // Behind a small one the kernel was full a moment ago, and asking again would cost a call per block.
    if (blockSize_ >= static_cast<std::size_t>(kSendBlock) && socket_->bytesToWrite() > 0) socket_->flush();
    if (socket_->bytesToWrite() == 0) {
        // Refused or failed: the socket gets all of it, and reports a failure in its own way.
        sent = static_cast<qint64>(SendNow(socket_->socketDescriptor(), block_.get(), blockFill_));
        kernelGiven_ += static_cast<std::uint64_t>(sent);
    }
    if (sent < size && socket_->write(block_.get() + sent, size - sent) < 0) {
        Fail(SocketErrorStep::Send, socket_->error(), socket_->errorString().toStdString());
        return false;
    }
    handedOver_ += blockFill_;
    filledSinceTurn_ = filled;
    // A filled block that the kernel took, all of it or all but less than a block: a fast unit, worth the
    // large block (a fast unit's kernel buffer may be full at one hand-over and have room at the next).
    // Anything else, a slow unit or a block handed on before it filled, keeps no block.
    const bool fast = filled && sent > 0 && socket_->bytesToWrite() < kSendBlock;
    blockFill_ = 0;
    if (fast && blockSize_ < static_cast<std::size_t>(kSendBlock)) {
        block_ = std::make_unique_for_overwrite<char[]>(kSendBlock);
        blockSize_ = kSendBlock;
    } else if (!fast) {
        block_.reset();
        blockSize_ = 0;
    }
    socketHolds_ = socket_->bytesToWrite();
    MeasureRoom();
    return true;
}

std::string TcpClient::ReceiveText() {
    return std::exchange(received_, {});
}
