// The conversation with one unit: its connection, the queue of commands sent one at a time, and what each
// reply, dispatched against the command at the head of the queue, does to the window.

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QTimer>

#include <optional>
#include <utility>

#include "app/ActivityLight.h"
#include "app/MainForm.h"
#include "protocol/Commands.h"
#include "protocol/ReplyRouting.h"
#include "protocol/ReplyText.h"

using namespace Qt::Literals::StringLiterals;

void TMainForm::QueueCommand(const std::string& text) {
    CommandQueue->push_back(text);
}

void TMainForm::SendCommand(const std::string& text) {
    std::string line = text;
    line += kLineEnd;
    TxPanel->Tag = 1;
    ClientSocket->SendText(line);  // a command taken in part, or not at all, still counts as sent
}

void TMainForm::Connect2Click() {
    if (ClientSocket->Active()) return;
    ClientSocket->Address = ToBytes(ComboBox1->currentText());
    ClientSocket->SetActive(true);
    Connect2->setEnabled(false);
    UploadFile1->setEnabled(true);
}

void TMainForm::Disconnect1Click() {
    if (!ClientSocket->Active()) return;
    EndConnection();
}

void TMainForm::EndConnection() {
    const bool wasActive = ClientSocket->Active();
    CloseConnection();
    // A given-up attempt raises no disconnect of its own.
    if (!wasActive) ClientSocketDisconnect();
    Connect2->setEnabled(true);
    UploadFile1->setEnabled(false);
    for (QLabel* label : {ProductLabel, SerialNumLabel, VerLabel, MACLabel, NameLabel}) label->clear();
}

void TMainForm::CloseConnection() {
    if (!UploadUnderWay()) {
        ClientSocket->SetActive(false);
        return;
    }
    // The technician's stop: the upload ends before the connection does, so that its end is not taken
    // for the unit's.
    EndUpload(UploadEnd::Stopped);
    ClientSocket->Abort();
}

void TMainForm::ClientSocketConnecting() {
    StatusText->setText(u"Connecting..."_s);
    // Whatever was requested before belongs to no connection that can still take it.
    EndUpload(UploadEnd::Stopped);
}

void TMainForm::ClientSocketConnect() {
    StatusText->setText(u"Connected"_s);
    Connect2->setEnabled(false);
    Disconnect1->setEnabled(true);
    UploadFile1->setEnabled(true);
    SetTimerEnabled(Timer, true);
    for (const std::string_view query : DetailQueries(BootMode())) QueueCommand(std::string(query));
}

void TMainForm::ClientSocketDisconnect() {
    SetTimerEnabled(Timer, false);
    StatusText->setText(u"Disconnected"_s);
    Connect2->setEnabled(true);
    Disconnect1->setEnabled(false);
    // With neither a connection nor an attempt under way, a file chosen would have no unit to go to.
    UploadFile1->setEnabled(false);
    EndUpload(UploadEnd::Lost);
}

void TMainForm::ClientSocketError(SocketErrorStep, int& ErrorCode) {
    ClientSocketDisconnect();
    ErrorCode = 0;
}

void TMainForm::TimerTimer() {
    if (!ClientSocket->Active() || CommandQueue->empty()) return;
    SetTimerEnabled(Timer, false);
    SendCommand(CommandQueue->front());
}

void TMainForm::ClientSocketRead() {
    RxPanel->Tag = 1;
    const std::string chunk = ClientSocket->ReceiveText();
    std::optional<CommandInFlight> head;
    if (!CommandQueue->empty()) head = CommandInFlight{CommandQueue->front(), !Timer->isActive()};
    const DispatchedReply reply = DispatchReply(head, chunk, BootMode(), EarlyReplies::TakenByTheHead);
    if (!reply.Accepted()) return;

    bool done = true;
    if (reply.route == ReplyRoute::Download)
        done = HandleDownloadReply(reply.answer);
    else
        ShowDetails(reply.details);
    // The download's handler may have run a nested loop (a message box, the firmware stream) in which the
    // window closed; it reports its command done only when no later reply completed it meanwhile and no
    // connection's end dropped it.
    if (!done || !CommandQueue) return;
    CommandQueue->pop_front();
    SetTimerEnabled(Timer, true);
}

void TMainForm::ShowDetails(const DetailValues& details) {
    const std::pair<QLabel*, const std::optional<std::string>*> shown[] = {
        {ProductLabel, &details.product}, {SerialNumLabel, &details.serial}, {VerLabel, &details.firmware},
        {MACLabel, &details.mac},         {NameLabel, &details.name},
    };
    for (const auto& [label, value] : shown)
        if (*value) label->setText(ToText(**value));
}
