#include "sim/SimUnit.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace sim {

namespace {
constexpr std::chrono::milliseconds kSplitGap{40};
}

SimUnit::SimUnit(QHostAddress address, UnitDetails unitDetails, QObject* parent)
    : QObject(parent), details(std::move(unitDetails)), address_(std::move(address)) {}

SimUnit::~SimUnit() = default;

bool SimUnit::Listen() {
    if (!server_) {
        server_ = new QTcpServer(this);
        connect(server_, &QTcpServer::newConnection, this, &SimUnit::Accept);
    }
    return server_->isListening() || server_->listen(address_, kPort);
}

int SimUnit::OpenConnections() const { return static_cast<int>(pending_.size()); }

void SimUnit::CloseConnections() {
    for (auto& [socket, bytes] : std::map(pending_)) socket->disconnectFromHost();
}

void SimUnit::Accept() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        const int connection = ++connections_;
        pending_[socket];
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, connection] { Read(socket, connection); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            pending_.erase(socket);
            socket->deleteLater();
        });
        if (faults.greeting) Send(socket, *faults.greeting);
    }
}

void SimUnit::Read(QTcpSocket* socket, int connection) {
    const auto found = pending_.find(socket);
    if (found == pending_.end()) return;
    std::string& bytes = found->second;
    const QByteArray chunk = socket->readAll();
    bytes.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    std::size_t end;
    while ((end = bytes.find("\r\n")) != std::string::npos) {
        std::string line = bytes.substr(0, end);
        bytes.erase(0, end + 2);
        received_.push_back({line, Clock::now(), connection});
        Answer(socket, line);
        if (!pending_.count(socket)) return;
    }
}

std::string SimUnit::NormalReply(const std::string& command) const {
    if (command == "UID:?" || command == "UID:")
        return "UID:" + details.product + "," + details.hardware + "," + details.name + "\r\n";
    if (command == "SER:") return "SER:" + details.serial + "\r\n";
    if (command == "MAC:") return "MAC:" + details.mac + "\r\n";
    if (command == "VER:") return "VER:" + details.version + "," + details.bootVersion + "\r\n";
    return "NAK:\r\n";
}

void SimUnit::Answer(QTcpSocket* socket, const std::string& command) {
    if (!faults.silent.count(command)) {
        const auto scripted = faults.replies.find(command);
        const std::string reply = scripted != faults.replies.end() ? scripted->second : NormalReply(command);
        if (faults.split.count(command) && reply.size() > 1) {
            const std::size_t half = reply.size() / 2;
            Send(socket, reply.substr(0, half));
            QTimer::singleShot(kSplitGap, socket, [this, socket, rest = reply.substr(half)] { Send(socket, rest); });
        } else {
            Send(socket, reply);
        }
    }
    if (faults.closeAfter == command) socket->disconnectFromHost();
}

void SimUnit::Send(QTcpSocket* socket, const std::string& bytes) {
    socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
    socket->flush();
    repliesSentAt_.push_back(Clock::now());
}

}  // namespace sim
