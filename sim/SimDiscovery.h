#pragma once
// A simulated unit's discovery side: it hears the utility's broadcast query on the unit's discovery port
// and answers from its own address, so the utility sees the answer coming from that address. Several may
// run at once, on different addresses, in one process or in several.

#include <QHostAddress>
#include <QObject>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/SimUnit.h"

class QUdpSocket;

namespace sim {

class SimDiscovery : public QObject {
    Q_OBJECT
public:
    // A unit running its application answers "UID:!" on 31783; one running its boot loader answers
    // "UID:" on 31781, in a shorter form.
    enum class Mode { Normal, BootLoader };

    SimDiscovery(QHostAddress address, UnitDetails details, Mode mode = Mode::Normal,
                 QObject* parent = nullptr);
    ~SimDiscovery() override;

    // Binds both sockets; false when the address or the discovery port cannot be had.
    bool Listen();
    QHostAddress Address() const { return address_; }

    UnitDetails details;
    // How long the unit takes to answer.
    std::chrono::milliseconds replyDelay{0};
    // The answer's bytes exactly, as a recording has them, instead of the one made from the details.
    std::optional<std::string> answerBytes;
    // While the unit restarts it answers nothing.
    bool away = false;

    // The answer's bytes: "UID:" product "," name CR LF, or "UID:" product CR LF from the boot loader.
    std::string Answer() const;
    // Every datagram that reached the discovery port, answered or not.
    const std::vector<std::string>& Received() const { return received_; }
    // Set: every datagram goes to it instead, and it decides whether and when to Reply.
    std::function<void(const std::string& query, const QHostAddress& from)> OnQuery;
    // Sends the answer to `to`.
    void Reply(const QHostAddress& to);

private:
    void TakeQueries();

    QHostAddress address_;
    Mode mode_;
    QUdpSocket* listener_ = nullptr;  // on the network's broadcast address, shared with other units
    QUdpSocket* replier_ = nullptr;   // on the unit's own address
    std::vector<std::string> received_;
};

// The address that broadcasts to the network holding `address` arrive at: the directed-broadcast address
// of the host's interface address whose network contains it, or nothing when no such network is listed.
QHostAddress NetworkBroadcastOf(const QHostAddress& address);

}  // namespace sim
