// The reply dispatch on any chunk a unit may send, with each kind of command at the head of the queue.
// A window on the offscreen platform is connected over loopback to a peer that writes the input as one
// chunk, so the bytes take the real road: TcpClient, ClientSocketRead, the reply handler, the labels.
// Input: byte 0 picks the head (low four bits) and boot mode (bit 4); the rest is the chunk.

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ActivityLight.h"
#include "app/MainForm.h"
#include "fuzz/FuzzApplication.h"
#include "tests/support/FakeDialogs.h"
#include "tests/support/LoopbackAddress.h"

using fuzzsupport::Check;

namespace {

// Every head the dispatch routes differently, in the letter cases the queue may hold.
constexpr std::array<std::string_view, 10> kHeads = {
    "UID:?", "UID:", "SER:", "MAC:", "VER:", "DWN:", "uid:?", "ser:", "NOP:", ""};

struct Connection {
    std::shared_ptr<testsupport::FakeDialogs> dialogs = std::make_shared<testsupport::FakeDialogs>();
    std::unique_ptr<TMainForm> form;
    QTcpServer server;
    QTcpSocket* peer = nullptr;
    int reads = 0;
};

template <class Condition>
bool RunEventsUntil(Condition condition) {
    const QDeadlineTimer deadline(5000);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return true;
}

// One window connected to one peer for the whole run; each input is one more chunk on it.
Connection& Connected() {
    static Connection* connection = [] {
        fuzzsupport::StartApplication();
        auto* c = new Connection;  // lives as long as the process
        c->form = std::make_unique<TMainForm>(
            TMainForm::Environment{c->dialogs, std::make_shared<fuzzsupport::NoInterfaces>()});
        QHostAddress address;
        for (int attempt = 0; attempt < 20 && !c->server.isListening(); ++attempt) {
            address = testsupport::FreshLoopbackAddress();
            c->server.listen(address, TcpClient::kUnitPort);
        }
        Check(c->server.isListening(), "a loopback address to listen on");
        c->form->TimerLED->stop();  // it would clear the receive flag under our feet
        c->form->ComboBox1->addItem(address.toString() + QStringLiteral(" - fuzz"));
        c->form->Guarded([c] { c->form->Connect2Click(); });
        Check(RunEventsUntil(
                  [c] { return c->form->ClientSocket->Active() && c->server.hasPendingConnections(); }),
              "the window connects");
        c->peer = c->server.nextPendingConnection();
        QObject::connect(c->peer, &QTcpSocket::readyRead, c->peer, [c] { c->peer->readAll(); });
        auto dispatch = c->form->ClientSocket->OnRead;
        c->form->ClientSocket->OnRead = [c, dispatch] {
            ++c->reads;
            dispatch();
        };
        return c;
    }();
    return *connection;
}

std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return upper;
}

std::vector<std::string> Labels(const TMainForm& form) {
    std::vector<std::string> texts;
    for (const QLabel* label :
         {form.ProductLabel, form.SerialNumLabel, form.VerLabel, form.MACLabel, form.NameLabel})
        texts.push_back(ToBytes(label->text()));
    return texts;
}

// Which of Labels() a reply to the head may change.
std::vector<bool> Writable(const std::string& keyword) {
    return {keyword == "UID", keyword == "SER", keyword == "VER", keyword == "MAC", keyword == "UID"};
}

std::string WithoutColons(std::string text) {
    std::erase(text, ':');
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Connection& c = Connected();
    if (size < 2) return 0;
    TMainForm& form = *c.form;
    const std::string head(kHeads[(data[0] & 0x0F) % kHeads.size()]);
    const std::string chunk(reinterpret_cast<const char*>(data + 1), size - 1);

    form.BootMode1->setChecked((data[0] & 0x10) != 0);
    *form.CommandQueue = {head, "VER:"};
    form.Timer->stop();
    const std::vector<std::string> before = Labels(form);
    c.reads = 0;
    c.peer->write(chunk.data(), static_cast<qint64>(chunk.size()));
    c.peer->flush();
    Check(RunEventsUntil([&c] { return c.reads > 0; }), "the chunk is read");
    QCoreApplication::processEvents();

    Check(form.ClientSocket->Active(), "the connection stays up");
    Check(c.dialogs->Texts(testsupport::FakeDialogs::Kind::Error).empty(), "no error box");
    c.dialogs->boxes.clear();  // the download's own "Update" boxes are allowed
    const bool accepted = form.CommandQueue->size() == 1;
    Check(accepted || *form.CommandQueue == std::deque<std::string>{head, "VER:"},
          "the head goes or stays whole");
    Check(form.Timer->isActive() == accepted, "the timer runs again exactly when the head is done");
    if (c.reads != 1) return 0;  // the chunk came in pieces: each was a reply of its own

    // What the routing table says of a whole chunk.
    const auto colon = chunk.find(':');
    const bool hasKeyword = colon != std::string::npos;
    const std::string replyKeyword = hasKeyword ? chunk.substr(0, colon) : std::string();
    const std::string headKeyword = Upper(head.substr(0, head.find(':')));
    const bool routed =
        headKeyword == "UID" || headKeyword == "SER" || headKeyword == "MAC" || headKeyword == "VER";
    const bool isReply = chunk.find('\r') != std::string::npos;
    if (headKeyword != "DWN") {
        const bool expected =
            isReply && hasKeyword &&
            (routed ? replyKeyword == headKeyword
                    : replyKeyword == "ACK" || replyKeyword == "NAK" || replyKeyword == "ERR");
        Check(accepted == expected, "accepted exactly as the routing table says");
    }

    const std::vector<std::string> after = Labels(form);
    const std::vector<bool> writable = Writable(accepted ? headKeyword : std::string());
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (!writable[i]) {
            Check(after[i] == before[i], "a label outside the reply's handler is left alone");
        } else if (i == 3) {
            Check(WithoutColons(chunk).find(WithoutColons(after[i])) != std::string::npos,
                  "the MAC comes from the chunk");
        } else {
            Check(chunk.find(after[i]) != std::string::npos, "a label shows a piece of the chunk");
        }
    }
    return 0;
}
