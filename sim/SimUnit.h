#pragma once
// A simulated unit for tests and for people without hardware: it speaks the command protocol on TCP
// port 31781 at the address it is given, answers with configurable details, and can misbehave on cue.

#include <QHostAddress>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace sim {

using Clock = std::chrono::steady_clock;

struct UnitDetails {
    std::string product = "VX-200";
    std::string hardware = "rev-b";  // the UID reply's second field, which the utility drops
    std::string name = "Bench unit";
    std::string serial = "SN-0042";
    std::string mac = "0011223344AB";
    std::string version = "2.10";     // first field of the VER reply, shown in normal mode
    std::string bootVersion = "1.03"; // second field, shown in boot mode
};

// Scripted misbehaviour, keyed by the command as received (without its line end).
struct Faults {
    std::set<std::string> silent;                   // never answered
    std::map<std::string, std::string> replies;     // answered with exactly these bytes instead
    std::set<std::string> split;                    // answered in two pieces, some milliseconds apart
    std::optional<std::string> closeAfter;          // the connection is closed after answering this one
    std::optional<std::string> greeting;            // bytes sent on its own right after a connection is made
};

class SimUnit : public QObject {
    Q_OBJECT
public:
    static constexpr std::uint16_t kPort = 31781;

    struct Received {
        std::string line;  // without CR LF
        Clock::time_point at;
        int connection;    // 1 for the first connection accepted, 2 for the next ...
    };

    explicit SimUnit(QHostAddress address, UnitDetails details = {}, QObject* parent = nullptr);
    ~SimUnit() override;

    // Starts listening; false when the address or port cannot be had.
    bool Listen();
    QHostAddress Address() const { return address_; }

    UnitDetails details;
    Faults faults;

    const std::vector<Received>& Commands() const { return received_; }
    // When each reply was written, in order, for checking the utility's pacing.
    const std::vector<Clock::time_point>& RepliesSentAt() const { return repliesSentAt_; }
    int Connections() const { return connections_; }
    int OpenConnections() const;
    // Closes every open connection from the unit's side.
    void CloseConnections();

private:
    void Accept();
    void Read(QTcpSocket* socket, int connection);
    void Answer(QTcpSocket* socket, const std::string& command);
    std::string NormalReply(const std::string& command) const;
    void Send(QTcpSocket* socket, const std::string& bytes);

    QHostAddress address_;
    QTcpServer* server_ = nullptr;
    std::map<QTcpSocket*, std::string> pending_;  // bytes of an unfinished line, per connection
    std::vector<Received> received_;
    std::vector<Clock::time_point> repliesSentAt_;
    int connections_ = 0;
};

}  // namespace sim
