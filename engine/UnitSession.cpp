#include "engine/UnitSession.h"

#include <QTimer>

#include <algorithm>
#include <utility>

#include "engine/Transcript.h"
#include "engine/VersionOrder.h"
#include "engine/WireImage.h"
#include "engine/Wording.h"
#include "platform/SharedBytes.h"
#include "platform/TcpClient.h"
#include "platform/TcpTransport.h"
#include "platform/Transport.h"
#include "protocol/Commands.h"
#include "protocol/FirmwareLines.h"
#include "protocol/PacingTimer.h"
#include "protocol/ReplyRouting.h"
#include "protocol/ReplyText.h"

namespace {

// The longest pause after the connection refused the stream several times in a row.
constexpr std::chrono::milliseconds kLongestRefusedPause{40};

// The longest wait between two looks at what a unit has taken of the stream handed on: a recording's
// samples of the unit's intake are as far apart.
constexpr std::chrono::milliseconds kLongestDeliveryCheck{100};

// Bytes handed to one connection before the others get their turn of the event loop.
constexpr std::size_t kStreamTurn = static_cast<std::size_t>(TcpClient::kSendBlock);

QTimer* OneShot(QObject* parent) {
    QTimer* timer = NewPacingTimer(parent);
    timer->setSingleShot(true);
    return timer;
}

std::string AnswerWord(DownloadAnswer answer) {
    const std::string_view keyword = AnswerKeyword(answer);
    return keyword.empty() ? std::string("something else") : std::string(keyword);
}

}  // namespace

UnitSession::UnitSession(std::string address, const SessionSettings& settings, Transcript* transcript,
                         QObject* parent)
    : UnitSession(std::move(address), settings, std::make_unique<TcpTransport>(kKernelSendBuffer), transcript,
                  parent) {}

UnitSession::UnitSession(std::string address, const SessionSettings& settings,
                         std::unique_ptr<Transport> transport, Transcript* transcript, QObject* parent)
    : QObject(parent),
      address_(std::move(address)),
      settings_(settings),
      transcript_(transcript),
      transport_(std::move(transport)),
      pace_(OneShot(this)),
      deadline_(OneShot(this)),
      stall_(settings_.stallTimeout, settings_.longestStall, settings_.intakeSpan) {
    for (const std::string_view query : DetailQueries(settings_.bootMode)) commands_.push_back(query);
    if (settings_.firmware) commands_.push_back(kDownloadCommand);

    transport_->OnConnect = [this] { Connected(); };
    transport_->OnRead = [this] { Read(); };
    transport_->OnEnded = [this](const std::string& why) { Lost(why); };
    connect(pace_, &QTimer::timeout, this, &UnitSession::PaceElapsed);
    connect(deadline_, &QTimer::timeout, this, &UnitSession::DeadlineElapsed);
}

UnitSession::~UnitSession() {
    // Whatever is still open goes without a word to anyone.
    transport_->OnEnded = nullptr;
}

void UnitSession::Start() {
    if (transcript_) transcript_->Note(address_, "connecting");
    deadline_->start(settings_.timeout);
    transport_->Open(address_);
}

std::int32_t UnitSession::LinesTotal() const {
    return settings_.firmware ? settings_.firmware->Count() : 0;
}

std::string UnitSession::LinePosition() {
    UpdateTaken();  // the text names the same figure the result reports
    return "line " + Grouped(LinesSent()) + " of " + Grouped(LinesTotal());
}

void UnitSession::Connected() {
    if (stage_ != Stage::Connecting) return;
    deadline_->stop();
    if (transcript_) transcript_->Note(address_, "connected");
    if (OnConnected) OnConnected();
    if (stage_ != Stage::Connecting) return;  // ended meanwhile
    // The window's queue sends its first command on the first tick after the connection is made.
    stage_ = Stage::Pausing;
    pace_->start(settings_.commandInterval);
}

void UnitSession::Lost(const std::string& failure) {
    if (stage_ == Stage::Done) return;
    if (stage_ == Stage::Connecting) {
        Fail(failure.empty() ? "cannot connect" : "cannot connect: " + failure, true);
        return;
    }
    // The system's words for it ("Socket is not connected", "Connection reset by peer") say no more than
    // ours, and differ from one system and one moment to the next for the same unit.
    // Lost before the unit accepted "DWN:": nothing of the file reached it, another attempt may do.
    Fail("connection lost " + Position(), stage_ == Stage::Pausing || stage_ == Stage::Waiting);
}

std::string UnitSession::Position() {
    switch (stage_) {
        case Stage::Connecting:
            return "while connecting";
        case Stage::Pausing:
        case Stage::Waiting:
            return "before the answer to " + std::string(CurrentCommand());
        case Stage::Streaming:
        case Stage::Delivering:
            return "after " + LinePosition();
        case Stage::Finishing:
        case Stage::Done:
            break;
    }
    return "after the last line was sent, before the unit's answer";
}

FailureStage UnitSession::StageNow() const {
    switch (stage_) {
        case Stage::Connecting:
            return FailureStage::Connect;
        case Stage::Pausing:
        case Stage::Waiting:
            return CurrentCommand() == kDownloadCommand ? FailureStage::DownloadRequest
                                                        : FailureStage::Details;
        case Stage::Streaming:
        case Stage::Delivering:
            return FailureStage::Stream;
        case Stage::Finishing:
            return FailureStage::FinalAnswer;
        case Stage::Done:
            break;
    }
    return FailureStage::None;
}

std::string_view UnitSession::PendingCommand() const {
    return stage_ == Stage::Done ? std::string_view() : CurrentCommand();
}

void UnitSession::PaceElapsed() {
    if (stage_ == Stage::Pausing)
        SendCommand();
    else if (stage_ == Stage::Streaming)
        Stream();
    else if (stage_ == Stage::Delivering)
        Deliver();
}

void UnitSession::DeadlineElapsed() {
    const std::string within = " within " + SecondsText(settings_.timeout);
    switch (stage_) {
        case Stage::Connecting:
            Fail("no connection" + within, true);
            return;
        case Stage::Waiting:
            Fail("no answer to " + std::string(CurrentCommand()) + within, true);
            return;
        case Stage::Finishing:
            Fail("no answer after the last line within " + SecondsText(finalWait_));
            return;
        case Stage::Pausing:
        case Stage::Streaming:
        case Stage::Delivering:
        case Stage::Done:
            return;
    }
}

void UnitSession::SendCommand() {
    const std::string_view command = CurrentCommand();
    if (transcript_) transcript_->Sent(address_, std::string(command) + std::string(kLineEnd));
    stage_ = Stage::Waiting;
    replyLines_.Forget();
    deadline_->start(settings_.timeout);
    // From "DWN:" on, a process that dies (a signal, the OOM killer) must leave the unit a reset, never
    // the orderly end of whatever part of the file the kernel still had queued.
    if (command == kDownloadCommand) {
        transport_->AbortOnClose(true);
        downloadSent_ = true;
    }
    // A command is a few bytes on a connection that holds nothing else: it is taken whole. Should the
    // connection be gone meanwhile, its notification follows.
    transport_->Send(command, kLineEnd);
}

void UnitSession::Read() {
    const std::string chunk = transport_->Receive();
    if (chunk.empty()) return;
    if (transcript_) transcript_->Received(address_, chunk);
    // Each whole line on its own, however it was cut on the way; any of them may end the session.
    for (const std::string& line : replyLines_.Take(chunk)) {
        if (stage_ == Stage::Done) return;
        TakeLine(line);
    }
}

void UnitSession::TakeLine(const std::string& line) {
    // A line that answers nothing in flight (a unit's own message, a greeting) is passed over.
    const CommandInFlight head{CurrentCommand(), stage_ != Stage::Connecting && stage_ != Stage::Pausing};
    const DispatchedReply reply = DispatchReply(head, line, settings_.bootMode, EarlyReplies::Dropped);
    if (!reply.Accepted()) return;
    if (reply.route != ReplyRoute::Download) {
        TakeDetails(reply.details);
        CommandDone();
    } else if (stage_ == Stage::Waiting) {
        TakeDownloadReply(reply.answer);
    } else {
        TakeFinalReply(reply.answer);
    }
}

void UnitSession::TakeDetails(const DetailValues& values) {
    const std::pair<std::string*, const std::optional<std::string>*> fields[] = {
        {&details_.product, &values.product},   {&details_.serial, &values.serial},
        {&details_.firmware, &values.firmware}, {&details_.mac, &values.mac},
        {&details_.name, &values.name},
    };
    for (const auto& [field, value] : fields)
        if (*value) *field = FirstLine(**value);
}

void UnitSession::CommandDone() {
    deadline_->stop();
    ++current_;
    if (current_ == commands_.size()) {
        Finish({UnitOutcome::Ok, {}, false, FailureStage::None});
        return;
    }
    if (commands_[current_] == kDownloadCommand) {
        if (std::optional<std::string> reason = SkipReason()) {
            Finish({UnitOutcome::Skipped, std::move(*reason), false, FailureStage::None});
            return;
        }
        // Without a version to judge it by, the journal's word stands once the unit answered.
        if (doneEarlier_ && !settings_.expectVersion && !settings_.skipVersion) {
            Finish({UnitOutcome::Skipped, {}, false, FailureStage::None});
            return;
        }
    }
    if (commands_[current_] == kDownloadCommand && settings_.dryRun) {
        Finish({UnitOutcome::WouldUpdate, {}, false, FailureStage::None});
        return;
    }
    stage_ = Stage::Pausing;
    pace_->start(settings_.commandInterval);
}

std::optional<std::string> UnitSession::SkipReason() const {
    const std::string& version = details_.firmware;
    if (settings_.product && details_.product != *settings_.product)
        return "product " + details_.product + ", not " + *settings_.product;
    if ((settings_.skipVersion && version == *settings_.skipVersion) ||
        (settings_.expectVersion && version == *settings_.expectVersion))
        return "firmware is " + version;
    // An update to an older version is a downgrade, which nobody asks for by accident.
    if (settings_.expectVersion && !settings_.allowDowngrade &&
        IsNewerVersion(version, *settings_.expectVersion))
        return "runs " + version + ", newer than " + *settings_.expectVersion;
    return std::nullopt;
}

void UnitSession::TakeDownloadReply(DownloadAnswer answer) {
    deadline_->stop();
    if (answer != DownloadAnswer::Ack) {
        // Nothing of the file went out: a unit busy with another upload may take it a little later.
        Fail(std::string("unit refused DWN: (it answered ") + AnswerWord(answer) + ")", true);
        return;
    }
    firmwareTouched_ = true;
    stage_ = Stage::Streaming;
    next_ = 0;
    streamed_ = 0;
    wire_ = settings_.wire ? settings_.wire : WireImageOf(*settings_.firmware);
    delivery_.Start(transport_->BytesSent());
    streamStarted_ = StallLimit::Clock::now();
    stall_.Start(streamStarted_);
    if (OnStreamStarts) OnStreamStarts();
    if (stage_ != Stage::Streaming) return;  // ended meanwhile
    Stream();
}

void UnitSession::TakeFinalReply(DownloadAnswer answer) {
    // The answer usually comes in the very segment that acknowledges the unit's last bytes: what it took
    // is read now, after the answer, so a good unit's answer is never taken for an early one.
    UpdateTaken();
    if (LinesSent() < LinesTotal()) {
        if (!delivery_.MayHaveTakenAll(*settings_.firmware)) {
            // The unit ended the upload before it had the whole file: what it holds now is anyone's guess.
            Fail(std::string("unit answered ") + AnswerWord(answer) + " after " + LinePosition());
            return;
        }
        // Where the system tells only a bound, the answer of a unit that may have had every line is the
        // only word that it had them.
        delivery_.AnswerVouchesForAll();
    }
    stage_ = Stage::Finishing;  // it has every line, whether or not this session looked yet
    if (answer == DownloadAnswer::Ack)
        Finish({UnitOutcome::Ok, {}, false, FailureStage::None});
    else
        Fail(std::string("unit answered ") + AnswerWord(answer) + " after the last line");
}

bool UnitSession::UpdateTaken() {
    if (!settings_.firmware) return false;
    const std::uint64_t least = transport_->BytesAcknowledged();
    return delivery_.Update(*settings_.firmware, least, transport_->BytesAcknowledgedAtMost(), next_);
}

bool UnitSession::Watch() {
    const auto now = StallLimit::Clock::now();
    UpdateTaken();
    // The unit is taking bytes while the most it may have taken grows: where the system counts exactly,
    // that is what it took.
    if (delivery_.BytesAtMost() > stall_.Taken()) {
        stall_.Took(delivery_.BytesAtMost(), now);
        return true;
    }
    if (!stall_.Stalled(now)) return true;
    // Its pace as it was, not the first fill of the buffers on the way.
    std::string pace;
    if (const auto rate = stall_.SteadyBytesPerSecond())
        pace = " (it had been taking " + Grouped(static_cast<std::int64_t>(*rate)) + " bytes/s)";
    else if (stall_.FirstIntake() > 0)
        pace = " (it took its first " + Grouped(static_cast<std::int64_t>(stall_.FirstIntake())) +
               " bytes at once, and nothing since)";
    Fail("unit took nothing for " + SecondsText(stall_.Limit(now)) + " after " + LinePosition() + pace);
    return false;
}

void UnitSession::Stream() {
    if (stage_ != Stage::Streaming || pace_->isActive()) return;
    if (!Watch()) return;
    const FirmwareLines& lines = *settings_.firmware;
    std::size_t handed = 0;
    while (streamed_ < wire_->Size()) {
        const std::size_t span = std::min<std::size_t>(wire_->Size() - streamed_, kStreamTurn - handed);
        const int taken = transport_->SendShared(wire_, streamed_, span);
        // A failing send reports the lost connection before it returns: the session may be over.
        if (stage_ != Stage::Streaming) return;
        if (taken <= 0) {
            Refused();
            return;
        }
        refusals_ = 0;
        streamed_ += static_cast<std::uint64_t>(taken);
        // Every line whose first byte went is offered, whole or in part; the rest of it follows first.
        for (; next_ < lines.Count() && lines.WireStart(next_) < streamed_; ++next_)
            if (transcript_)
                transcript_->Sent(address_, std::string(lines.Line(next_)) + std::string(kLineEnd));
        handed += static_cast<std::size_t>(taken);
        if (handed >= kStreamTurn) {
            // Many streams take their turns in one round of the event loop: none keeps anything back
            // meanwhile.
            transport_->Flush();
            if (stage_ != Stage::Streaming) return;  // the connection failed
            if (OnProgress) OnProgress();
            if (!std::exchange(turnPosted_, true)) {
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        turnPosted_ = false;
                        Stream();
                    },
                    Qt::QueuedConnection);
            }
            return;
        }
    }
    transport_->Flush();
    if (stage_ != Stage::Streaming) return;
    stage_ = Stage::Delivering;
    Deliver();
}

void UnitSession::Refused() {
    if (OnProgress) OnProgress();
    // A unit that keeps the connection full is slow: looking again every 10 ms would only cost a
    // fleet's worth of wake-ups, while what is queued for it lasts far longer than the longest pause.
    const auto pause = std::min(settings_.streamRetryInterval * (1 << std::min(refusals_, 3)),
                                std::max(settings_.streamRetryInterval, kLongestRefusedPause));
    ++refusals_;
    pace_->start(pause);
}

void UnitSession::Deliver() {
    if (stage_ != Stage::Delivering || !Watch()) return;
    if (OnProgress) OnProgress();
    const FirmwareLines& lines = *settings_.firmware;
    if (!delivery_.TookAll(lines) && !delivery_.MayHaveTakenAll(lines)) {
        pace_->start(NextDeliveryCheck());
        return;
    }
    // The unit has every line: from now on it writes its flash. Where the system tells only a bound, it
    // may still be taking the last of them, for as long as that takes it at its pace, with the stall
    // limit for a pace not known.
    stage_ = Stage::Finishing;
    finalWait_ = settings_.finalTimeout;
    if (!delivery_.TookAll(lines)) {
        const std::uint64_t rest = delivery_.BytesAtMost() - delivery_.Bytes();
        const std::uint64_t pace = stall_.SteadyBytesPerSecond().value_or(0);
        finalWait_ += pace > 0 ? std::chrono::milliseconds(rest * 1000 / pace) : settings_.stallTimeout;
    }
    deadline_->start(finalWait_);
}

std::chrono::milliseconds UnitSession::NextDeliveryCheck() const {
    // What is left takes the unit a while at the pace it has kept: looked at again halfway through that,
    // but within a tenth of a second, so that a recording still sees each pause of the unit's: ten
    // thousand slow units cost ten looks a second each rather than fifty. Before its pace is known, what
    // it took so far over the time so far: more than its pace while the buffers on the way filled, so
    // the next look comes sooner rather than later.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(StallLimit::Clock::now() - streamStarted_);
    const std::uint64_t rate = stall_.SteadyBytesPerSecond().value_or(
        elapsed.count() > 0 ? delivery_.Bytes() * 1000 / static_cast<std::uint64_t>(elapsed.count()) : 0);
    const std::uint64_t left = wire_->Size() - std::min<std::uint64_t>(wire_->Size(), delivery_.Bytes());
    if (rate == 0) return settings_.deliveryCheck;
    const auto half = std::chrono::milliseconds(left * 500 / rate);
    return std::clamp(half, settings_.deliveryCheck,
                      std::max(settings_.deliveryCheck, kLongestDeliveryCheck));
}

void UnitSession::Interrupt() {
    if (stage_ != Stage::Done) Fail("interrupted " + Position());
}

bool UnitSession::DownloadRequested() const {
    switch (stage_) {
        case Stage::Streaming:
        case Stage::Delivering:
        case Stage::Finishing:
            return true;
        case Stage::Waiting:
            return CurrentCommand() == kDownloadCommand;
        case Stage::Connecting:
        case Stage::Pausing:
        case Stage::Done:
            break;
    }
    return false;
}

void UnitSession::Withdraw(const std::string& why) {
    if (stage_ != Stage::Done && !DownloadRequested())
        Finish({UnitOutcome::NotStarted, why, false, FailureStage::None});
}

void UnitSession::Fail(std::string error, bool retryable) {
    Finish({UnitOutcome::Failed, std::move(error), retryable, StageNow()});
}

void UnitSession::Finish(Ending ending) {
    if (stage_ == Stage::Done) return;
    stage_ = Stage::Done;
    pace_->stop();
    deadline_->stop();
    if (transcript_)
        transcript_->Note(address_, ending.outcome == UnitOutcome::Failed
                                        ? "failed: " + ending.error
                                        : std::string(OutcomeWord(ending.outcome)));
    // A failure, an interrupt: the unit must get nothing more, and see an abort, not a short file's end.
    UpdateTaken();
    if (ending.outcome == UnitOutcome::Failed) {
        transport_->Abort();
    } else {
        transport_->AbortOnClose(false);  // the stream ended well: the orderly close again
        transport_->Close();
    }
    UpdateTaken();  // the figure the connection took at its very end
    if (OnFinished) OnFinished(ending);
}
