// The firmware upload: a file chosen and read as lines, "DWN:" queued, and on the unit's "ACK" every line
// streamed to it as fast as the connection takes them, with the window kept responsive throughout.

#include <QAction>
#include <QCoreApplication>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "app/ActivityLight.h"
#include "app/Dialogs.h"
#include "app/MainForm.h"
#include "protocol/Commands.h"
#include "protocol/FirmwareFile.h"
#include "protocol/FirmwareLines.h"
#include "protocol/ReplyRouting.h"

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The stream handles pending events once this much has been handed on or this long has passed, whichever
// comes first: often enough for replies, menus and the socket's own writing, seldom enough to cost
// nothing per line.
constexpr int kEventsAfterBytes = 64 * 1024;
constexpr auto kEventsAfter = 1ms;
// Reading the clock costs more than handing on a short line, so it is read once per this many bytes.
constexpr int kClockAfterBytes = 4 * 1024;

const QString kUpdateError = u"Update error! Please restart the unit and try again."_s;

std::string UploadEndedText(const std::string& path) {
    return "Cannot upload file " + path + ": the connection to the unit has ended";
}

// Read on the window's one thread, so what could read for ever is refused before it is opened: a device,
// and a pipe that nobody may ever write. Whatever the reason, the user is told the file cannot be opened.
FirmwareLines LoadFirmware(const std::string& path) {
    try {
        return FirmwareLines::FromBuffer(ReadFirmwareFile(path, FirmwarePipes::Refused));
    } catch (const FirmwareFileRefused&) {
        throw std::runtime_error("Cannot open file " + path);
    }
}

}  // namespace

void TMainForm::UploadFile1Click() {
    // The request belongs to the connection, or the attempt under way, that the dialog was opened on; both
    // may end, and a stream may start, while it is open.
    const std::uint64_t attempt = ClientSocket->Attempt();
    const std::optional<QString> path = dialogs().OpenFile(this);
    if (!path || !FileLines) return;
    // Once a stream has started, a further upload needs a new connection: a file chosen meanwhile is
    // dropped as if the dialog had been cancelled, so a stream's lines all come from one file.
    if (streamStartedOn_ == attempt) return;
    // Neither lost without a word nor sent to whatever unit the next connection reaches.
    if (ClientSocket->Attempt() != attempt || !(ClientSocket->Active() || ClientSocket->Pending()))
        throw std::runtime_error(UploadEndedText(path->toStdString()));
    // The program's paths are UTF-8, on every system, as the files' functions take them.
    FirmwareLines loaded = LoadFirmware(path->toStdString());
    lineStream_.KeepRest();
    *FileLines = std::move(loaded);
    AllLinesSent = false;
    requestedFile_ = path->toStdString();
    QueueCommand(std::string(kDownloadCommand));
}

bool TMainForm::HandleDownloadReply(DownloadAnswer answer) {
    if (answer == DownloadAnswer::Ack && AllLinesSent) {
        // The unit's answer usually comes in the segment that acknowledges its last bytes, so both are
        // looked at now. An "ACK" while lines are still on their way to it is not its final answer.
        LinesTaken();
        // Where the system tells only a bound, the answer of a unit that may have had every line is the
        // only word that it had them.
        if (!earlyAnswer_ && !delivery_.TookAll(*FileLines) && delivery_.MayHaveTakenAll(*FileLines))
            delivery_.AnswerVouchesForAll();
        ProgressBar->setValue(delivery_.Lines());
        // Nor is it a success: a unit that answers before it has the whole file has not stored it. The
        // verdict waits until the unit has taken every line (NetTimer keeps looking) or the connection ends.
        if (earlyAnswer_ || !delivery_.TookAll(*FileLines)) {
            earlyAnswer_ = true;
            SetTimerEnabled(NetTimer, true);
            return false;
        }
        // Ended well: a close from now on may end the connection in order again.
        ClientSocket->AbortOnClose(false);
        const std::uint64_t upload = uploadsEnded_;
        dialogs().Message(this, u"Update"_s, u"Update sucessful! Please disconnect and restart the unit."_s);
        ProgressBar->setValue(0);
        // Done: a further "DWN:" must stream its file before an "ACK" can confirm it. Under the box the
        // connection may have ended, and another upload begun.
        if (uploadsEnded_ == upload) {
            AllLinesSent = false;
            uploadUnderWay_ = false;
        }
        return true;
    }
    if (answer == DownloadAnswer::Ack) {
        uploadUnderWay_ = true;
        streamStartedOn_ = ClientSocket->Attempt();
        UploadFile1->setEnabled(false);
        ProgressBar->setValue(0);
        // A range of 0 to 0 is drawn as an endless busy animation; an empty file shows an empty, still bar.
        ProgressBar->setMaximum(std::max(FileLines->Count(), 1));
        LineIndex = 0;
        AllLinesSent = false;
        earlyAnswer_ = false;
        // The new stream's first line follows whatever went out before it, a partly sent line's rest too.
        delivery_.Start(ClientSocket->BytesSent() + lineStream_.RestSize());
        // Should the program die mid-stream, the kernel's close is to reset the connection too.
        ClientSocket->AbortOnClose(true);
        SendFileLines();
        return false;
    }
    // Refused before any line: the request is over, so that it holds back nothing and "&Upload File" can
    // ask again. Once the stream is under way an "ERR" changes nothing but the bar, and "NAK" nothing.
    // After an early "ACK" the error box is on its way already, and comes once.
    const bool refused = !uploadUnderWay_ && answer == DownloadAnswer::Nak;
    if ((answer == DownloadAnswer::Err && !earlyAnswer_) || refused) {
        const bool requested = !uploadUnderWay_;
        dialogs().Message(this, u"Update"_s, kUpdateError);
        ProgressBar->setValue(0);
        // Unless the unit accepted it after all while the box was open.
        return requested && !uploadUnderWay_;
    }
    return false;
}

void TMainForm::SendFileLines() {
    // Everything is read afresh after each round of events: they may close the window (FileLines is gone),
    // end the connection, restart the stream or replace the lines.
    const std::uint64_t upload = uploadsEnded_;
    const auto over = [&] { return !FileLines || uploadsEnded_ != upload; };
    // The bar moves as the unit takes lines, looked at when anything else could see it: before events are
    // handled and when the stream stops. Asking the kernel per line would cost more than sending the line.
    const auto showProgress = [&] {
        const std::int32_t before = delivery_.Lines();
        if (LinesTaken() != before) ProgressBar->setValue(delivery_.Lines());
    };
    const auto handleEvents = [&] {
        showProgress();
        QCoreApplication::processEvents();
    };
    int handedSinceEvents = 0;
    int handedSinceClock = 0;
    auto eventsAt = Clock::now();
    const auto send = [this](std::string_view text, std::string_view end) {
        return ClientSocket->SendPair(text, end);
    };
    while (!over()) {
        if (lineStream_.Finished(*FileLines, LineIndex)) {
            AllLinesSent = true;
            showProgress();
            // Lines still on their way: the bar follows the unit on NetTimer's ticks until it has them all,
            // or, where the system tells only a bound, may have them all.
            if (!delivery_.TookAll(*FileLines) && !delivery_.MayHaveTakenAll(*FileLines))
                SetTimerEnabled(NetTimer, true);
            else if (earlyAnswer_)
                ReportEarlyAnswer();
            return;
        }
        const int taken = lineStream_.HandOnNext(send, *FileLines, LineIndex);
        if (taken <= 0) {
            // Full for now: let the socket drain and replies in, then try again on NetTimer's tick.
            handleEvents();
            if (!over()) SetTimerEnabled(NetTimer, true);
            return;
        }
        TxPanel->Tag = 1;
        handedSinceEvents += taken;
        handedSinceClock += taken;
        if (handedSinceClock < kClockAfterBytes) continue;
        handedSinceClock = 0;
        if (handedSinceEvents >= kEventsAfterBytes || Clock::now() - eventsAt >= kEventsAfter) {
            handleEvents();
            handedSinceEvents = 0;
            eventsAt = Clock::now();
        }
    }
}

std::int32_t TMainForm::LinesTaken() {
    if (FileLines) {
        const std::uint64_t least = ClientSocket->BytesAcknowledged();
        delivery_.Update(*FileLines, least, ClientSocket->BytesAcknowledgedAtMost(), LineIndex);
    }
    return delivery_.Lines();
}

void TMainForm::ReportEarlyAnswer() {
    // The download command is over before the box opens, so that nothing the unit sends while it is open
    // is taken for an answer to it.
    earlyAnswer_ = false;
    AllLinesSent = false;
    uploadUnderWay_ = false;
    SetTimerEnabled(NetTimer, false);
    if (CommandQueue && !CommandQueue->empty() && CommandQueue->front() == kDownloadCommand) {
        CommandQueue->pop_front();
        ++commandsRemoved_;
        SetTimerEnabled(Timer, true);
    }
    const std::uint64_t upload = uploadsEnded_;
    dialogs().Message(this, u"Update"_s, kUpdateError);
    if (uploadsEnded_ == upload) ProgressBar->setValue(0);
}

void TMainForm::ReportUpdateErrorLater() {
    QMetaObject::invokeMethod(
        this, [this] { Guarded([this] { dialogs().Message(this, u"Update"_s, kUpdateError); }); },
        Qt::QueuedConnection);
}

void TMainForm::NetTimerTimer() {
    SetTimerEnabled(NetTimer, false);
    SendFileLines();
}

void TMainForm::EndUpload() {
    ++uploadsEnded_;
    SetTimerEnabled(NetTimer, false);
    AllLinesSent = false;
    lineStream_.Clear();
    const bool underWay = std::exchange(uploadUnderWay_, false);
    // The unit answered before it had every line, and now never will have them: the verdict is due.
    if (std::exchange(earlyAnswer_, false) && !closed_) ReportUpdateErrorLater();
    std::size_t requests = 0;
    if (CommandQueue) requests = std::erase(*CommandQueue, std::string(kDownloadCommand));
    commandsRemoved_ += requests;
    ResetProgressBar();
    if (requests > 0 && !underWay && !closed_) ReportLater(UploadEndedText(requestedFile_));
}
