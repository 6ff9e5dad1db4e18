// The firmware upload: a file chosen, read as lines and checked, "DWN:" queued, and on the unit's "ACK"
// every line streamed to it as fast as the connection takes them, with the window kept responsive
// throughout.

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
#include "protocol/FirmwareIdentity.h"
#include "protocol/FirmwareLoad.h"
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
// A large file is read in steps of this long, with the window's events handled between them.
constexpr auto kReadStep = 10ms;

const QString kUpdateError = u"Update error! Please restart the unit and try again."_s;

std::string UploadEndedText(const std::string& path) {
    return "Cannot upload file " + path + ": the connection to the unit has ended";
}

std::string RefusalText(const std::string& path, const FirmwareRefusal& refusal) {
    const std::string line = refusal.line ? "line " + std::to_string(refusal.line) + ": " : std::string();
    return "Cannot upload file " + path + ": " + line + refusal.reason;
}

}  // namespace

bool TMainForm::UploadUnderWay() const {
    return upload_ == UploadState::Streaming || upload_ == UploadState::Paused ||
           upload_ == UploadState::AllSent || upload_ == UploadState::EarlyAnswer;
}

void TMainForm::EnterUpload(UploadState state) {
    upload_ = state;
    AllLinesSent =
        state == UploadState::AllSent || state == UploadState::EarlyAnswer || state == UploadState::Confirmed;
}

void TMainForm::UploadFile1Click() {
    // The request belongs to the connection, or the attempt under way, that the dialog was opened on; both
    // may end, and a stream may start, while it is open.
    const std::uint64_t attempt = ClientSocket->Attempt();
    const std::optional<QString> path = dialogs().OpenFile(this);
    if (!path || !FileLines) return;
    // Neither lost without a word nor sent to whatever unit the next connection reaches.
    if (ClientSocket->Attempt() != attempt || !(ClientSocket->Active() || ClientSocket->Pending()))
        throw std::runtime_error(UploadEndedText(path->toStdString()));
    // Once a stream has started, a further upload needs a new connection: a file chosen meanwhile is
    // dropped as if the dialog had been cancelled, so a stream's lines all come from one file.
    if (!UploadFile1->isEnabled()) return;
    // Read on the window's one thread, so what could read for ever is refused before it is opened: a
    // device, and a pipe that nobody may ever write. Whatever the reason, the user is told the file cannot
    // be opened.
    try {
        // The program's paths are UTF-8, on every system, as the files' functions take them.
        load_ = std::make_unique<FirmwareLoad>(path->toStdString(), FirmwarePipes::Refused);
    } catch (const FirmwareFileRefused&) {
        throw std::runtime_error("Cannot open file " + path->toStdString());
    }
    // A recording of the session names the file, and its replay compares the stream with it.
    if (ClientSocket->Tap) load_->KeepDigest();
    loadingFile_ = path->toStdString();
    ReadChosenFile();
}

void TMainForm::ReadChosenFile() {
    if (!load_) return;
    bool read = false;
    try {
        read = load_->Step(kReadStep);
    } catch (const FirmwareFileRefused&) {
        load_.reset();
        throw std::runtime_error("Cannot open file " + loadingFile_);
    }
    if (!read) {
        QTimer::singleShot(0, this, [this, load = load_.get()] {
            if (load_.get() == load) Guarded([this] { ReadChosenFile(); });
        });
        return;
    }
    const std::unique_ptr<FirmwareLoad> load = std::move(load_);
    // Nothing that would harm a unit goes out: nothing to send, or a damaged record.
    if (const auto& refusal = load->Refusal()) throw std::runtime_error(RefusalText(loadingFile_, *refusal));
    // A stream that started while the file was read keeps its own lines, as one under the dialog does.
    if (!UploadFile1->isEnabled()) return;
    lineStream_.KeepRest();
    *FileLines = load->TakeLines();
    if (ClientSocket->Tap)
        ClientSocket->Tap->Firmware(IdentifyFirmware(loadingFile_, load->BytesRead(), load->Sha256(), *FileLines));
    AllLinesSent = false;
    requestedFile_ = loadingFile_;
    // A request already waiting for the unit's answer takes the new file: one request, one file.
    if (upload_ == UploadState::Requested) return;
    EnterUpload(UploadState::Requested);
    QueueCommand(std::string(kDownloadCommand));
}

bool TMainForm::HandleDownloadReply(DownloadAnswer answer) {
    const bool confirming = upload_ == UploadState::AllSent || upload_ == UploadState::EarlyAnswer ||
                            upload_ == UploadState::Confirmed;
    if (answer == DownloadAnswer::Ack && confirming) {
        // The unit's answer usually comes in the segment that acknowledges its last bytes, so both are
        // looked at now. An "ACK" while lines are still on their way to it is not its final answer.
        LinesTaken();
        // Where the system tells only a bound, the answer of a unit that may have had every line is the
        // only word that it had them.
        if (upload_ != UploadState::EarlyAnswer && !delivery_.TookAll(*FileLines) &&
            delivery_.MayHaveTakenAll(*FileLines))
            delivery_.AnswerVouchesForAll();
        ShowProgress(delivery_.Lines());
        // Nor is it a success: a unit that answers before it has the whole file has not stored it. The
        // verdict waits until the unit has taken every line (NetTimer keeps looking) or the connection ends.
        if (upload_ == UploadState::EarlyAnswer ||
            (upload_ == UploadState::AllSent && !delivery_.TookAll(*FileLines))) {
            EnterUpload(UploadState::EarlyAnswer);
            SetTimerEnabled(NetTimer, true);
            return false;
        }
        // Ended well: the connection's end is no failure any more, and may come in order again.
        EnterUpload(UploadState::Confirmed);
        ClientSocket->AbortOnClose(false);
        const std::uint64_t upload = uploadsEnded_;
        dialogs().Message(this, u"Update"_s, u"Update sucessful! Please disconnect and restart the unit."_s);
        ProgressBar->setValue(0);
        // Under the box the connection may have ended, or a later reply confirmed the upload already.
        if (uploadsEnded_ != upload) return false;
        FinishUpload();
        return true;
    }
    if (answer == DownloadAnswer::Ack) {
        if (upload_ == UploadState::Idle) return false;
        EnterUpload(UploadState::Streaming);
        UploadFile1->setEnabled(false);
        ProgressBar->setValue(0);
        // A range of 0 to 0 would be drawn as an endless busy animation.
        ProgressBar->setMaximum(std::max(FileLines->Count(), 1));
        LineIndex = 0;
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
    const bool requested = upload_ == UploadState::Requested;
    if ((answer == DownloadAnswer::Err && upload_ != UploadState::EarlyAnswer) ||
        (answer == DownloadAnswer::Nak && requested)) {
        const std::uint64_t upload = uploadsEnded_;
        dialogs().Message(this, u"Update"_s, kUpdateError);
        ProgressBar->setValue(0);
        // Unless the unit accepted it after all while the box was open, or the request ended meanwhile.
        if (!requested || uploadsEnded_ != upload || upload_ != UploadState::Requested) return false;
        FinishUpload();
        return true;
    }
    return false;
}

void TMainForm::SendFileLines() {
    if (!UploadUnderWay()) return;
    // Everything is read afresh after each round of events: they may close the window (FileLines is gone),
    // end the upload, restart the stream or replace the lines.
    const std::uint64_t upload = uploadsEnded_;
    const auto over = [&] { return !FileLines || uploadsEnded_ != upload; };
    // The bar moves as the unit takes lines, looked at when anything else could see it: before events are
    // handled and when the stream stops. Asking the kernel per line would cost more than sending the line.
    const auto handleEvents = [&] {
        ShowProgress(LinesTaken());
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
            if (upload_ != UploadState::EarlyAnswer) EnterUpload(UploadState::AllSent);
            ShowProgress(LinesTaken());
            // Lines still on their way: the bar follows the unit on NetTimer's ticks until it has them all,
            // or, where the system tells only a bound, may have them all.
            if (!delivery_.TookAll(*FileLines) && !delivery_.MayHaveTakenAll(*FileLines))
                SetTimerEnabled(NetTimer, true);
            else if (upload_ == UploadState::EarlyAnswer)
                ReportEarlyAnswer();
            return;
        }
        if (upload_ == UploadState::Paused) EnterUpload(UploadState::Streaming);
        const int taken = lineStream_.HandOnNext(send, *FileLines, LineIndex);
        if (taken <= 0) {
            // Full for now: let the socket drain and replies in, then try again on NetTimer's tick.
            handleEvents();
            if (over()) return;
            if (upload_ == UploadState::Streaming) EnterUpload(UploadState::Paused);
            SetTimerEnabled(NetTimer, true);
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

void TMainForm::ShowProgress(std::int32_t lines) {
    if (ProgressBar->value() == lines) return;
    ProgressBar->setValue(lines);
    // The bar repaints by itself only once it moved by a whole chunk of its style, which is a fifteenth of
    // its width: a slow unit's bar would stand still for many seconds while the unit takes lines.
    ProgressBar->update();
}

void TMainForm::NetTimerTimer() {
    SetTimerEnabled(NetTimer, false);
    SendFileLines();
}

void TMainForm::ClientSocketWrite() {
    if (upload_ != UploadState::Paused) return;
    SetTimerEnabled(NetTimer, false);
    SendFileLines();
}

void TMainForm::FinishUpload() {
    ++uploadsEnded_;
    EnterUpload(UploadState::Idle);
    SetTimerEnabled(NetTimer, false);
    lineStream_.Clear();
    if (FileLines) *FileLines = FirmwareLines();
}

void TMainForm::ReportEarlyAnswer() {
    // The download command is over before the box opens, so that nothing the unit sends while it is open
    // is taken for an answer to it.
    FinishUpload();
    if (CommandQueue && !CommandQueue->empty() && CommandQueue->front() == kDownloadCommand) {
        CommandQueue->pop_front();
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

void TMainForm::EndUpload(UploadEnd how) {
    const UploadState was = upload_;
    const bool underWay = UploadUnderWay();
    const bool reading = load_ != nullptr;
    load_.reset();
    FinishUpload();
    std::size_t requests = 0;
    if (CommandQueue) requests = std::erase(*CommandQueue, std::string(kDownloadCommand));
    ResetProgressBar();
    if (closed_) return;
    // The connection ended after the stream began and before the unit's final answer: the update failed.
    if (underWay && how == UploadEnd::Lost) ReportUpdateErrorLater();
    if (requests > 0 && was == UploadState::Requested) ReportLater(UploadEndedText(requestedFile_));
    if (reading) ReportLater(UploadEndedText(loadingFile_));
}
