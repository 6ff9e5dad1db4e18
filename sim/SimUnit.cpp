#include "sim/SimUnit.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/SocketControl.h"
#include "sim/ReadPump.h"

namespace sim {

namespace {
constexpr std::chrono::milliseconds kSplitGap{40};
constexpr std::chrono::milliseconds kLateAnswer{1000};

// A reset closes the connection in the kernel at once, while a clean end leaves it waiting for our close.
bool WasReset(const QTcpSocket& socket) {
    return StateOf(socket.socketDescriptor()) == ConnectionState::Closed;
}

// Where an upload's lines go until the unit has taken the whole of it.
std::filesystem::path PartFile(const std::string& storeFile) {
    return storeFile + ".part";
}
}  // namespace

SimUnit::SimUnit(QHostAddress address, UnitDetails unitDetails, QObject* parent)
    : QObject(parent), details(std::move(unitDetails)), address_(std::move(address)) {}

SimUnit::~SimUnit() {
    if (uploader_) DropUpload(uploader_);
    if (pumped_) ReadPump::Shared().Leave(this);
}

bool SimUnit::Listen() {
    if (!server_) {
        server_ = new QTcpServer(this);
        connect(server_, &QTcpServer::newConnection, this, &SimUnit::Accept);
    }
    if (server_->isListening()) return true;
    if (receiveBuffer <= 0) return server_->listen(address_, kPort);
    // Qt sets no option between creating its listening socket and listening: the socket is made here.
    const SocketHandle listening = OpenListeningSocket(address_.toIPv4Address(), kPort, receiveBuffer);
    if (listening == kNoSocket) return false;
    if (!server_->setSocketDescriptor(listening)) {
        CloseSocket(listening);
        return false;
    }
    return true;
}

std::vector<std::string> SimUnit::CommandLines() const {
    std::vector<std::string> lines;
    for (const Received& command : received_) lines.push_back(command.line);
    return lines;
}

int SimUnit::OpenConnections() const {
    return static_cast<int>(links_.size());
}

void SimUnit::CloseConnections() {
    std::vector<QTcpSocket*> sockets;
    // The sockets are copied out first: a disconnect with nothing left to write can end at once,
    // and its handler erases from links_.
    for (const auto& [socket, link] : links_) sockets.push_back(socket);
    for (QTcpSocket* socket : sockets) socket->disconnectFromHost();
}

void SimUnit::SendToAll(const std::string& bytes) {
    for (const auto& [socket, link] : std::map(links_)) Send(socket, bytes);
}

void SimUnit::Accept() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        links_[socket].connection = ++connections_;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            DropUpload(socket);
            links_.erase(socket);
            socket->deleteLater();
            if (restartVersion_) Restart();
        });
        if (faults.greeting) Send(socket, *faults.greeting);
        Q_EMIT ConnectionAccepted(connections_, socket->peerAddress());
    }
}

void SimUnit::ReadAll() {
    const auto now = Clock::now();
    std::vector<QTcpSocket*> sockets;
    for (const auto& [socket, link] : links_) sockets.push_back(socket);
    for (QTcpSocket* socket : sockets) {
        Read(socket);
        const auto found = links_.find(socket);
        if (found == links_.end() || !found->second.uploading || !found->second.lines ||
            !upload.finishWhenQuiet)
            continue;
        // A pause is the unit's own doing, not the end of the file.
        const Clock::time_point quietSince = std::max(found->second.lastData, found->second.pausedUntil);
        if (now - quietSince >= *upload.finishWhenQuiet) FinishUpload(socket, found->second);
    }
}

void SimUnit::Read(QTcpSocket* socket) {
    const auto found = links_.find(socket);
    if (found == links_.end()) return;
    Link& link = found->second;
    if (link.uploading && WasReset(*socket)) {
        // Whatever the host sent before its reset and the unit has not read yet is no upload any more.
        const int connection = link.connection;
        resets_.insert(connection);
        socket->abort();  // the link goes, and the upload with it
        // Said once it is so: whoever hears it finds the upload dropped.
        Q_EMIT ConnectionReset(connection);
        return;
    }
    const auto now = Clock::now();
    const bool limited = link.uploading && upload.readRate;
    if (limited) {
        const double rate = static_cast<double>(*upload.readRate);
        link.allowance = std::min(
            rate, link.allowance + rate * std::chrono::duration<double>(now - link.refilled).count());
        link.refilled = now;
    }
    if (Paused(link)) {
        // Qt takes nothing more off the connection either: what comes stays with the kernel, and the
        // sender sees the unit stop.
        socket->setReadBufferSize(1);
        link.idleSince.reset();  // its own doing
        return;
    }
    QByteArray chunk;
    if (limited) {
        // Qt's buffer is kept small, so what is not read stays in the kernel and the sender feels it.
        socket->setReadBufferSize(ReadBufferSize());
        if (link.allowance < 1) return;
        const auto wanted = static_cast<qint64>(link.allowance);
        chunk = socket->read(wanted);
        link.allowance -= static_cast<double>(chunk.size());
        NoteIdle(link, !chunk.isEmpty(), chunk.size() < wanted, now);
    } else {
        // A unit that is to pause holds little, so that its pause is felt at once.
        socket->setReadBufferSize(link.uploading && upload.pauseAfter ? ReadBufferSize() : 0);
        chunk = socket->readAll();
    }
    if (!chunk.isEmpty()) link.lastData = now;
    link.pending.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    Consume(socket, link);
}

// Returns false once the connection is gone, when `link` no longer refers to anything. An
// unfinished line stays pending: "VER:\r\nSER" yields "VER:" and keeps "SER".
bool SimUnit::Consume(QTcpSocket* socket, Link& link) {
    std::size_t start = 0;
    std::size_t end;
    while ((end = link.pending.find("\r\n", start)) != std::string::npos) {
        std::string line = link.pending.substr(start, end - start);
        start = end + 2;
        // Decided anew for each line, so upload lines that arrive in the same chunk as "DWN:" are
        // already taken as upload.
        if (link.uploading) {
            TakeUploadLine(socket, link, std::move(line));
        } else {
            received_.push_back({line, Clock::now(), link.connection});
            Answer(socket, link, line);
        }
        if (!links_.count(socket)) return false;  // closed: the link is gone
        if (Paused(link)) break;                  // the rest waits for the pause's end
    }
    link.pending.erase(0, start);
    return true;
}

void SimUnit::StartUpload(QTcpSocket* socket, Link& link) {
    uploader_ = socket;
    if (!upload.storeFile.empty())
        store_ = std::ofstream(PartFile(upload.storeFile), std::ios::binary | std::ios::trunc);
    link.uploading = true;
    link.lines = 0;
    link.allowance = 0;
    link.refilled = Clock::now();
    if (upload.readRate || upload.pauseAfter) socket->setReadBufferSize(ReadBufferSize());
    // From its "ACK:" on the unit waits for lines.
    link.idleSince = Clock::now();
    link.longestIdle = {};
    if (!std::exchange(pumped_, true)) ReadPump::Shared().Join(this);
    Q_EMIT UploadStarted(link.connection);
}

void SimUnit::TakeUploadLine(QTcpSocket* socket, Link& link, std::string line) {
    if (store_.is_open()) store_ << line << "\r\n";
    const bool endRecord = upload.finishAtEndRecord && line == ":00000001FF";
    if (keepUploadedLines) uploaded_.push_back(std::move(line));
    const std::size_t lines = ++link.lines;  // the link may go below, with its connection
    if (const auto mid = upload.midReplies.find(lines); mid != upload.midReplies.end())
        Send(socket, mid->second);
    if (upload.lines == lines || endRecord) FinishUpload(socket, link);
    if (upload.closeAfter == lines) socket->disconnectFromHost();
    if (!links_.count(socket)) return;
    if (upload.resetAfter == lines && socket->state() == QAbstractSocket::ConnectedState) {
        // A zero linger time makes the close a reset, whatever the buffers hold.
        SetLingerZero(socket->socketDescriptor(), true);
        socket->abort();
        return;
    }
    if (upload.pauseAfter == lines) link.pausedUntil = Clock::now() + upload.pauseTime;
}

void SimUnit::FinishUpload(QTcpSocket* socket, Link& link) {
    link.uploading = false;
    uploader_ = nullptr;
    if (store_.is_open()) {
        // Complete on disk, in place of the one before, before the unit says so: a reader never finds
        // part of an upload there.
        store_.close();
        std::error_code ignored;
        std::filesystem::rename(PartFile(upload.storeFile), upload.storeFile, ignored);
    }
    if (upload.finalReply.starts_with("ACK")) {
        using Restart = UploadScript::Restart;
        if (upload.restart == Restart::Immediate && upload.versionAfterUpload)
            details.version = *upload.versionAfterUpload;
        else if (upload.restart == Restart::Away)
            restartVersion_ = upload.versionAfterUpload.value_or(details.version);
        else if (upload.restart == Restart::IntoOld)
            restartVersion_ = details.version;
    }
    Send(socket, upload.finalReply);
    if (link.idleSince) NoteIdle(link, true, false, Clock::now());
    Q_EMIT UploadEnded(link.connection, link.lines,
                       std::chrono::duration_cast<std::chrono::milliseconds>(link.longestIdle));
}

void SimUnit::NoteIdle(Link& link, bool took, bool emptied, Clock::time_point now) {
    if (took && link.idleSince) link.longestIdle = std::max(link.longestIdle, now - *link.idleSince);
    if (took) link.idleSince.reset();
    // It took all there was: from now on it waits for the host.
    if (emptied && !link.idleSince) link.idleSince = now;
}

void SimUnit::DropUpload(QTcpSocket* socket) {
    if (socket != uploader_) return;
    uploader_ = nullptr;
    if (!store_.is_open()) return;
    store_.close();
    std::error_code ignored;
    std::filesystem::remove(PartFile(upload.storeFile), ignored);
}

void SimUnit::Restart() {
    if (restarting_) return;
    // Set before the aborts, since each one runs the disconnected handler, which calls Restart()
    // again while restartVersion_ is still set.
    restarting_ = true;
    // A unit that restarts drops every connection and answers nothing until it is up again.
    for (const auto& [socket, link] : std::map(links_)) socket->abort();
    server_->close();
    Q_EMIT WentAway();
    QTimer::singleShot(upload.restartTime, this, [this] {
        // Taking the version out also clears it, so later disconnects start no further restart.
        details.version = *std::exchange(restartVersion_, std::nullopt);
        restarting_ = false;
        Listen();
        Q_EMIT CameBack();
    });
}

std::string SimUnit::NormalReply(const std::string& command) const {
    if (command == "UID:?" || command == "UID:")
        return "UID:" + details.product + "," + details.hardware + "," + details.name + "\r\n";
    if (command == "SER:") return "SER:" + details.serial + "\r\n";
    if (command == "MAC:") return "MAC:" + details.mac + "\r\n";
    if (command == "VER:") return "VER:" + details.version + "," + details.bootVersion + "\r\n";
    if (command == "DWN:") return "ACK:\r\n";
    return "NAK:\r\n";
}

void SimUnit::Answer(QTcpSocket* socket, Link& link, const std::string& command) {
    if (!faults.late.count(command)) {
        Reply(socket, link, command);
        return;
    }
    // The connection may be gone meanwhile: its link is looked up again then.
    QTimer::singleShot(kLateAnswer, socket, [this, socket, command] {
        const auto found = links_.find(socket);
        if (found != links_.end()) Reply(socket, found->second, command);
    });
}

void SimUnit::Reply(QTcpSocket* socket, Link& link, const std::string& command) {
    if (!faults.silent.count(command)) {
        // One upload at a time: while another connection's is under way, the unit refuses.
        const bool busy = command == "DWN:" && uploader_;
        const auto scripted = faults.replies.find(command);
        const std::string reply = busy                               ? "NAK:\r\n"
                                  : scripted != faults.replies.end() ? scripted->second
                                                                     : NormalReply(command);
        if (faults.split.count(command) && reply.size() > 1) {
            const std::size_t half = reply.size() / 2;
            Send(socket, reply.substr(0, half));
            QTimer::singleShot(kSplitGap, socket,
                               [this, socket, rest = reply.substr(half)] { Send(socket, rest); });
        } else {
            Send(socket, reply);
        }
        if (command == "DWN:" && !busy && reply.starts_with("ACK:") && links_.count(socket))
            StartUpload(socket, link);
    }
    if (faults.closeAfter == command) socket->disconnectFromHost();
}

qint64 SimUnit::ReadBufferSize() const {
    // A unit with a small kernel buffer holds little anywhere: a pump's share, at least a line or so.
    const qint64 least = receiveBuffer > 0 ? 512 : 4096;
    // A 25th of a second's bytes is eight pump rounds: 200000 a second gives 8000, while 50000
    // gives 2000 and is raised to 4096 with the default kernel buffer. The result must stay above
    // 0, which Qt takes as no limit.
    return std::max<qint64>(least, upload.readRate.value_or(0) / 25);
}

// Flushing at once keeps successive sends from gathering in Qt's buffer. Each call records a time,
// so a split reply leaves two.
void SimUnit::Send(QTcpSocket* socket, const std::string& bytes) {
    socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
    socket->flush();
    repliesSentAt_.push_back(Clock::now());
}

}  // namespace sim
