#pragma once
// The unit of one recording, played back on a real port: it answers discovery as recorded, accepts the
// host's connections, compares each command line with the recorded one, answers with the recorded chunks
// at the recorded moments, takes a firmware stream at the recorded pace up to the recorded point of the
// unit's intake, and ends each connection as recorded. The first disagreement ends the play: the
// connection is closed and the step named. Steps are read from the recording's file as they come due.

#include <QCryptographicHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/SocketControl.h"
#include "sim/RecordingCheck.h"
#include "sim/ReplayTape.h"

class QTcpServer;
class QTimer;

namespace sim {

class SimDiscovery;

class ReplayUnit : public QObject {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        // Divides the recorded delays; 0 plays without any.
        double speed = 1;
        // How much longer than it did when recorded the host may take for its next step.
        std::chrono::milliseconds hostTimeout{30000};
    };

    // `path`: a recording that CheckRecording passed, with what it found.
    ReplayUnit(std::string path, RecordingSummary summary, QHostAddress address, Settings settings,
               QObject* parent = nullptr);
    ~ReplayUnit() override;

    // False, with the reason in `error`, when the recording cannot be opened.
    bool Open(std::string& error);
    bool Listen();
    // Answers discovery, when the recording has answers to it; false when its port cannot be had.
    bool ListenForDiscovery();
    // The first steps not yet played, at most `most`, each "step N (WHAT)".
    std::vector<std::string> Unplayed(std::size_t most);
    // How many steps are not yet played.
    std::uint64_t UnplayedCount() const;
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
    // Whether the unit has taken `count` bytes of the stream, or the host ended it sooner after the unit's
    // answer; false, having said why or set a wait, otherwise.
    bool TakenUpTo(const ReplayStep& step, std::uint64_t count);
    bool PlayIntake(const ReplayStep& step, std::uint64_t intake);
    bool PlayStreamTaken(const ReplayStep& step);
    bool PlayEnd(const ReplayStep& step);
    // When the step is due: the recorded delay since the step before, divided by the speed.
    Clock::time_point Due(const ReplayStep& step) const;
    // False, with the timer set, until `step` is due.
    bool Arrived(const ReplayStep& step);
    // The step waits for the host: past the time the host took for it when recorded and the time-out
    // beyond, the play ends there.
    bool WaitForHost(const ReplayStep& step, const std::string& seen);
    // The bytes of the stream our side has taken: read, held by the socket, and held by the kernel, which
    // has acknowledged them all to the host.
    std::uint64_t Taken() const;
    // Whether the intake the stream is taken towards is one the unit stops at: its answer, its close, a
    // stall, the stream's end.
    bool NearAStop();
    // How far the stream may be taken by now, as recorded.
    std::uint64_t Allowance(Clock::time_point now);
    void StartStream(const ReplayStep& step);
    void TakeStream(const QByteArray& bytes);
    // The SHA-256 of the stream's first `count` bytes, read or not: what is not read is looked at in place.
    std::string HeadDigest(std::uint64_t count);
    void Disagree(const ReplayStep& step, const std::string& received);
    void EndConnection(bool reset);
    void Finish(const std::string& disagreement);

    std::string path_;
    RecordingSummary summary_;
    ReplayTape tape_;
    QHostAddress address_;
    Settings settings_;
    QTcpServer* server_ = nullptr;
    QTimer* timer_ = nullptr;  // the next recorded moment, or the host's time-out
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
    Clock::time_point doneAt_;  // when the step before was played
    std::int64_t doneT_ = 0;    // its recorded time
    Clock::time_point hostAt_;  // when the host last did what the recording has it do
    std::int64_t hostT_ = 0;    // its recorded time
    bool done_ = false;
    std::vector<QPointer<QTcpSocket>> closing_;  // closed in order by the unit

    bool streaming_ = false;
    // The unit gave its answer during the stream: how much more the host sends before it reads the answer
    // and ends is the host's own pace from then on, so an end that comes sooner than recorded is no fault.
    bool answeredMidStream_ = false;
    std::optional<ReplayStep> stream_;  // the stream's start: what it is, by the recording
    std::uint64_t streamRead_ = 0;
    std::uint64_t streamLines_ = 0;
    std::uint64_t paceBytes_ = 0;               // the intake at the last point of the recorded pace...
    Clock::time_point paceAt_;                  // ...and when it was reached
    std::optional<Clock::time_point> reached_;  // when the current step's intake was reached
    Clock::time_point lastTaken_;               // when the intake last grew
    std::uint64_t lastTakenBytes_ = 0;
    QCryptographicHash hash_{QCryptographicHash::Sha256};
    std::string headBytes_;  // the stream's first bytes, up to the recording's head
};

}  // namespace sim
