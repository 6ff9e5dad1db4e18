// The conversation with one unit: its connection, the queue of commands sent one at a time, and the
// routing of each reply by the command at the head of the queue.

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QTimer>

#include "app/ActivityLight.h"
#include "app/MainForm.h"
#include "protocol/ReplyText.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Commands are plain ASCII; a-z to A-Z is all the upper-casing they need, whatever the locale.
std::string UpperCased(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

void TMainForm::QueueCommand(const std::string& text) { CommandQueue->push_back(text); }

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
    ClientSocket->SetActive(false);
    Connect2->setEnabled(true);
    UploadFile1->setEnabled(false);
    for (QLabel* label : {ProductLabel, SerialNumLabel, VerLabel, MACLabel, NameLabel}) label->clear();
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
    QueueCommand(BootMode() ? "UID:" : "UID:?");
    QueueCommand("SER:");
    QueueCommand("MAC:");
    QueueCommand("VER:");
}

void TMainForm::ClientSocketDisconnect() {
    SetTimerEnabled(Timer, false);
    StatusText->setText(u"Disconnected"_s);
    Connect2->setEnabled(true);
    Disconnect1->setEnabled(false);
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
    std::string head = UpperCased(CommandQueue->front());
    const std::string keyword = TakeKeyword(head);
    bool done = false;
    if (keyword == "DWN")
        done = HandleDownloadReply(reply);
    else if (keyword == "UID")
        done = HandleUidReply(reply);
    else if (keyword == "SER")
        done = HandleSerialReply(reply);
    else if (keyword == "MAC")
        done = HandleMacReply(reply);
    else if (keyword == "VER")
        done = HandleVersionReply(reply);
    else {
        const std::string own = TakeKeyword(reply);
        done = own == "ACK" || own == "NAK" || own == "ERR";
    }
    // A handler may have run a nested loop (a message box, the firmware stream) in which the window closed,
    // or a later reply completed this very command, or its connection's end dropped it.
    if (!done || !CommandQueue || commandsRemoved_ != removedBefore) return;
    CommandQueue->pop_front();
    ++commandsRemoved_;
    SetTimerEnabled(Timer, true);
}

bool TMainForm::HandleUidReply(std::string& reply) {
    if (TakeKeyword(reply) != "UID") return false;
    ProductLabel->setText(ToText(TakeField(reply, ',')));
    TakeField(reply, ',');
    NameLabel->setText(ToText(TakeField(reply, ',')));
    return true;
}

bool TMainForm::HandleSerialReply(std::string& reply) {
    if (TakeKeyword(reply) != "SER") return false;
    SerialNumLabel->setText(ToText(TakeField(reply, ',')));
    return true;
}

bool TMainForm::HandleVersionReply(std::string& reply) {
    if (TakeKeyword(reply) != "VER") return false;
    std::string version = TakeField(reply, ',');
    if (BootMode()) version = TakeField(reply, ',');
    VerLabel->setText(ToText(version));
    return true;
}

bool TMainForm::HandleMacReply(std::string& reply) {
    if (TakeKeyword(reply) != "MAC") return false;
    MACLabel->setText(ToText(FormatMac(TakeField(reply, ','))));
    return true;
}
