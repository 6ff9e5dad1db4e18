#pragma once
// The unit of one recording, played back on a real port: it accepts the host's connections, compares each
// command line with the recorded one, answers with the recorded chunks at the recorded moments, takes a
// firmware stream at the recorded pace and ends each connection as recorded. The first disagreement ends
// the play: the connection is closed and the step named.

#include <QCryptographicHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "platform/SocketControl.h"
#include "sim/ReplayScript.h"

class QTcpServer;
class QTimer;

namespace sim {

class SimDiscovery;

class ReplayUnit : public QObject {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    // `speed` divides the recorded delays; 0 plays without any.
    ReplayUnit(ReplayScript script, QHostAddress address, double speed, QObject* parent = nullptr);
    ~ReplayUnit() override;

    bool Listen();
    // Answers discovery, when the recording has answers to it; false when its port cannot be had.
    bool ListenForDiscovery();
    // The steps not yet played, each "step N (WHAT)".
    std::vector<std::string> Unplayed() const;
    bool Finished() const { return done_; }
    // Connections the unit closed in order that the host has not yet ended on its side.
    int Closing() const;

    // Raised once: played to the end (empty text), or the first disagreement's words.
    std::function<void(const std::string& disagreement)> OnDone;

private:
    void Accept();
    void Read();
    void Pump();
    // The host ended the connection.
    void Lost();
    void Advance();
    // Plays the current step; false while it waits for something.
    bool Play(const ReplayStep& step);
    bool PlayStream(const ReplayStep& step);
    // When the step is due: the recorded delay since the step before, divided by the speed.
    Clock::time_point Due(const ReplayStep& step) const;
    // False, with the timer set, until `step` is due.
    bool Arrived(const ReplayStep& step);
    // What the unit may have taken of the stream by now, as recorded.
    std::uint64_t Allowance() const;
    void StartStream(const ReplayStep& step);
    void TakeStream(const QByteArray& bytes);
    void Disagree(const ReplayStep& step, const std::string& received);
    void EndConnection(bool reset);
    void Finish(const std::string& disagreement);

    ReplayScript script_;
    QHostAddress address_;
    double speed_;
    QTcpServer* server_ = nullptr;
    QTimer* timer_ = nullptr;  // the next recorded moment
    QTimer* pump_ = nullptr;   // reads a stream at the recorded pace
    SimDiscovery* discovery_ = nullptr;
    std::deque<std::pair<std::string, QHostAddress>> queries_;  // discovery queries, not yet played
    std::deque<QTcpSocket*> accepted_;
    QTcpSocket* socket_ = nullptr;
    // A second handle of the connection: tells a reset from a close after Qt's close.
    SocketHandle watch_ = kNoSocket;
    bool lost_ = false;
    bool lostByReset_ = false;
    std::string inbox_;
    std::size_t cursor_ = 0;
    Clock::time_point doneAt_;  // when the step before was played
    std::int64_t doneT_ = 0;    // its recorded time
    bool done_ = false;
    std::vector<QPointer<QTcpSocket>> closing_;  // closed in order by the unit

    bool streaming_ = false;
    const ReplayStep* stream_ = nullptr;  // what the stream is, by the recording
    std::vector<std::pair<Clock::time_point, std::uint64_t>> pace_;
    std::uint64_t streamRead_ = 0;
    std::uint64_t streamLines_ = 0;
    QCryptographicHash hash_{QCryptographicHash::Sha256};
    QCryptographicHash head_{QCryptographicHash::Sha256};
};

}  // namespace sim
