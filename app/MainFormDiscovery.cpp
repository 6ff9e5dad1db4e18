// Discovery: the Discover entries, the broadcast query, answers becoming unit list entries, and the boot
// mode switch that moves all of it to the boot loader's port and forms.

#include <QAction>
#include <QComboBox>
#include <QMenu>

#include "app/ActivityLight.h"
#include "app/MainForm.h"
#include "discovery/InterfaceList.h"
#include "discovery/UnitDiscovery.h"
#include "platform/DatagramEndpoint.h"
#include "platform/TcpClient.h"

using namespace Qt::Literals::StringLiterals;

void TMainForm::CreateDatagramEndpoints() {
    UDPTx = new DatagramEndpoint(0, DatagramEndpoint::Broadcast::Allowed, this);
    UDPTx->setObjectName(u"UDPTx"_s);
    UDPTx->RemotePort = DiscoveryFor(false).queryPort;
    UDPRx = new DatagramEndpoint(ReplyPort(false), DatagramEndpoint::Broadcast::Refused, this);
    UDPRx->setObjectName(u"UDPRx"_s);
    UDPRx->OnDataReceived = [this](DatagramEndpoint* sender, int numberBytes, const std::string& fromIP,
                                   int port) {
        Guarded([&] { UDPRxDataReceived(sender, numberBytes, fromIP, port); });
    };
    UDPRx->OnDataDiscarded = [this](DatagramEndpoint*) { Guarded([this] { UDPRxDataDiscarded(); }); };
}

void TMainForm::MakeDiscoverEntries() {
    for (std::int32_t n = 0; n < Interfaces->Count(); ++n) {
        QAction* entry =
            Discover1->addAction(u"LAN%1 - %2"_s.arg(n).arg(ToText(*Interfaces->AddressText(n))));
        connect(entry, &QAction::triggered, this, [this, entry] { Guarded([&] { Discover1Click(entry); }); });
    }
    // An empty submenu would open as an invisible popup that takes the next click for itself. Without
    // one, "&Discover" stays in the menu bar, enabled, and clicking it does nothing.
    if (Interfaces->Count() == 0) Discover1->menuAction()->setMenu(static_cast<QMenu*>(nullptr));
}

void TMainForm::Discover1Click(QAction* Sender) {
    Disconnect1Click();
    // An attempt still under way would connect to a unit that the emptied list no longer shows.
    if (ClientSocket->Pending()) EndConnection();
    Connect2->setEnabled(false);
    const auto i = static_cast<std::int32_t>(Discover1->actions().indexOf(Sender));
    ComboBox1->clear();
    UDPTx->RemoteHost = Interfaces->BroadcastText(i).value_or(std::string());
    const std::string_view query = DiscoveryFor(BootMode()).query;
    UDPTx->SendBuffer(query.data(), static_cast<int>(query.size()));
    TxPanel->Tag = 1;
}

void TMainForm::UDPRxDataReceived(DatagramEndpoint* Sender, int NumberBytes, const std::string& FromIP, int) {
    RxPanel->Tag = 1;
    if (IsOwnAddress(*Interfaces, FromIP)) return;
    const std::string payload = Sender->ReadBytes(NumberBytes);
    // A recording keeps every answer with the query it answered, so that a replay can answer it again.
    if (ClientSocket->Tap) ClientSocket->Tap->Discovered(FromIP, DiscoveryFor(BootMode()).query, payload);
    const auto entry = UnitListEntry(payload, FromIP, BootMode());
    if (!entry) return;
    // Qt selects the first item put into an empty list by itself, so the selection is looked at before.
    const bool hadSelection = ComboBox1->currentIndex() >= 0;
    ComboBox1->addItem(ToText(*entry));
    if (!hadSelection) {
        ComboBox1->setCurrentIndex(0);  // from code: the list's own change signal is not bound
        ComboBox1Change();
    }
    Connect2->setEnabled(true);
}

// A datagram too long to be an answer is no reply, but it did arrive: every arrival lights the light.
void TMainForm::UDPRxDataDiscarded() {
    RxPanel->Tag = 1;
}

void TMainForm::ComboBox1Change() {
    if (ComboBox1->currentIndex() < 0) return;
    Disconnect1Click();
    Connect2Click();
}

void TMainForm::BootMode1Click() {
    BootMode1->setChecked(!BootMode1->isChecked());
    const DiscoveryMode mode = DiscoveryFor(BootMode());
    UDPTx->RemotePort = mode.queryPort;
    UDPRx->SetLocalPort(ReplyPort(BootMode()));
}

std::uint16_t TMainForm::ReplyPort(bool bootMode) const {
    if (!replyPorts_) return DiscoveryFor(bootMode).replyPort;
    return bootMode ? replyPorts_->boot : replyPorts_->normal;
}
