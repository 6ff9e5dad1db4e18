#pragma once
// A simulated unit for tests and for people without hardware: it speaks the command protocol on TCP
// port 31781 at the address it is given, answers with configurable details, and can misbehave on cue.

#include <QHostAddress>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace sim {

using Clock = std::chrono::steady_clock;

struct UnitDetails {
    std::string product = "VX-200";
    std::string hardware = "rev-b";  // the UID reply's second field, which the utility drops
    std::string name = "Bench unit";
    std::string serial = "SN-0042";
    std::string mac = "0011223344AB";
    std::string version = "2.10";      // first field of the VER reply, shown in normal mode
    std::string bootVersion = "1.03";  // second field, shown in boot mode
};

// Scripted misbehaviour, keyed by the command as received (without its line end).
struct Faults {
    std::set<std::string> silent;                // never answered
    std::map<std::string, std::string> replies;  // answered with exactly these bytes instead
    std::set<std::string> split;                 // answered in two pieces, some milliseconds apart
    std::set<std::string> late;             // answered a second late, as a unit that erases its flash first
    std::optional<std::string> closeAfter;  // the connection is closed after answering this one
    std::optional<std::string> greeting;    // bytes sent on its own right after a connection is made
};

// How the unit takes a firmware upload. It answers "DWN:" with "ACK:" (unless told otherwise in Faults) and
// from then on takes every CR LF-terminated line it receives on that connection as firmware. It takes one
// upload at a time, as a unit writing its flash does: a "DWN:" on another connection meanwhile is answered
// "NAK:".
struct UploadScript {
    std::optional<std::size_t> lines;  // after this many lines: `finalReply`, then commands again
    std::string finalReply = "ACK:\r\n";
    std::map<std::size_t, std::string> midReplies;  // bytes sent once this many lines have arrived
    std::optional<std::size_t> closeAfter;          // the connection is closed once this many lines arrived
    std::optional<std::size_t> resetAfter;          // ...or reset (RST), as a unit that crashes does
    // Once this many lines arrived the unit reads nothing for `pauseTime`, then takes the rest.
    std::optional<std::size_t> pauseAfter;
    std::chrono::milliseconds pauseTime{0};
    // Bytes per second taken off each connection; none: as fast as it can; 0: nothing at all.
    std::optional<std::int64_t> readRate;
    // The utility marks no end on the wire; a unit knows its file format. These end an upload as well:
    bool finishAtEndRecord = false;                            // at an Intel HEX end-of-file record
    std::optional<std::chrono::milliseconds> finishWhenQuiet;  // once lines stop coming for this long
    // Where the last upload the unit took to its end is kept: its lines, each followed by CR LF. They go to
    // storeFile + ".part" as they come, which replaces storeFile before the final reply; an upload cut off
    // (its connection closed or reset, or the unit's restart) leaves storeFile as it was.
    std::string storeFile;
    // The firmware version reported once an upload was answered with ACK, as a unit restarted on the new
    // firmware reports it: a second update of the same units can then see them already up to date.
    std::optional<std::string> versionAfterUpload;
    // How the unit restarts once an upload was answered with ACK and its connection ended. Unset: it
    // stays up and reports versionAfterUpload at once, as before restarts were modelled.
    enum class Restart { Immediate, Away, Never, IntoOld };
    Restart restart = Restart::Immediate;
    // Away, IntoOld: how long it is gone (no listener, no discovery answer).
    std::chrono::milliseconds restartTime{0};
};

class SimUnit : public QObject {
    Q_OBJECT
public:
    static constexpr std::uint16_t kPort = 31781;

    struct Received {
        std::string line;  // without CR LF
        Clock::time_point at;
        int connection;  // 1 for the first connection accepted, 2 for the next ...
    };

    explicit SimUnit(QHostAddress address, UnitDetails details = {}, QObject* parent = nullptr);
    ~SimUnit() override;

    // Starts listening; false when the address or port cannot be had.
    bool Listen();
    QHostAddress Address() const { return address_; }

    UnitDetails details;
    Faults faults;
    UploadScript upload;
    // The kernel's receive buffer of each connection, in bytes (SO_RCVBUF, which Linux doubles); 0 leaves
    // it to the system. Set before Listen(): it is set on the listening socket, so that the window a
    // connection offers from its first segment on is already the small one of an embedded unit.
    int receiveBuffer = 0;
    // UploadedLines() keeps every line; a program playing a thousand units keeps none (its store has them).
    bool keepUploadedLines = true;

    const std::vector<Received>& Commands() const { return received_; }
    // The commands' texts alone, in order.
    std::vector<std::string> CommandLines() const;
    // Every upload line received, without its CR LF, exactly as it came.
    const std::vector<std::string>& UploadedLines() const { return uploaded_; }
    // Sends bytes on every open connection, unasked.
    void SendToAll(const std::string& bytes);
    // When each reply was written, in order, for checking the utility's pacing.
    const std::vector<Clock::time_point>& RepliesSentAt() const { return repliesSentAt_; }
    int Connections() const { return connections_; }
    // The connections the utility reset (an abort, not a clean end) in the middle of an upload, as the unit
    // noticed: before it read on, as a unit whose buffer is full does, so that nothing still queued on such
    // a connection is taken. Always noticed while the unit reads at a limited rate or pauses.
    const std::set<int>& ResetConnections() const { return resets_; }
    int OpenConnections() const;
    // Closes every open connection from the unit's side.
    void CloseConnections();
    // Whether it is gone for its restart.
    bool Restarting() const { return restarting_; }
    // One turn of reading at the limited rate, for the ReadPump.
    void ReadAll();
    // What a well-behaved unit answers to a command, line end included.
    std::string NormalReply(const std::string& command) const;

Q_SIGNALS:
    // A connection was accepted; `connection` counts them from 1.
    void ConnectionAccepted(int connection, const QHostAddress& peer);
    // An upload begins: the unit answered "DWN:" with "ACK:" on this connection.
    void UploadStarted(int connection);
    // The utility reset a connection in the middle of an upload; raised once the unit dropped that upload.
    void ConnectionReset(int connection);
    // An upload ended with the unit's final reply after `lines` lines. `longestIdle`: the longest the unit,
    // reading at a limited rate, had taken everything that had come and could have taken more.
    void UploadEnded(int connection, std::size_t lines, std::chrono::milliseconds longestIdle);
    // The unit went away for its restart, and came back from it.
    void WentAway();
    void CameBack();

private:
    struct Link {
        int connection = 0;      // 1 for the first connection accepted, 2 for the next ...
        std::string pending;     // bytes of an unfinished line
        bool uploading = false;  // "DWN:" was accepted: lines are firmware now
        std::size_t lines = 0;   // firmware lines received since then
        Clock::time_point lastData = Clock::now();
        double allowance = 0;  // bytes it may still read at the limited rate
        Clock::time_point refilled = Clock::now();
        Clock::time_point pausedUntil;  // reads nothing before this
        // Since when it has had nothing to read while it could take more, if it has not now.
        std::optional<Clock::time_point> idleSince;
        Clock::duration longestIdle{};
    };

    void Accept();
    void Read(QTcpSocket* socket);
    // Handles every complete line in link.pending; false once the connection was closed.
    bool Consume(QTcpSocket* socket, Link& link);
    void StartUpload(QTcpSocket* socket, Link& link);
    void TakeUploadLine(QTcpSocket* socket, Link& link, std::string line);
    void FinishUpload(QTcpSocket* socket, Link& link);
    // The connection is gone: an upload it was giving is dropped, nothing of it stored.
    void DropUpload(QTcpSocket* socket);
    void Answer(QTcpSocket* socket, Link& link, const std::string& command);
    // The answer itself, when it is due.
    void Reply(QTcpSocket* socket, Link& link, const std::string& command);
    void Send(QTcpSocket* socket, const std::string& bytes);
    // Once the connection that delivered an acknowledged upload is gone: off the network for a while.
    void Restart();
    // Qt's own buffer for a connection read at a limited rate.
    qint64 ReadBufferSize() const;
    // After a look at what arrived: `took` bytes, `emptied` all there were while it could take more.
    static void NoteIdle(Link& link, bool took, bool emptied, Clock::time_point now);
    static bool Paused(const Link& link) { return Clock::now() < link.pausedUntil; }

    QHostAddress address_;
    QTcpServer* server_ = nullptr;
    bool pumped_ = false;  // takes turns from the ReadPump
    std::map<QTcpSocket*, Link> links_;
    std::vector<Received> received_;
    std::vector<std::string> uploaded_;
    QTcpSocket* uploader_ = nullptr;  // the connection whose upload is under way
    std::ofstream store_;             // its lines, to storeFile + ".part"
    std::vector<Clock::time_point> repliesSentAt_;
    int connections_ = 0;
    std::set<int> resets_;
    std::optional<std::string> restartVersion_;  // due once the acknowledged upload's connection ends
    bool restarting_ = false;
};

}  // namespace sim
