// Any datagram, from any sender, to the window's receiving endpoint. The bytes take the real road:
// a UDP socket on loopback, DatagramEndpoint, UDPRxDataReceived, UnitListEntry, the unit list. The list
// must then hold exactly the entry that the answer rule gives, checked against the rule stated another
// way, and the pure rule is checked on the whole input, however long.
// Input: byte 0 picks boot mode (bit 0) and whether the sender is the host's own address (bit 1); the
// rest is the payload.

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QTimer>
#include <QUdpSocket>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/ActivityLight.h"
#include "app/MainForm.h"
#include "discovery/UnitDiscovery.h"
#include "fuzz/FuzzApplication.h"
#include "platform/DatagramEndpoint.h"
#include "tests/support/FakeDialogs.h"

using fuzzsupport::Check;

namespace {

constexpr std::uint32_t kOwnAddress = 0x7F000001;   // 127.0.0.1, the one interface of the fuzzed host
constexpr std::uint32_t kUnitAddress = 0x7F000002;  // 127.0.0.2, a unit
constexpr std::string_view kKeeper = "127.0.0.9";   // an entry already selected, so no answer connects

class OwnInterface : public InterfaceSource {
public:
    InterfaceQuery Query() override { return {0, {{false, kOwnAddress, 0xFF000000}}}; }
};

struct Window {
    std::shared_ptr<testsupport::FakeDialogs> dialogs = std::make_shared<testsupport::FakeDialogs>();
    std::unique_ptr<TMainForm> form;
    QUdpSocket own;
    QUdpSocket unit;
    int deliveries = 0;
};

Window& Started() {
    static Window* window = [] {
        fuzzsupport::StartApplication();
        auto* w = new Window;  // lives as long as the process
        // Reply ports of the system's choice: the fixed ones may be held by a test running beside us.
        w->form = std::make_unique<TMainForm>(
            TMainForm::Environment{w->dialogs, std::make_shared<OwnInterface>(), TMainForm::ReplyPorts{0, 0}});
        w->form->TimerLED->stop();
        Check(w->form->UDPRx->Bound(), "the receiving endpoint is bound");
        Check(w->own.bind(QHostAddress(kOwnAddress), 0) && w->unit.bind(QHostAddress(kUnitAddress), 0),
              "senders on loopback");
        auto handler = w->form->UDPRx->OnDataReceived;
        w->form->UDPRx->OnDataReceived = [w, handler](DatagramEndpoint* sender, int numberBytes,
                                                      const std::string& fromIP, int port) {
            ++w->deliveries;
            handler(sender, numberBytes, fromIP, port);
        };
        return w;
    }();
    return *window;
}

// The answer rule read straight off its description: up to the first zero byte; "UID:" in front; the
// address alone in boot mode, else the address, " - " and the text between the first and second comma.
std::optional<std::string> ExpectedEntry(std::string_view payload, const std::string& fromIP, bool bootMode) {
    payload = payload.substr(0, payload.find('\0'));
    if (!payload.starts_with("UID:")) return std::nullopt;
    if (bootMode) return fromIP;
    std::string_view value = payload.substr(4);
    const auto first = value.find(',');
    std::string_view name = first == std::string_view::npos ? std::string_view() : value.substr(first + 1);
    name = name.substr(0, name.find(','));
    return fromIP + " - " + std::string(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Window& w = Started();
    if (size < 1) return 0;
    const bool bootMode = (data[0] & 1) != 0;
    const bool fromOwn = (data[0] & 2) != 0;
    const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    for (const std::string fromIP : {"192.168.1.50", "10.0.0.7"})
        Check(UnitListEntry(payload, fromIP, bootMode) == ExpectedEntry(payload, fromIP, bootMode),
              "the answer rule");

    // A longer datagram is dropped unseen by the endpoint; that path has its own test.
    if (payload.size() > static_cast<std::size_t>(DatagramEndpoint::kMaxDatagram)) return 0;
    TMainForm& form = *w.form;
    form.BootMode1->setChecked(bootMode);
    form.ComboBox1->clear();
    form.ComboBox1->addItem(QString::fromLatin1(kKeeper));
    form.RxPanel->Tag = 0;
    w.deliveries = 0;
    QUdpSocket& sender = fromOwn ? w.own : w.unit;
    Check(sender.writeDatagram(payload.data(), static_cast<qint64>(payload.size()), QHostAddress::LocalHost,
                               form.UDPRx->BoundPort()) == static_cast<qint64>(payload.size()),
          "the datagram is sent");
    const QDeadlineTimer deadline(5000);
    while (w.deliveries == 0) {
        Check(!deadline.hasExpired(), "the datagram is delivered");
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

    Check(w.deliveries == 1 && form.RxPanel->Tag == 1, "one delivery, seen by the receive light");
    const std::string fromIP = fromOwn ? "127.0.0.1" : "127.0.0.2";
    const auto expected = fromOwn ? std::nullopt : ExpectedEntry(payload, fromIP, bootMode);
    Check(form.ComboBox1->count() == (expected ? 2 : 1), "an entry exactly for an accepted answer");
    if (expected) Check(form.ComboBox1->itemText(1) == ToText(*expected), "the entry's text, as its bytes read");
    Check(form.ComboBox1->currentIndex() == 0, "the selection stays");
    Check(!form.ClientSocket->Active() && form.StatusText->text().isEmpty(), "no connection is started");
    Check(w.dialogs->boxes.empty(), "no error box");
    return 0;
}
