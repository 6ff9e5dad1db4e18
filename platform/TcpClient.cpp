#include "platform/TcpClient.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/Outbox.h"
#include "platform/PeerIntake.h"
#include "platform/SharedBytes.h"

namespace {

// The classic inet_addr reading of dotted IPv4 text: the conversion ends at the first white space and
// the rest is ignored.
std::optional<std::uint32_t> ParseUnitAddress(const std::string& text) {
    const auto end = std::find_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    return ParseClassicAddress(std::string(text.begin(), end));
}

// A failure for which the system has no code of its own.
constexpr int kNoCode = -1;

// How often a pending attempt is looked at besides what its socket tells.
constexpr std::chrono::milliseconds kConnectLook{250};

// Bytes taken off a connection in one look; more that have arrived wait for the next turn of the loop.
constexpr std::size_t kReadTurn = 256 * 1024;

// What a connection closed in order still had to hand to the kernel: it goes as the kernel takes it,
// then the socket is closed, so that the unit still gets every byte and then the connection's clean end.
class Drain : public QObject {
public:
    Drain(SocketHandle socket, std::string bytes, QObject* parent)
        : QObject(parent),
          socket_(socket),
          bytes_(std::move(bytes)),
          writable_(socket, QSocketNotifier::Write) {
        connect(&writable_, &QSocketNotifier::activated, this, [this] { Write(); });
    }
    ~Drain() override {
        writable_.setEnabled(false);
        // Let go before the unit had it all (its client went): a reset, not the clean end of a short file.
        if (from_ < bytes_.size()) SetLingerZero(socket_, true);
        CloseSocket(socket_);
    }

private:
    void Write() {
        const std::size_t sent = SendNow(socket_, bytes_.data() + from_, bytes_.size() - from_);
        from_ += sent;
        // All of it taken, or the unit gone: the close is all that is left to do.
        if (from_ == bytes_.size() || (sent == 0 && StateOf(socket_) == ConnectionState::Closed)) {
            writable_.setEnabled(false);
            deleteLater();
        }
    }

    SocketHandle socket_;
    std::string bytes_;
    std::size_t from_ = 0;
    QSocketNotifier writable_;
};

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

std::size_t TcpClient::Unsent() const {
    return outbox_ ? outbox_->Waiting() : 0;
}

bool TcpClient::Untaken() {
    if (socket_ == kNoSocket) return false;
    return blockFill_ > 0 || Unsent() > 0 || BytesAcknowledged() < BytesSent();
}

std::uint64_t TcpClient::BytesAcknowledged() {
    if (active_ && outbox_) {
        if (const auto taken = PeerIntake(socket_).Acknowledged(outbox_->Given()))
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
    return PeerIntake::Exact() ? least : std::max(least, outbox_ ? outbox_->Given() : kernelGiven_);
}

void TcpClient::Abort() {
    const bool wasActive = active_;
    TellEnded(true, true, {});
    Abandon(Close::Reset);
    if (wasActive && OnDisconnect) OnDisconnect();
}

void TcpClient::AbortOnClose(bool on) {
    // A zero linger time makes the last close drop the kernel's queue and send a reset.
    if (!active_ || abortOnClose_ == on) return;
    abortOnClose_ = on;
    SetLingerZero(socket_, on);
}

void TcpClient::Abandon(Close how) {
    BytesAcknowledged();  // the last figure, while the kernel still has it
    const bool connected = active_;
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
    if (outbox_) kernelGiven_ = outbox_->Given();
    std::string unsent = outbox_ ? std::exchange(outbox_, nullptr)->Close() : std::string();
    if (connecting_) std::exchange(connecting_, nullptr)->deleteLater();
    // The notifiers go before the socket is closed: its number may be given to the next one at once.
    for (QSocketNotifier** notifier : {&readable_, &writable_}) {
        if (!*notifier) continue;
        (*notifier)->setEnabled(false);
        std::exchange(*notifier, nullptr)->deleteLater();  // it may be the one whose activation runs now
    }
    const bool abortOnClose = std::exchange(abortOnClose_, false);
    const SocketHandle socket = std::exchange(socket_, kNoSocket);
    if (socket == kNoSocket) return;
    if (how == Close::Reset || !connected) {
        if (how == Close::Reset) SetLingerZero(socket, true);
        CloseSocket(socket);
        return;
    }
    if (abortOnClose) SetLingerZero(socket, false);
    if (gathered > 0) {
        handedOver_ += gathered;
        unsent.append(block.get(), gathered);
    }
    // The kernel delivers what it holds after the close, then ends the connection in order; what it
    // has not taken yet goes first.
    if (unsent.empty())
        CloseSocket(socket);
    else
        new Drain(socket, std::move(unsent), this);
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
        Post([this] { Fail(SocketErrorStep::Connect, kNoCode, "Host not found"); });
        return;
    }
    // Where what the unit took is known only as a bound, the bound is the send buffer: it is kept small.
    int sendBuffer = KernelSendBuffer;
    if (const int needed = PeerIntake::SendBufferNeeded();
        needed > 0 && (sendBuffer <= 0 || sendBuffer > needed))
        sendBuffer = needed;
    SocketFailure failure;
    socket_ = StartConnecting(*address, Port, sendBuffer, failure);
    if (socket_ == kNoSocket) {
        Post([this, failure] { Fail(SocketErrorStep::Connect, failure.code, failure.text); });
        return;
    }
    // Writable once the attempt is over; later, whenever the kernel can take more of what waits.
    writable_ = new QSocketNotifier(socket_, QSocketNotifier::Write, this);
    connect(writable_, &QSocketNotifier::activated, this, &TcpClient::HandleWritable);
    // Not every system tells of a refused attempt (Wine does not): it is also looked at now and then.
    connecting_ = new QTimer(this);
    connecting_->setInterval(kConnectLook);
    connect(connecting_, &QTimer::timeout, this, &TcpClient::FinishConnecting);
    connecting_->start();
}

void TcpClient::HandleWritable() {
    if (pending_) {
        writable_->setEnabled(false);
        Post([this] { FinishConnecting(); });
        return;
    }
    ServeOutbox();
}

void TcpClient::FinishConnecting() {
    if (!pending_ || socket_ == kNoSocket) return;
    const ConnectState state = ConnectOutcome(socket_);
    if (state.failure.code != 0) {
        Fail(SocketErrorStep::Connect, state.failure.code, state.failure.text);
        return;
    }
    if (!state.connected) {
        writable_->setEnabled(true);  // still under way
        return;
    }
    std::exchange(connecting_, nullptr)->deleteLater();
    pending_ = false;
    active_ = true;
    outbox_ = std::make_unique<Outbox>(socket_);
    readable_ = new QSocketNotifier(socket_, QSocketNotifier::Read, this);
    connect(readable_, &QSocketNotifier::activated, this, &TcpClient::HandleReadable);
    MeasureRoom();
    if (Tap) Tap->Connected();
    if (OnConnect) OnConnect();
}

void TcpClient::HandleReadable() {
    char chunk[16 * 1024];
    std::size_t taken = 0;
    Arrival arrival;
    do {
        arrival = ReceiveNow(socket_, chunk, sizeof chunk);
        if (arrival.count == 0) break;
        taken += arrival.count;
        received_.append(chunk, arrival.count);
        if (Tap) {
            BytesAcknowledged();  // where the bytes came in the unit's intake
            Tap->Received(std::string_view(chunk, arrival.count));
        }
    } while (arrival.end == Arrival::End::None && arrival.count == sizeof chunk && taken < kReadTurn);
    if (taken > 0 && !std::exchange(readPosted_, true)) {
        Post([this] {
            readPosted_ = false;
            if (OnRead) OnRead();
        });
    }
    if (arrival.end == Arrival::End::None) return;
    // The end stays readable: it is told once, after the bytes that came before it.
    readable_->setEnabled(false);
    if (arrival.end == Arrival::End::Failed) {
        Post([this, failure = arrival.failure] {
            Fail(SocketErrorStep::General, failure.code, failure.text);
        });
        return;
    }
    const bool reset = arrival.end == Arrival::End::Reset;
    Post([this, reset] { HandleDisconnected(reset); });
}

void TcpClient::HandleDisconnected(bool reset) {
    const bool wasActive = active_;
    // The kernel closes a connection the moment a reset arrives; one the unit closed in order waits for ours.
    peerReset_ = reset || StateOf(socket_) == ConnectionState::Closed;
    TellEnded(false, peerReset_, {});
    // The unit left with bytes of ours not taken: they are not to follow it.
    Abandon(Untaken() ? Close::Reset : Close::Orderly);
    if (wasActive && OnDisconnect) OnDisconnect();
}

void TcpClient::Fail(SocketErrorStep step, int code, const std::string& message) {
    const bool wasActive = active_;
    TellEnded(false, false, message);
    Abandon(Close::Reset);
    int errorCode = code != 0 ? code : kNoCode;
    if (OnError) OnError(step, errorCode);
    if (errorCode != 0 && OnUnhandledError) OnUnhandledError(message);
    if (wasActive && OnDisconnect) OnDisconnect();
}

int TcpClient::SendPairSlowly(std::string_view first, std::string_view second) {
    if (!active_) return 0;
    const std::size_t count = first.size() + second.size();
    if (count == 0) return 0;
    // A run of many lines while nothing of ours waits for the kernel: it goes straight there, with no
    // copy of our own. What the kernel cannot take now goes the usual way.
    if (second.empty() && count >= static_cast<std::size_t>(kSendBlock) && blockFill_ == 0 && Unsent() == 0) {
        const std::size_t taken = outbox_->SendNow(first.data(), first.size());
        if (taken > 0) {
            handedOver_ += taken;
            if (Tap) Tap->Sent(first, second, taken, BytesSent() - taken);
            return static_cast<int>(taken);
        }
    }
    if (blockRoom_ == 0 || (blockFill_ > 0 && count > blockRoom_)) {
        // Hand the block over, and see what the kernel has taken since we last looked.
        HandOver(true);
        socketHolds_ = static_cast<std::int64_t>(Unsent());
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
    if (blockRoom_ == 0) HandOver(true);
    if (blockFill_ > 0 && !handOverPosted_) PostHandOver();
    return static_cast<int>(taken);
}

int TcpClient::SendShared(const std::shared_ptr<const SharedBytes>& bytes, std::size_t offset,
                          std::size_t size) {
    if (!active_ || size == 0) return 0;
    HandOver(false);  // what was gathered before goes first
    const std::int64_t room = kSendBufferLimit - static_cast<std::int64_t>(Unsent());
    if (room <= 0) {
        refused_ = true;
        return -1;
    }
    const std::size_t taken = std::min(size, static_cast<std::size_t>(room));
    outbox_->Append(bytes, offset, taken);
    handedOver_ += taken;
    if (Tap) Tap->Sent(bytes->View(offset, taken), {}, taken, BytesSent() - taken);
    ServeOutbox();
    socketHolds_ = static_cast<std::int64_t>(Unsent());
    MeasureRoom();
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
    if (active_) HandOver(false);
}

void TcpClient::MeasureRoom() {
    const std::int64_t allowed = kSendBufferLimit - socketHolds_ - static_cast<std::int64_t>(blockFill_);
    const auto blockLeft = static_cast<std::int64_t>(blockSize_) - static_cast<std::int64_t>(blockFill_);
    blockRoom_ = static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(allowed, blockLeft)));
}

void TcpClient::ServeOutbox() {
    // What the kernel leaves goes when it can take more: the socket is watched until then.
    const bool taken = outbox_->Serve();
    writable_->setEnabled(!taken);
    // Waiting on a timer instead would leave a fast unit's connection idle for most of each wait. Once
    // nothing of ours waits, sends go straight to the kernel again, which still holds plenty.
    if (taken && std::exchange(refused_, false)) {
        Post([this] {
            if (OnWrite) OnWrite();
        });
    }
}

void TcpClient::HandOver(bool filled) {
    if (blockFill_ == 0) return;
    const std::size_t size = std::exchange(blockFill_, 0);
    handedOver_ += size;
    outbox_->Append(std::move(block_), size);
    ServeOutbox();
    filledSinceTurn_ = filled;
    // A filled block with nothing before it still waiting: a fast unit, worth the large block (a fast
    // unit's kernel buffer may be full at one hand-over and have room at the next). Anything else, a
    // slow unit or a block handed on before it filled, keeps no block.
    const bool fast = filled && Unsent() <= size;
    blockSize_ = fast ? static_cast<std::size_t>(kSendBlock) : 0;
    if (fast) block_ = std::make_unique_for_overwrite<char[]>(kSendBlock);
    socketHolds_ = static_cast<std::int64_t>(Unsent());
    MeasureRoom();
}

std::string TcpClient::ReceiveText() {
    return std::exchange(received_, {});
}
