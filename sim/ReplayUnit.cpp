#include "sim/ReplayUnit.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "discovery/UnitDiscovery.h"
#include "platform/SocketControl.h"
#include "sim/SimDiscovery.h"
#include "sim/SimUnit.h"

namespace sim {

namespace {

// A receive buffer as small as an embedded unit's, so that what the unit has not read stays with the
// host and its intake is the recorded one.
constexpr int kReceiveBuffer = 4096;
constexpr qint64 kReadBuffer = 1024;
constexpr std::chrono::milliseconds kPumpInterval{5};

bool IsClosed(SocketHandle socket) {
    return socket != kNoSocket && StateOf(socket) == ConnectionState::Closed;
}

std::string HostEnd(bool reset) {
    return reset ? "a reset by the host" : "an orderly close by the host";
}

}  // namespace

ReplayUnit::ReplayUnit(ReplayScript script, QHostAddress address, double speed, QObject* parent)
    : QObject(parent),
      script_(std::move(script)),
      address_(std::move(address)),
      speed_(speed),
      timer_(new QTimer(this)),
      pump_(new QTimer(this)) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    pump_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, &ReplayUnit::Advance);
    connect(pump_, &QTimer::timeout, this, &ReplayUnit::Pump);
}

ReplayUnit::~ReplayUnit() {
    CloseSocket(watch_);
}

bool ReplayUnit::Listen() {
    server_ = new QTcpServer(this);
    const SocketHandle listening =
        OpenListeningSocket(address_.toIPv4Address(), SimUnit::kPort, kReceiveBuffer);
    if (listening == kNoSocket) return false;
    if (!server_->setSocketDescriptor(listening)) {
        CloseSocket(listening);
        return false;
    }
    connect(server_, &QTcpServer::newConnection, this, &ReplayUnit::Accept);
    doneAt_ = Clock::now();
    QTimer::singleShot(0, this, &ReplayUnit::Advance);
    return true;
}

bool ReplayUnit::ListenForDiscovery() {
    const auto first = std::find_if(script_.steps.begin(), script_.steps.end(), [](const ReplayStep& step) {
        return step.kind == ReplayStep::Kind::Discovery;
    });
    if (first == script_.steps.end()) return true;
    // Where the recorded query went: the boot loader's port for its query, the application's otherwise.
    const bool boot = first->query == std::string(kBootQuery);
    const auto mode = boot ? SimDiscovery::Mode::BootLoader : SimDiscovery::Mode::Normal;
    discovery_ = new SimDiscovery(address_, {}, mode, this);
    discovery_->OnQuery = [this](const std::string& query, const QHostAddress& from) {
        queries_.emplace_back(query, from);
        Advance();
    };
    return discovery_->Listen();
}

int ReplayUnit::Closing() const {
    int open = 0;
    for (const QPointer<QTcpSocket>& socket : closing_) {
        // Our FIN sent, the host's end not yet come: neither its FIN nor a reset.
        if (socket && StateOf(socket->socketDescriptor()) == ConnectionState::AwaitingPeerEnd) ++open;
    }
    return open;
}

std::vector<std::string> ReplayUnit::Unplayed() const {
    std::vector<std::string> steps;
    for (std::size_t i = cursor_; i < script_.steps.size(); ++i)
        steps.push_back("step " + std::to_string(script_.steps[i].number) + " (" + script_.steps[i].Describe() +
                        ")");
    return steps;
}

void ReplayUnit::Accept() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        accepted_.push_back(socket);
    }
    Advance();
}

void ReplayUnit::Read() {
    if (!socket_) return;
    if (streaming_) {
        Pump();
        return;
    }
    const QByteArray bytes = socket_->readAll();
    inbox_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    Advance();
}

void ReplayUnit::Lost() {
    if (!socket_ || lost_) return;
    lost_ = true;
    lostByReset_ = lostByReset_ || IsClosed(watch_);
    if (streaming_) TakeStream(socket_->readAll());
    pump_->stop();
    Advance();
}

void ReplayUnit::Pump() {
    if (!streaming_ || !socket_ || lost_ || done_) return;
    // Qt notices no reset while its small buffer is full; the kernel knows.
    if (IsClosed(watch_)) {
        lostByReset_ = true;
        Lost();
        return;
    }
    std::uint64_t allowed = Allowance();
    // An answer that waits for its point of the intake comes there, not after what was read beyond it.
    if (cursor_ < script_.steps.size() && script_.steps[cursor_].kind == ReplayStep::Kind::Receive &&
        script_.steps[cursor_].intake)
        allowed = std::min(allowed, *script_.steps[cursor_].intake);
    // Once the recorded stream came whole, any more of it is read, to be found out.
    const qint64 want = stream_ && streamRead_ >= stream_->count
                            ? socket_->bytesAvailable()
                            : static_cast<qint64>(allowed - std::min(allowed, streamRead_));
    if (want > 0) {
        TakeStream(socket_->read(want));
        if (done_) return;
        Advance();
    }
}

std::uint64_t ReplayUnit::Allowance() const {
    if (pace_.empty()) return stream_ ? stream_->count : UINT64_MAX;
    if (speed_ == 0) return pace_.back().second;
    const auto now = Clock::now();
    if (now <= pace_.front().first) return pace_.front().second;
    for (std::size_t i = 1; i < pace_.size(); ++i) {
        const auto& [at, bytes] = pace_[i];
        if (now >= at) continue;
        const auto& [fromAt, fromBytes] = pace_[i - 1];
        const double part = std::chrono::duration<double>(now - fromAt) / std::chrono::duration<double>(at - fromAt);
        return fromBytes + static_cast<std::uint64_t>(part * static_cast<double>(bytes - std::min(bytes, fromBytes)));
    }
    return pace_.back().second;
}

ReplayUnit::Clock::time_point ReplayUnit::Due(const ReplayStep& step) const {
    if (speed_ == 0) return doneAt_;
    const double delay = static_cast<double>(std::max<std::int64_t>(0, step.at - doneT_)) / speed_;
    return doneAt_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(delay));
}

bool ReplayUnit::Arrived(const ReplayStep& step) {
    const auto due = Due(step);
    const auto now = Clock::now();
    if (now >= due) return true;
    timer_->start(static_cast<int>(std::ceil(std::chrono::duration<double, std::milli>(due - now).count())));
    return false;
}

void ReplayUnit::Advance() {
    while (!done_ && cursor_ < script_.steps.size()) {
        const ReplayStep& step = script_.steps[cursor_];
        if (!Play(step) || done_) return;
        doneT_ = step.at;
        ++cursor_;
    }
    if (!done_) Finish({});
}

bool ReplayUnit::Play(const ReplayStep& step) {
    using Kind = ReplayStep::Kind;
    const auto next = [&](Kind kind) {
        return cursor_ + 1 < script_.steps.size() && script_.steps[cursor_ + 1].kind == kind;
    };
    switch (step.kind) {
        case Kind::Header:
            doneAt_ = Clock::now();
            return true;
        case Kind::Discovery: {
            if (!accepted_.empty()) {
                Disagree(step, "a connection");
                return false;
            }
            if (queries_.empty() || !discovery_) return false;
            const auto [query, from] = queries_.front();
            queries_.pop_front();
            if (step.query && query != *step.query) {
                Disagree(step, "the query " + Quoted(query));
                return false;
            }
            discovery_->answerBytes = step.bytes;
            discovery_->Reply(from);
            doneAt_ = Clock::now();
            return true;
        }
        case Kind::Open:
            // An attempt that failed leaves nothing to play: the unit was not there.
            if (next(Kind::End)) {
                doneAt_ = Due(step);
                return true;
            }
            if (accepted_.empty()) return false;
            doneAt_ = Clock::now();
            return true;
        case Kind::Connected: {
            if (accepted_.empty()) return false;
            socket_ = accepted_.front();
            accepted_.pop_front();
            lost_ = lostByReset_ = false;
            inbox_.clear();
            std::string problem;
            watch_ = CopySocket(socket_->socketDescriptor(), problem);
            connect(socket_, &QTcpSocket::readyRead, this, &ReplayUnit::Read);
            connect(socket_, &QTcpSocket::disconnected, this, &ReplayUnit::Lost);
            doneAt_ = Clock::now();
            QTimer::singleShot(0, this, &ReplayUnit::Read);
            return true;
        }
        case Kind::Send: {
            const std::size_t end = inbox_.find("\r\n");
            if (end == std::string::npos) {
                if (lost_) Disagree(step, inbox_.empty() ? HostEnd(lostByReset_) : Quoted(inbox_));
                return false;
            }
            const std::string line = inbox_.substr(0, end);
            inbox_.erase(0, end + 2);
            if (line != step.bytes) {
                Disagree(step, Quoted(line));
                return false;
            }
            doneAt_ = Clock::now();
            return true;
        }
        case Kind::Receive:
            if (lost_) {
                Disagree(step, HostEnd(lostByReset_));
                return false;
            }
            if (!Arrived(step)) return false;
            if (step.intake && streaming_ && stream_ && streamRead_ < std::min(*step.intake, stream_->count))
                return false;  // the pump plays it once the unit has taken that much
            socket_->write(step.bytes.data(), static_cast<qint64>(step.bytes.size()));
            socket_->flush();
            doneAt_ = Clock::now();
            return true;
        case Kind::StreamStart:
            StartStream(step);
            return true;
        case Kind::Intake:
            doneAt_ = Due(step);
            return true;
        case Kind::Stream:
            return PlayStream(step);
        case Kind::End:
            if (!socket_) {  // the failed attempt's end
                doneAt_ = Due(step);
                return true;
            }
            // A command the recording does not have before the end.
            if (const std::size_t end = inbox_.find("\r\n"); end != std::string::npos) {
                Disagree(step, Quoted(inbox_.substr(0, end)));
                return false;
            }
            if (step.byHost) {
                if (!lost_) return false;
                if (lostByReset_ != step.reset) {
                    Disagree(step, HostEnd(lostByReset_));
                    return false;
                }
                EndConnection(false);
                doneAt_ = Clock::now();
                return true;
            }
            if (lost_) {
                Disagree(step, HostEnd(lostByReset_));
                return false;
            }
            if (!Arrived(step)) return false;
            EndConnection(step.reset);
            doneAt_ = Clock::now();
            return true;
    }
    return true;
}

void ReplayUnit::StartStream(const ReplayStep& step) {
    doneAt_ = Due(step);
    streaming_ = true;
    stream_ = nullptr;
    pace_.clear();
    streamRead_ = streamLines_ = 0;
    hash_.reset();
    head_.reset();
    pace_.emplace_back(doneAt_, 0);
    const double speed = speed_ == 0 ? 1 : speed_;
    for (std::size_t i = cursor_ + 1; i < script_.steps.size(); ++i) {
        const ReplayStep& later = script_.steps[i];
        if (later.kind == ReplayStep::Kind::End || later.kind == ReplayStep::Kind::Stream) {
            if (later.kind == ReplayStep::Kind::Stream) stream_ = &later;
            break;
        }
        const std::optional<std::uint64_t> taken =
            later.kind == ReplayStep::Kind::Intake ? std::optional(later.count) : later.intake;
        if (!taken) continue;
        const double delay = static_cast<double>(std::max<std::int64_t>(0, later.at - step.at)) / speed;
        pace_.emplace_back(doneAt_ + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double, std::milli>(delay)),
                           std::max(*taken, pace_.back().second));
    }
    socket_->setReadBufferSize(kReadBuffer);
    const QByteArray early = QByteArray::fromStdString(std::exchange(inbox_, {}));
    if (!early.isEmpty()) TakeStream(early);
    pump_->start(kPumpInterval);
}

void ReplayUnit::TakeStream(const QByteArray& bytes) {
    if (bytes.isEmpty() || done_) return;
    const std::uint64_t before = streamRead_;
    hash_.addData(bytes);
    if (before < ReplayScript::kHeadBytes)
        head_.addData(QByteArrayView(bytes).first(
            static_cast<qsizetype>(std::min<std::uint64_t>(static_cast<std::uint64_t>(bytes.size()),
                                                           ReplayScript::kHeadBytes - before))));
    streamRead_ += static_cast<std::uint64_t>(bytes.size());
    streamLines_ += static_cast<std::uint64_t>(bytes.count('\n'));
    if (!stream_) return;
    const std::uint64_t head = std::min<std::uint64_t>(stream_->count, ReplayScript::kHeadBytes);
    if (before < head && streamRead_ >= head && head_.result().toHex().toStdString() != stream_->headSha256) {
        Disagree(*stream_, "a stream whose first " + std::to_string(head) + " bytes have sha256 " +
                               head_.result().toHex().toStdString());
        return;
    }
    if (streamRead_ > stream_->count)
        Disagree(*stream_, "a stream longer than " + std::to_string(stream_->count) + " bytes");
}

bool ReplayUnit::PlayStream(const ReplayStep& step) {
    const bool whole = !pace_.empty() && pace_.back().second >= step.count;
    if (whole && streamRead_ < step.count) {
        if (lost_)
            Disagree(step, std::to_string(streamLines_) + " lines, " + std::to_string(streamRead_) +
                               " bytes, then " + HostEnd(lostByReset_));
        return false;
    }
    if (whole && (hash_.result().toHex().toStdString() != step.sha256 || streamLines_ != step.lines)) {
        Disagree(step, "a stream of " + std::to_string(streamLines_) + " lines, " + std::to_string(streamRead_) +
                           " bytes, sha256 " + hash_.result().toHex().toStdString());
        return false;
    }
    // A stream the unit never took whole ends at its recorded moment, not when its last intake did: a
    // unit that resets mid-stream does so as late as it did.
    doneAt_ = whole ? Clock::now() : Due(step);
    return true;
}

void ReplayUnit::Disagree(const ReplayStep& step, const std::string& received) {
    if (done_) return;
    EndConnection(false);
    Finish("step " + std::to_string(step.number) + ": expected " + step.Describe() + ", received " + received);
}

void ReplayUnit::EndConnection(bool reset) {
    pump_->stop();
    streaming_ = false;
    if (!socket_) return;
    QTcpSocket* socket = std::exchange(socket_, nullptr);
    socket->disconnect(this);
    CloseSocket(std::exchange(watch_, kNoSocket));
    if (reset && socket->state() == QAbstractSocket::ConnectedState) {
        SetLingerZero(socket->socketDescriptor(), true);
        socket->abort();
        socket->deleteLater();
        return;
    }
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->flush();
    if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() == 0) {
        // An orderly close is a FIN alone: closed with bytes of the host's not read, the kernel would
        // send a reset instead. The socket stays until the host has ended its side.
        ShutdownSending(socket->socketDescriptor());
        closing_.emplace_back(socket);
        return;
    }
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
}

void ReplayUnit::Finish(const std::string& disagreement) {
    if (done_) return;
    done_ = true;
    timer_->stop();
    pump_->stop();
    if (OnDone) OnDone(disagreement);
}

}  // namespace sim
