#pragma once
// One unit's conversation, from connecting to the last answer: the four detail queries, paced as the
// window paces them, and for an upload "DWN:", the stream of lines and the unit's final answer. Every
// wait has a time-out; nothing blocks; everything happens in events of the one thread.

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/SessionSettings.h"
#include "engine/StallLimit.h"
#include "engine/UnitResult.h"
#include "protocol/LineStream.h"
#include "protocol/ReplyLines.h"
#include "protocol/ReplyRouting.h"
#include "protocol/UnitDetails.h"

class QTimer;
class SharedBytes;
class Transport;
class Transcript;

class UnitSession : public QObject {
    Q_OBJECT
public:
    enum class Stage {
        Connecting,
        Pausing,     // a command waits for its interval after the previous reply
        Waiting,     // a command is in flight
        Streaming,   // "DWN:" was acknowledged: lines go out
        Delivering,  // every line went out: waiting for the unit to take the rest of them
        Finishing,   // the unit took every line: waiting for its answer
        Done,
    };

    struct Ending {
        UnitOutcome outcome = UnitOutcome::Failed;
        std::string error;  // without the unit's address; for a skipped unit, why it was left alone
        // Worth another attempt: it failed before the unit accepted "DWN:", for want of a connection or
        // an answer, or the unit refused it. Never once a stream began: the unit's state is then unknown.
        bool retryable = false;
        FailureStage stage = FailureStage::None;  // where a failed session stood
    };

    // The kernel's part of what is on its way to a unit (the kernel doubles it), so that a fleet of slow
    // units does not pin the kernel's memory: past its limit on all connections together the kernel
    // drops segments, and every unit waits for a retransmission. The stream's image stands behind it, so
    // a small one costs a refill now and then, no memory of ours.
    static constexpr int kKernelSendBuffer = 8 * 1024;

    // Talks to the unit over TCP.
    UnitSession(std::string address, const SessionSettings& settings, Transcript* transcript,
                QObject* parent = nullptr);
    // Talks to it through `transport`, which the session owns from now on.
    UnitSession(std::string address, const SessionSettings& settings, std::unique_ptr<Transport> transport,
                Transcript* transcript, QObject* parent = nullptr);
    ~UnitSession() override;

    void Start();
    // Ends the session now, as failed, and aborts the connection: the unit receives nothing more.
    void Interrupt();
    // True once "DWN:" went out: from then on the unit's firmware may be touched.
    bool DownloadRequested() const;
    // Before "DWN:" went out: ends the session as not started, with `why`, and closes the connection in
    // order. Does nothing later.
    void Withdraw(const std::string& why);
    // An earlier run of the rollout left the unit done: the details are read once more and it is updated
    // only when the run's version rules (--expect-version, --skip-version) say it needs it; without such
    // a rule it is left alone. Before Start().
    void SetDoneEarlier() { doneEarlier_ = true; }
    // "DWN:" went out in this session, whatever came of it.
    bool DownloadSent() const { return downloadSent_; }

    const std::string& Address() const { return address_; }
    Stage CurrentStage() const { return stage_; }
    // The values read so far, each the first line of what the unit sent.
    const UnitDetails& Details() const { return details_; }
    // Lines the unit has taken, of LinesTotal(): its side acknowledged every byte of them, line end
    // included. As last seen: during a stream, at each turn and each check of the delivery.
    std::int32_t LinesSent() const { return delivery_.Lines(); }
    std::int32_t LinesTotal() const;
    // The unit accepted "DWN:": from then on what it holds is no longer what it had.
    bool FirmwareTouched() const { return firmwareTouched_; }
    // The command in flight, or the next to leave; empty once the session is over.
    std::string_view PendingCommand() const;

    // Raised after each turn of the stream.
    std::function<void()> OnProgress;
    // Raised when the connection is made, before the first command goes out.
    std::function<void()> OnConnected;
    // Raised when the unit accepted "DWN:", before the first line goes out.
    std::function<void()> OnStreamStarts;
    // Raised once, when the session ends in any way; the connection is already closed.
    std::function<void(const Ending&)> OnFinished;

private:
    void Connected();
    void Read();
    // One whole line from the unit, ended by CR LF.
    void TakeLine(const std::string& line);
    // The attempt failed or the connection ended; `failure` is the connection's words, or empty.
    void Lost(const std::string& failure);
    void PaceElapsed();
    void DeadlineElapsed();

    void SendCommand();
    // Keeps the first line of each value a reply carried.
    void TakeDetails(const DetailValues& values);
    void TakeDownloadReply(DownloadAnswer answer);
    void TakeFinalReply(DownloadAnswer answer);
    void CommandDone();
    // Why the unit is left alone rather than updated, or nothing.
    std::optional<std::string> SkipReason() const;
    void Stream();
    void Refused();
    // Waits for the unit to take what it was handed, then for its answer.
    void Deliver();
    // When to look again at what the unit has taken of what was handed on.
    std::chrono::milliseconds NextDeliveryCheck() const;
    // Reads afresh what the unit has taken; true when it took more since last time.
    bool UpdateTaken();
    // Fails the session when the unit has taken nothing for the stall limit; false then.
    bool Watch();

    std::string_view CurrentCommand() const { return commands_[current_]; }
    std::string LinePosition();
    // Where the conversation stands, for the text of its end: "before the answer to SER:", "after line
    // 12 of 2,000", "after the last line was sent, before the unit's answer".
    std::string Position();
    // The same for a script: the stage a failure now would be reported at.
    FailureStage StageNow() const;
    void Fail(std::string error, bool retryable = false);
    void Finish(Ending ending);

    std::string address_;
    SessionSettings settings_;
    Transcript* transcript_;
    std::unique_ptr<Transport> transport_;
    QTimer* pace_;      // the interval before a command; the pause after a refused stream
    QTimer* deadline_;  // the time-out of the current wait
    Stage stage_ = Stage::Connecting;
    std::vector<std::string_view> commands_;
    std::size_t current_ = 0;
    UnitDetails details_;
    ReplyLines replyLines_;  // what the unit sent, cut into lines
    std::shared_ptr<const SharedBytes> wire_;  // the stream's bytes, once it began
    std::uint64_t streamed_ = 0;               // of them, those the connection took
    StallLimit::Clock::time_point streamStarted_;
    std::int32_t next_ = 0;                    // lines offered, the one partly taken included
    bool turnPosted_ = false;
    bool firmwareTouched_ = false;
    bool doneEarlier_ = false;
    bool downloadSent_ = false;
    int refusals_ = 0;                        // in a row
    StreamDelivery delivery_;                 // what the unit has taken of the stream
    StallLimit stall_;                        // how long it may take nothing
    std::chrono::milliseconds finalWait_{0};  // for the answer after the last line
};
