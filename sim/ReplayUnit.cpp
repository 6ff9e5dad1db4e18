#include "sim/ReplayUnit.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "discovery/UnitDiscovery.h"
#include "platform/ReceiveQueue.h"
#include "platform/SocketControl.h"
#include "protocol/FirmwareIdentity.h"
#include "sim/SimDiscovery.h"
#include "sim/SimUnit.h"

namespace sim {

namespace {

using namespace std::chrono_literals;

// The kernel's least receive buffer (a few KiB): what it holds counts as taken, since it has acknowledged
// it to the host, and the less it holds, the closer the intake keeps to the recorded one.
constexpr int kReceiveBuffer = 1;
constexpr qint64 kReadBuffer = 1024;
constexpr auto kPumpInterval = 5ms;
constexpr std::uint64_t kApproach = 8 * 1024;
constexpr qint64 kApproachStep = 64;
constexpr auto kShut = 2ms;
// A reset carries no acknowledgement: the kernel's delayed acknowledgement of the last bytes taken goes
// out before it, so that the host counts what the unit took.
constexpr auto kSettle = 200ms;
// Qt's timers take an int of milliseconds: a longer wait is waited in parts.
constexpr auto kLongestTimer = 24h;
// No recorded delay is longer than the recording itself may be.
constexpr double kLongestDelayMs = 366.0 * 24 * 60 * 60 * 1000;

bool IsClosed(SocketHandle socket) {
    return socket != kNoSocket && StateOf(socket) == ConnectionState::Closed;
}

std::string HostEnd(bool reset) {
    return reset ? "a reset by the host" : "an orderly close by the host";
}

ReplayUnit::Clock::duration Milliseconds(double ms) {
    return std::chrono::duration_cast<ReplayUnit::Clock::duration>(
        std::chrono::duration<double, std::milli>(std::clamp(ms, 0.0, kLongestDelayMs)));
}

std::string Seconds(ReplayUnit::Clock::duration span) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(span).count());
    return text;
}

}  // namespace

ReplayUnit::ReplayUnit(std::string path, RecordingSummary summary, QHostAddress address, Settings settings,
                       QObject* parent)
    : QObject(parent),
      path_(std::move(path)),
      summary_(std::move(summary)),
      address_(std::move(address)),
      settings_(settings),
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

bool ReplayUnit::Open(std::string& error) {
    return tape_.Open(path_, error);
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
    doneAt_ = hostAt_ = Clock::now();
    QTimer::singleShot(0, this, &ReplayUnit::Advance);
    return true;
}

bool ReplayUnit::ListenForDiscovery() {
    if (!summary_.firstQuery) return true;
    // Where the recorded query went: the boot loader's port for its query, the application's otherwise.
    const bool boot = *summary_.firstQuery == kBootQuery;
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

std::vector<std::string> ReplayUnit::Unplayed(std::size_t most) {
    std::vector<std::string> steps;
    for (std::size_t i = 0; i < most; ++i) {
        const ReplayStep* step = tape_.Peek(i);
        if (!step) break;
        steps.push_back("step " + std::to_string(step->number) + " (" + step->Describe() + ")");
    }
    return steps;
}

std::uint64_t ReplayUnit::UnplayedCount() const {
    const std::uint64_t all = summary_.steps + 1;  // and the header
    return all - std::min(all, tape_.Played());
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
    // In a stream the pump decides how much to read; draining the socket here would take the bytes
    // faster than recorded.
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
    // The pump may have seen the reset already; otherwise the kernel is asked now, through the
    // duplicate descriptor.
    lostByReset_ = lostByReset_ || IsClosed(watch_);
    // What Qt still holds was sent before the end and counts towards the stream.
    if (streaming_) TakeStream(socket_->readAll());
    pump_->stop();
    Advance();
}

std::uint64_t ReplayUnit::Taken() const {
    if (!socket_) return streamRead_;
    return streamRead_ + static_cast<std::uint64_t>(socket_->bytesAvailable()) + BytesQueued(watch_);
}

std::uint64_t ReplayUnit::Allowance(Clock::time_point now) {
    const ReplayStep* step = tape_.Peek();
    if (!step) return paceBytes_;
    std::uint64_t target = paceBytes_;
    if (step->kind == ReplayStep::Kind::Intake)
        target = step->count;
    else if (step->kind == ReplayStep::Kind::Receive && step->intake)
        target = *step->intake;
    else if (step->kind == ReplayStep::Kind::Stream)
        return std::max(paceBytes_, step->count);
    target = std::max(target, paceBytes_);
    const auto due = Due(*step);
    if (settings_.speed == 0 || now >= due || due <= paceAt_) return target;
    if (now <= paceAt_) return paceBytes_;
    const double part =
        std::chrono::duration<double>(now - paceAt_) / std::chrono::duration<double>(due - paceAt_);
    return paceBytes_ + static_cast<std::uint64_t>(part * static_cast<double>(target - paceBytes_));
}

void ReplayUnit::Pump() {
    if (!streaming_ || !socket_ || lost_ || done_) return;
    // Qt notices no reset while its small buffer is full; the kernel knows.
    if (IsClosed(watch_)) {
        lostByReset_ = true;
        Lost();
        return;
    }
    const auto now = Clock::now();
    const std::uint64_t taken = Taken();
    if (taken != lastTakenBytes_) {
        lastTakenBytes_ = taken;
        lastTaken_ = now;
    }
    qint64 want = 0;
    if (stream_ && taken >= stream_->count) {
        // The whole stream is here: all of it is read, to be compared, and anything beyond to be found out.
        want = socket_->bytesAvailable();
    } else if (const std::uint64_t allowed = Allowance(now); taken < allowed) {
        // Reading opens the window by about what is read: the host then sends no more than the shortfall.
        want = std::min<qint64>(socket_->bytesAvailable(), static_cast<qint64>(allowed - taken));
        // Close to a point where the unit's intake stops short of the stream's end, a little at a time, each
        // once the window has shut again: a large read would open it wide, and the host would fill it past.
        if (allowed - taken < kApproach && allowed < stream_->count && NearAStop())
            want = now - lastTaken_ >= kShut ? std::min<qint64>(want, kApproachStep) : 0;
    }
    if (want > 0) TakeStream(socket_->read(want));
    if (!done_) Advance();
}

bool ReplayUnit::NearAStop() {
    const ReplayStep* step = tape_.Peek();
    if (!step || step->kind != ReplayStep::Kind::Intake) return true;  // an answer, the stream's end, a close
    // An intake the next step goes past is a point the unit went through, not one it stopped at.
    const ReplayStep* next = tape_.Peek(1);
    return !next || next->kind != ReplayStep::Kind::Intake || next->count <= step->count;
}

ReplayUnit::Clock::time_point ReplayUnit::Due(const ReplayStep& step) const {
    if (settings_.speed == 0) return doneAt_;
    return doneAt_ + Milliseconds(static_cast<double>(step.at - std::min(step.at, doneT_)) / settings_.speed);
}

bool ReplayUnit::Arrived(const ReplayStep& step) {
    const auto due = Due(step);
    const auto now = Clock::now();
    if (now >= due) return true;
    const auto wait = std::min<Clock::duration>(due - now, kLongestTimer);
    timer_->start(static_cast<int>(std::ceil(std::chrono::duration<double, std::milli>(wait).count())));
    return false;
}

bool ReplayUnit::WaitForHost(const ReplayStep& step, const std::string& seen) {
    // The host's own clocks do not follow the replay's speed: it is given the time it took when recorded.
    const auto recorded = Milliseconds(static_cast<double>(step.at - std::min(step.at, hostT_)));
    const auto deadline = hostAt_ + recorded + settings_.hostTimeout;
    const auto now = Clock::now();
    if (now >= deadline) {
        Disagree(step, seen + " for " + Seconds(now - hostAt_) + " s, " +
                           Seconds(std::chrono::duration_cast<Clock::duration>(settings_.hostTimeout)) +
                           " s longer than when recorded (--replay-timeout)");
        return false;
    }
    if (!timer_->isActive() || timer_->remainingTimeAsDuration() > deadline - now) {
        const auto wait = std::min<Clock::duration>(deadline - now, kLongestTimer);
        timer_->start(static_cast<int>(std::ceil(std::chrono::duration<double, std::milli>(wait).count())));
    }
    return false;
}

void ReplayUnit::Advance() {
    while (!done_) {
        const ReplayStep* step = tape_.Peek();
        if (!step) break;
        if (!Play(*step) || done_) return;
        doneT_ = step->at;
        reached_.reset();
        tape_.Pop();
    }
    if (done_) return;
    if (!tape_.Error().empty()) {
        EndConnection(false);
        Finish(tape_.Error());
        return;
    }
    Finish({});
}

bool ReplayUnit::Play(const ReplayStep& step) {
    using Kind = ReplayStep::Kind;
    switch (step.kind) {
        case Kind::Header:
            doneAt_ = Clock::now();
            hostT_ = doneT_ = step.at;
            return true;
        case Kind::Discovery: {
            if (!accepted_.empty()) {
                Disagree(step, "a connection");
                return false;
            }
            if (queries_.empty() || !discovery_) return WaitForHost(step, "no query");
            const auto [query, from] = queries_.front();
            queries_.pop_front();
            if (query != step.query) {
                Disagree(step, "the query " + Quoted(query));
                return false;
            }
            discovery_->answerBytes = step.bytes;
            discovery_->Reply(from);
            doneAt_ = hostAt_ = Clock::now();
            hostT_ = step.at;
            return true;
        }
        case Kind::Open: {
            // An attempt that failed leaves nothing to play: the unit was not there.
            const ReplayStep* next = tape_.Peek(1);
            if (next && next->kind == Kind::End) {
                doneAt_ = Due(step);
                return true;
            }
            if (accepted_.empty()) return WaitForHost(step, "no connection");
            doneAt_ = Clock::now();
            return true;
        }
        case Kind::Connected: {
            if (accepted_.empty()) return WaitForHost(step, "no connection");
            socket_ = accepted_.front();
            accepted_.pop_front();
            lost_ = lostByReset_ = false;
            inbox_.clear();
            std::string problem;
            watch_ = CopySocket(socket_->socketDescriptor(), problem);
            connect(socket_, &QTcpSocket::readyRead, this, &ReplayUnit::Read);
            connect(socket_, &QTcpSocket::disconnected, this, &ReplayUnit::Lost);
            doneAt_ = hostAt_ = Clock::now();
            hostT_ = step.at;
            QTimer::singleShot(0, this, &ReplayUnit::Read);
            return true;
        }
        case Kind::Send: {
            const std::size_t end = inbox_.find("\r\n");
            if (end == std::string::npos) {
                if (lost_) {
                    Disagree(step, inbox_.empty() ? HostEnd(lostByReset_) : Quoted(inbox_));
                    return false;
                }
                return WaitForHost(step, inbox_.empty() ? "nothing" : Quoted(inbox_) + " and nothing more");
            }
            const std::string line = inbox_.substr(0, end);
            inbox_.erase(0, end + 2);
            if (line != step.bytes) {
                Disagree(step, Quoted(line));
                return false;
            }
            doneAt_ = hostAt_ = Clock::now();
            hostT_ = step.at;
            return true;
        }
        case Kind::Receive:
            if (!socket_ || lost_) {
                Disagree(step, HostEnd(lostByReset_));
                return false;
            }
            if (!Arrived(step)) return false;
            // During a stream the answer comes once the unit has taken as much as it had when it answered.
            if (step.intake && streaming_ && !PlayIntake(step, *step.intake)) return false;
            socket_->write(step.bytes.data(), static_cast<qint64>(step.bytes.size()));
            socket_->flush();
            if (streaming_) answeredMidStream_ = true;
            if (!step.intake || !streaming_) doneAt_ = Clock::now();
            return true;
        case Kind::StreamStart:
            if (!socket_) {
                Disagree(step, "no connection");
                return false;
            }
            StartStream(step);
            return true;
        case Kind::Intake:
            if (!streaming_) {
                Disagree(step, "no stream");
                return false;
            }
            if (!Arrived(step)) return false;
            return PlayIntake(step, step.count);
        case Kind::Stream:
            return PlayStreamTaken(step);
        case Kind::End:
            return PlayEnd(step);
    }
    return true;
}

bool ReplayUnit::TakenUpTo(const ReplayStep& step, std::uint64_t count) {
    if (Taken() >= count || (lost_ && answeredMidStream_)) return true;
    const std::string seen = "a stream of " + std::to_string(Taken()) + " bytes";
    if (lost_) {
        Disagree(step, seen + ", then " + HostEnd(lostByReset_));
        return false;
    }
    return WaitForHost(step, seen);
}

bool ReplayUnit::PlayIntake(const ReplayStep& step, std::uint64_t intake) {
    if (!TakenUpTo(step, intake)) return false;
    const auto now = Clock::now();
    if (!reached_) reached_ = now;
    // On time, the next stretch of the pace starts when this one was due; the host behind, when it got here.
    doneAt_ = std::max(Due(step), std::min(*reached_, now));
    paceAt_ = hostAt_ = doneAt_;
    hostT_ = step.at;
    paceBytes_ = std::max(paceBytes_, intake);
    return true;
}

bool ReplayUnit::PlayStreamTaken(const ReplayStep& step) {
    if (!stream_) {
        Disagree(step, "no stream");
        return false;
    }
    const bool cutShort = Taken() < step.count;
    if (!TakenUpTo(step, step.count)) return false;
    if (cutShort) return true;  // ended by the host after the unit's answer, sooner than recorded
    paceBytes_ = std::max(paceBytes_, step.count);
    const std::uint64_t head = std::min(stream_->count, FirmwareIdentity::kHeadBytes);
    if (step.count == stream_->count) {
        // Taken whole: it is read whole and compared.
        if (streamRead_ < step.count) return false;
        const std::string digest = hash_.result().toHex().toStdString();
        if (digest != stream_->sha256 || streamLines_ != stream_->lines) {
            Disagree(*stream_, "a stream of " + std::to_string(streamLines_) + " lines, " +
                                   std::to_string(streamRead_) + " bytes, sha256 " + digest);
            return false;
        }
    } else if (step.count >= head && streamRead_ < head) {
        // Cut before its head was read: the head is looked at where it waits, since reading it would let
        // the host send more than the unit took.
        if (const std::string digest = HeadDigest(head); digest != stream_->headSha256) {
            Disagree(*stream_,
                     "a stream whose first " + std::to_string(head) + " bytes have sha256 " + digest);
            return false;
        }
    }
    // A stream the unit never took whole ends at its recorded moment, not when its last intake did: a unit
    // that resets mid-stream does so as late as it did.
    if (step.count < stream_->count) {
        if (!Arrived(step)) return false;
        doneAt_ = Due(step);
    } else {
        doneAt_ = Clock::now();
    }
    return true;
}

bool ReplayUnit::PlayEnd(const ReplayStep& step) {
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
        if (!lost_) return WaitForHost(step, "nothing");
        if (lostByReset_ != step.reset) {
            Disagree(step, HostEnd(lostByReset_));
            return false;
        }
        EndConnection(false);
        doneAt_ = hostAt_ = Clock::now();
        hostT_ = step.at;
        return true;
    }
    if (lost_) {
        Disagree(step, HostEnd(lostByReset_));
        return false;
    }
    if (!Arrived(step)) return false;
    if (streaming_ && Taken() < paceBytes_)
        return WaitForHost(step, "a stream of " + std::to_string(Taken()) + " bytes");
    if (streaming_ && step.reset) {
        const auto since = Clock::now() - lastTaken_;
        if (since < kSettle) {
            AcknowledgeNow(watch_);
            timer_->start(static_cast<int>(
                std::ceil(std::chrono::duration<double, std::milli>(kSettle - since).count())));
            return false;
        }
    }
    EndConnection(step.reset);
    doneAt_ = Clock::now();
    return true;
}

void ReplayUnit::StartStream(const ReplayStep& step) {
    doneAt_ = Due(step);
    streaming_ = true;
    answeredMidStream_ = false;
    stream_ = step;
    streamRead_ = streamLines_ = 0;
    paceBytes_ = 0;
    paceAt_ = doneAt_;
    lastTaken_ = Clock::now();
    lastTakenBytes_ = 0;
    hash_.reset();
    headBytes_.clear();
    socket_->setReadBufferSize(kReadBuffer);
    const QByteArray early = QByteArray::fromStdString(std::exchange(inbox_, {}));
    if (!early.isEmpty()) TakeStream(early);
    pump_->start(kPumpInterval);
}

void ReplayUnit::TakeStream(const QByteArray& bytes) {
    if (bytes.isEmpty() || done_ || !stream_) return;
    const std::uint64_t before = streamRead_;
    hash_.addData(bytes);
    const std::uint64_t head = std::min(stream_->count, FirmwareIdentity::kHeadBytes);
    if (before < head)
        headBytes_.append(bytes.constData(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                                 static_cast<std::uint64_t>(bytes.size()), head - before)));
    streamRead_ += static_cast<std::uint64_t>(bytes.size());
    streamLines_ += static_cast<std::uint64_t>(bytes.count('\n'));
    if (before < head && streamRead_ >= head) {
        if (const std::string digest = Sha256Hex(headBytes_); digest != stream_->headSha256) {
            Disagree(*stream_,
                     "a stream whose first " + std::to_string(head) + " bytes have sha256 " + digest);
            return;
        }
    }
    if (streamRead_ > stream_->count)
        Disagree(*stream_, "a stream longer than " + std::to_string(stream_->count) + " bytes");
}

std::string ReplayUnit::HeadDigest(std::uint64_t count) {
    std::string bytes = headBytes_;
    if (socket_ && bytes.size() < count) {
        const qint64 held =
            std::min<qint64>(socket_->bytesAvailable(), static_cast<qint64>(count - bytes.size()));
        bytes += socket_->peek(held).toStdString();
    }
    if (bytes.size() < count) bytes += PeekQueued(watch_, static_cast<std::size_t>(count - bytes.size()));
    return Sha256Hex(std::string_view(bytes).substr(0, static_cast<std::size_t>(count)));
}

void ReplayUnit::Disagree(const ReplayStep& step, const std::string& received) {
    if (done_) return;
    EndConnection(false);
    Finish("step " + std::to_string(step.number) + ": expected " + step.Describe() + ", received " +
           received);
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
