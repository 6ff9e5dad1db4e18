// The conversation with one unit: its connection, the queue of commands sent one at a time, and the
// routing of each reply by the command at the head of the queue.

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QTimer>

#include "app/ActivityLight.h"
#include "app/MainForm.h"
#include "protocol/Commands.h"
#include "protocol/ReplyRouting.h"
#include "protocol/ReplyText.h"
#include "protocol/UnitDetails.h"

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
    if (UploadUnderWay())
        ClientSocket->Abort();
    else
        ClientSocket->SetActive(false);
}

void TMainForm::ClientSocketConnecting() {
    StatusText->setText(u"Connecting..."_s);
    EndUpload();  // whatever was requested before belongs to no connection that can still take it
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
    EndUpload();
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
    std::string reply = ClientSocket->ReceiveText();
    if (!IsReplyChunk(reply) || CommandQueue->empty()) return;

    const std::uint64_t removedBefore = commandsRemoved_;
    bool done = false;
    switch (RouteReply(CommandQueue->front())) {
        case ReplyRoute::Download:
            done = HandleDownloadReply(reply);
            break;
        case ReplyRoute::Uid:
            done = HandleUidReply(reply);
            break;
        case ReplyRoute::Serial:
            done = HandleSerialReply(reply);
            break;
        case ReplyRoute::Mac:
            done = HandleMacReply(reply);
            break;
        case ReplyRoute::Version:
            done = HandleVersionReply(reply);
            break;
        case ReplyRoute::Acknowledgement:
            done = IsAcknowledgement(reply);
            break;
    }
    // A handler may have run a nested loop (a message box, the firmware stream) in which the window closed,
    // or a later reply completed this very command, or its connection's end dropped it.
    if (!done || !CommandQueue || commandsRemoved_ != removedBefore) return;
    CommandQueue->pop_front();
    ++commandsRemoved_;
    SetTimerEnabled(Timer, true);
}

bool TMainForm::HandleUidReply(std::string& reply) {
    const auto answer = ReadUidReply(reply);
    if (!answer) return false;
    ProductLabel->setText(ToText(answer->product));
    NameLabel->setText(ToText(answer->name));
    return true;
}

bool TMainForm::HandleSerialReply(std::string& reply) {
    const auto serial = ReadSerialReply(reply);
    if (!serial) return false;
    SerialNumLabel->setText(ToText(*serial));
    return true;
}

bool TMainForm::HandleVersionReply(std::string& reply) {
    const auto version = ReadVersionReply(reply, BootMode());
    if (!version) return false;
    VerLabel->setText(ToText(*version));
    return true;
}

bool TMainForm::HandleMacReply(std::string& reply) {
    const auto mac = ReadMacReply(reply);
    if (!mac) return false;
    MACLabel->setText(ToText(*mac));
    return true;
}
