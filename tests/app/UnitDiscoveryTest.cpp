// Discovery as the window does it: the Discover menu, the unit list and the reply endpoint, against
// simulated units on loopback addresses.

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "app/ActivityLight.h"
#include "discovery/UnitDiscovery.h"
#include "platform/DatagramEndpoint.h"
#include "sim/SimDiscovery.h"
#include "tests/support/FormFixture.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/PopupPick.h"
#include "tests/support/ProgramStart.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace Qt::Literals::StringLiterals;
using testsupport::RunFor;
using testsupport::StaticInterfaces;
using testsupport::WaitUntil;

namespace {

// Drives a whole TMainForm through discovery and checks what reaches its unit list, labels and
// connection. The Discovery fixture sets a fixed interface table, lets its base build the window,
// then wraps the receive handler so that tests can wait for a number of datagrams before they look
// at the list. Answers come from SimDiscovery objects that react to a real query, or from Answer,
// which sends a hand-made payload. Tests outside the fixture build their own window after holding
// a port, starting a simulator or entering another network. Addresses travel as 32-bit numbers,
// first octet highest: Ip(127, 3, 0, 1) is 0x7F030001.
constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// Two usable interfaces, both on loopback, so no query ever leaves the machine. 127.255.255.255 is the
// loopback network's broadcast: Linux delivers it to every socket bound to all addresses on the port.
InterfaceQuery LoopbackTable() {
    return {0,
            {{false, Ip(127, 0, 0, 1), Ip(255, 0, 0, 0)},
             {true, Ip(127, 0, 0, 1), Ip(255, 0, 0, 0)},
             {false, Ip(127, 3, 0, 1), Ip(255, 255, 0, 0)}}};
}

// One call of the receive handler as it was made. The size tells datagrams apart, for example the
// 6 bytes of the boot-mode query or the 2048 bytes of the longest answer that is delivered.
struct Delivery {
    int numberBytes;
    std::string fromIP;
};

class Discovery : public testsupport::FormFixture {
protected:
    void SetUp() override {
        // The table and the port choice are set before the base SetUp, since a window takes its
        // environment when it is constructed.
        interfaces = std::make_shared<StaticInterfaces>(LoopbackTable());
        replyPorts.reset();  // simulated units answer on the fixed port, and boot mode's query echoes there
        FormFixture::SetUp();
        // Comes last, as it replaces a handler of the window's endpoint and so needs the window to
        // exist.
        WatchDeliveries();
    }

    // Records every datagram the window's receiving endpoint hands to it, ignored ones included.
    void WatchDeliveries() {
        // The original handler is copied first and then lives inside its replacement. Calling the
        // member from the new lambda instead of the copy would recurse without end.
        auto handler = form->UDPRx->OnDataReceived;
        form->UDPRx->OnDataReceived = [this, handler](DatagramEndpoint* sender, int numberBytes,
                                                      const std::string& fromIP, int port) {
            // Recorded before the handler can decide to ignore the datagram. The handler runs in
            // the same call, so a test that sees the new count between two events also sees what
            // the handler did with that datagram.
            deliveries.push_back({numberBytes, fromIP});
            handler(sender, numberBytes, fromIP, port);
        };
    }

    // A datagram from `from` to the window's receive port, as a unit on that address would answer.
    void Answer(const QHostAddress& from, const std::string& payload) {
        QUdpSocket socket;
        // Port 0 lets the system pick a free source port; the source address is what makes the
        // datagram come from a given unit. A failed ASSERT leaves only this helper, and the
        // calling test then fails at its wait for the delivery.
        ASSERT_TRUE(socket.bind(from, 0));
        // The port is read at each call, so an answer still reaches the window after boot mode has
        // moved its endpoint.
        socket.writeDatagram(payload.data(), static_cast<qint64>(payload.size()), QHostAddress::LocalHost,
                             form->UDPRx->LocalPort());
    }
    bool WaitForDeliveries(std::size_t count) {
        // The count is the total since SetUp, not the number of new datagrams: a test that sends
        // one at a time waits for 1, then 2, then 3. More than asked for also ends the wait, so a
        // test that needs an exact number checks the size afterwards.
        return WaitUntil([&] { return deliveries.size() >= count; });
    }

    // The caller owns the result and has to keep it for as long as the unit should answer. The
    // check inside is an EXPECT because a fatal ASSERT cannot be used in a function that returns a
    // value.
    std::unique_ptr<sim::SimDiscovery> AnswerDiscovery(const QHostAddress& address,
                                                       sim::UnitDetails details = {}) {
        auto answering = std::make_unique<sim::SimDiscovery>(address, std::move(details));
        EXPECT_TRUE(answering->Listen()) << "the simulated unit cannot hear discovery";
        return answering;
    }

    void ClickDiscover(int entry) { form->Discover1->actions().at(entry)->trigger(); }

    // Line ends are kept, because an entry shows the answer's text as it came: a simulated unit
    // gives "address - Bench unit\r\n", a hand-made "UID:A,B" gives "address - B".
    std::vector<std::string> Entries() const {
        std::vector<std::string> entries;
        for (int i = 0; i < form->ComboBox1->count(); ++i)
            entries.push_back(ToBytes(form->ComboBox1->itemText(i)));
        return entries;
    }

    std::string UnitAddress(const sim::SimUnit& listed) const {
        return listed.Address().toString().toStdString();
    }

    std::vector<Delivery> deliveries;
};

TEST_F(Discovery, MakesOneEntryPerInterfaceAndQueriesTheChosenOnesBroadcast) {
    std::vector<QString> captions;
    for (QAction* entry : form->Discover1->actions()) captions.push_back(entry->text());
    EXPECT_EQ(captions,
              (std::vector<QString>{QStringLiteral("LAN0 - 127.0.0.1"), QStringLiteral("LAN1 - 127.3.0.1")}));

    // Bound to this one address, the socket gets only datagrams sent to 127.3.255.255. A query
    // sent to the first interface's broadcast would not arrive here, so receiving anything shows
    // that entry 1 used its own network.
    QUdpSocket secondNetwork;
    ASSERT_TRUE(secondNetwork.bind(QHostAddress(QStringLiteral("127.3.255.255")), kQueryPort));
    ClickDiscover(1);
    EXPECT_EQ(form->TxPanel->Tag, 1);
    ASSERT_TRUE(WaitUntil([&] { return secondNetwork.hasPendingDatagrams(); }));
    // The buffer is larger than the 7 bytes of the query, so extra bytes would show in the
    // comparison instead of being cut off to fit.
    QByteArray query(64, '\0');
    query.resize(secondNetwork.readDatagram(query.data(), query.size()));
    EXPECT_EQ(query, QByteArrayLiteral("UID:!\r\n"));
}

TEST_F(Discovery, AnsweringUnitsAreListedInArrivalOrderAndTheFirstIsConnectedTo) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    auto first = AnswerDiscovery(unit->Address(), unit->details);
    std::vector<std::unique_ptr<sim::SimDiscovery>> others;
    for (int i = 1; i <= 2; ++i) {
        others.push_back(
            AnswerDiscovery(testsupport::FreshLoopbackAddress(), {.name = "Unit " + std::to_string(i)}));
        others.back()->replyDelay = i * 60ms;
    }
    ClickDiscover(0);
    EXPECT_FALSE(form->Connect2->isEnabled());
    ASSERT_TRUE(WaitUntil([&] { return form->ComboBox1->count() == 3; }));
    const auto address = [](const sim::SimDiscovery& answering) {
        return answering.Address().toString().toStdString();
    };
    EXPECT_EQ(Entries(), (std::vector<std::string>{address(*first) + " - Bench unit\r\n",
                                                   address(*others[0]) + " - Unit 1\r\n",
                                                   address(*others[1]) + " - Unit 2\r\n"}));
    EXPECT_EQ(form->ComboBox1->currentIndex(), 0);
    ASSERT_TRUE(WaitForQueries());
    EXPECT_EQ(Label("ProductLabel"), "VX-200");
    EXPECT_EQ(unit->Connections(), 1) << "the selection from code must not connect a second time";
    for (const auto* answering : {first.get(), others[0].get(), others[1].get()})
        EXPECT_EQ(answering->Received(), std::vector<std::string>{"UID:!\r\n"});
}

TEST_F(Discovery, ADiscoverClickWhileConnectedEndsTheConnectionFirst) {
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    ClickDiscover(0);
    EXPECT_FALSE(form->ClientSocket->Active());
    EXPECT_EQ(Status(), "Disconnected");
    for (const char* label : {"ProductLabel", "SerialNumLabel", "VerLabel", "MACLabel", "NameLabel"})
        EXPECT_EQ(Label(label), "") << label;
    EXPECT_EQ(form->ComboBox1->count(), 0);
    EXPECT_EQ(form->ComboBox1->currentIndex(), -1);
    // Nothing can be polled for an event that must not happen, so the test lets 150 ms of events
    // pass and then looks again. No simulated unit answers discovery here, which keeps the list
    // empty.
    RunFor(150ms);
    EXPECT_FALSE(form->Connect2->isEnabled()) << "no answer came";
    EXPECT_FALSE(form->ClientSocket->Active()) << "emptying the list must not reconnect";
}

TEST_F(Discovery, DatagramsFromTheHostsOwnAddressesAreIgnoredWhateverTheyHold) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    form->TimerLED->stop();  // so the receive-activity flag stays as the handler left it
    Answer(QHostAddress(QStringLiteral("127.0.0.1")), "UID:A,own");
    Answer(QHostAddress(QStringLiteral("127.3.0.1")), "UID:A,own too");
    ASSERT_TRUE(WaitForDeliveries(2));
    EXPECT_EQ(form->RxPanel->Tag, 1) << "set for ignored datagrams too";
    Answer(unit->Address(), "UID:A,B");
    ASSERT_TRUE(WaitForDeliveries(3));
    EXPECT_EQ(Entries(), std::vector<std::string>{UnitAddress(*unit) + " - B"});
}

TEST_F(Discovery, TheEchoOfOurOwnBootModeQueryMakesNoEntry) {
    form->BootMode1->trigger();
    ClickDiscover(0);
    ASSERT_TRUE(WaitForDeliveries(1)) << "the boot-mode query comes back on the receive port";
    EXPECT_EQ(deliveries.front().numberBytes, 6);
    EXPECT_EQ(deliveries.front().fromIP, "127.0.0.1");
    RunFor(50ms);
    EXPECT_EQ(form->ComboBox1->count(), 0);
}

TEST_F(Discovery, AnAnswerBeforeAnyDiscoverIsListedSelectedAndConnectedTo) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    Answer(unit->Address(), "UID:A,B\r\n");
    ASSERT_TRUE(WaitUntil([&] { return form->ComboBox1->count() == 1; }));
    EXPECT_EQ(ToBytes(form->ComboBox1->currentText()), UnitAddress(*unit) + " - B\r\n");
    EXPECT_TRUE(WaitUntil([&] { return form->ClientSocket->Active(); }));
}

TEST_F(Discovery, OnlyExactUidAnswersBecomeEntriesCutAtTheirFirstZeroByte) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    for (const std::string& payload : {"VER:1"s, "uid:A,B"s, "UID"s, "UID:A,B\0C,D"s})
        Answer(unit->Address(), payload);
    ASSERT_TRUE(WaitForDeliveries(4));
    EXPECT_EQ(Entries(), std::vector<std::string>{UnitAddress(*unit) + " - B"});
}

TEST_F(Discovery, ASecondAnswerFromTheSameUnitIsListedAgainAndTheSelectionStays) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    Answer(unit->Address(), "UID:A,B");
    ASSERT_TRUE(WaitForDeliveries(1));
    Answer(unit->Address(), "UID:A,B");
    ASSERT_TRUE(WaitForDeliveries(2));
    EXPECT_EQ(Entries(), std::vector<std::string>(2, UnitAddress(*unit) + " - B"));
    EXPECT_EQ(form->ComboBox1->currentIndex(), 0);
    ASSERT_TRUE(WaitForQueries());
    EXPECT_EQ(unit->Connections(), 1);
}

// The user picks an entry in the unit list's popup: another one moves the connection to its unit, the one
// already selected changes nothing, not even an upload under way.
struct PickCase {
    testsupport::Pick how;
    bool sameEntry;
};

// googletest finds this function by argument-dependent lookup and uses it to describe the case in
// messages. Without it the parameter would be printed as raw bytes.
void PrintTo(const PickCase& c, std::ostream* out) {
    *out << testsupport::PickName(c.how) << (c.sameEntry ? " on the selected entry" : " on another entry");
}

class UnitListPick : public Discovery, public ::testing::WithParamInterface<PickCase> {};

TEST_P(UnitListPick, MovesTheConnectionOnlyWhenTheSelectionChanges) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    form->show();
    auto second = StartUnit({.name = "Second"});
    unit->faults.silent.insert("DWN:");  // so the upload stays requested, "DWN:" queued
    Answer(unit->Address(), "UID:A,B");
    ASSERT_TRUE(WaitForDeliveries(1));
    Answer(second->Address(), "UID:A,C");
    ASSERT_TRUE(WaitForDeliveries(2));
    ASSERT_TRUE(WaitForQueries());
    QTemporaryDir folder;
    const QString firmware = folder.filePath(QStringLiteral("firmware.hex"));
    std::ofstream(firmware.toStdString(), std::ios::binary) << "a\r\n";
    dialogs->files.push_back(firmware);
    form->UploadFile1->trigger();
    ASSERT_TRUE(WaitUntil([&] { return unit->CommandLines().size() == 5; }));

    ASSERT_NO_FATAL_FAILURE(
        testsupport::PickInPopup(form->ComboBox1, GetParam().sameEntry ? 0 : 1, GetParam().how));
    if (GetParam().sameEntry) {
        RunFor(150ms);
        EXPECT_EQ(form->ComboBox1->currentIndex(), 0);
        EXPECT_EQ(unit->Connections(), 1);
        EXPECT_EQ(unit->OpenConnections(), 1) << "the connection was dropped";
        EXPECT_EQ(Status(), "Connected");
        EXPECT_EQ(Label("ProductLabel"), "VX-200");
        EXPECT_EQ(*form->CommandQueue, std::deque<std::string>{"DWN:"}) << "the upload under way ended";
        EXPECT_EQ(second->Connections(), 0);
    } else {
        ASSERT_TRUE(WaitUntil([&] { return second->Connections() == 1 && form->ClientSocket->Active(); }));
        EXPECT_EQ(form->ComboBox1->currentIndex(), 1);
        EXPECT_TRUE(WaitUntil([&] { return unit->OpenConnections() == 0; }));
        ASSERT_TRUE(WaitForQueries());
        EXPECT_EQ(Label("NameLabel"), "Second\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Picks, UnitListPick,
                         ::testing::Values(PickCase{testsupport::Pick::Click, true},
                                           PickCase{testsupport::Pick::Return, true},
                                           PickCase{testsupport::Pick::Click, false},
                                           PickCase{testsupport::Pick::Return, false}),
                         [](const ::testing::TestParamInfo<PickCase>& param) {
                             // googletest allows only letters, digits and underscores in a test
                             // name, so the text from PrintTo with its spaces cannot serve here.
                             return std::string(testsupport::PickName(param.param.how)) +
                                    (param.param.sameEntry ? "TheSelectedEntry" : "AnotherEntry");
                         });

TEST_F(Discovery, DatagramsLongerThanTheBufferNeverBecomeEntries) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    const auto padded = [](std::size_t size) { return "UID:A," + std::string(size - 6, 'n'); };
    Answer(unit->Address(), padded(2049));
    Answer(unit->Address(), padded(2048));
    ASSERT_TRUE(WaitForDeliveries(1));
    RunFor(50ms);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries.front().numberBytes, 2048);
    EXPECT_EQ(Entries(), std::vector<std::string>{UnitAddress(*unit) + " - " + std::string(2042, 'n')});
}

TEST_F(Discovery, BootModeMovesBothPortsAndBackAgain) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    form->BootMode1->trigger();
    EXPECT_TRUE(form->BootMode1->isChecked());
    EXPECT_EQ(form->UDPTx->RemotePort, kBootPort);
    EXPECT_EQ(form->UDPRx->BoundPort(), kBootPort);
    Answer(unit->Address(), "UID:A,B");
    ASSERT_TRUE(WaitForDeliveries(1));
    EXPECT_EQ(Entries(), std::vector<std::string>{UnitAddress(*unit)})
        << "the boot-mode form: the address alone";

    form->BootMode1->trigger();
    EXPECT_FALSE(form->BootMode1->isChecked());
    EXPECT_EQ(form->UDPTx->RemotePort, kQueryPort);
    EXPECT_EQ(form->UDPRx->BoundPort(), kReplyPort);
    EXPECT_EQ(Entries().size(), 1u) << "the list stays as it is";
    auto answering = AnswerDiscovery(unit->Address(), unit->details);
    ClickDiscover(0);
    ASSERT_TRUE(WaitUntil([&] { return form->ComboBox1->count() == 1 && deliveries.size() == 2; }));
    EXPECT_EQ(answering->Received(), std::vector<std::string>{"UID:!\r\n"}) << "the seven-byte query again";
    EXPECT_EQ(Entries(), std::vector<std::string>{UnitAddress(*unit) + " - Bench unit\r\n"});
}

TEST(DiscoveryReceivePort, HeldByAnotherProgramIsNotReportedAndBreaksNothing) {
    QUdpSocket holder;
    // DontShareAddress makes the bind exclusive, so the window cannot get the same port.
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, kReplyPort, QAbstractSocket::DontShareAddress));
    auto dialogs = std::make_shared<testsupport::FakeDialogs>();
    TMainForm form(TMainForm::Environment{dialogs, std::make_shared<StaticInterfaces>(LoopbackTable())});
    EXPECT_FALSE(form.UDPRx->Bound());
    form.Discover1->actions().at(0)->trigger();
    form.BootMode1->trigger();
    // Boot mode uses kBootPort, which is not held here. Switching back at the next trigger tries
    // the held port again and ends up unbound, as at the start.
    EXPECT_TRUE(form.UDPRx->Bound()) << "a later re-bind to a free port succeeds";
    form.BootMode1->trigger();
    EXPECT_FALSE(form.UDPRx->Bound());
    RunFor(50ms);
    EXPECT_TRUE(dialogs->boxes.empty());
    form.close();
}

// Windows under test are given free reply ports, so that they run beside each other and beside a program
// that holds the fixed ones.
TEST(DiscoveryReceivePort, GivenByTheEnvironmentIsBoundInBothModesWhileTheFixedOnesAreHeld) {
    // With both fixed ports held, Bound() can be true only through the ports given in the
    // environment.
    QUdpSocket normal, boot;
    ASSERT_TRUE(normal.bind(QHostAddress::AnyIPv4, kReplyPort, QAbstractSocket::DontShareAddress));
    ASSERT_TRUE(boot.bind(QHostAddress::AnyIPv4, kBootPort, QAbstractSocket::DontShareAddress));
    TMainForm form(TMainForm::Environment{std::make_shared<testsupport::FakeDialogs>(),
                                          std::make_shared<StaticInterfaces>(), testsupport::kAnyFreePorts});
    EXPECT_TRUE(form.UDPRx->Bound());
    form.BootMode1->trigger();
    EXPECT_TRUE(form.UDPRx->Bound()) << "in boot mode";
    EXPECT_EQ(form.UDPTx->RemotePort, kBootPort) << "queries still go to the units' port";
    form.close();
}

TEST(VarnelSimProgram, IsDiscoveredSelectedAndRead) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    const QHostAddress address = testsupport::FreshLoopbackAddress();
    QProcess simulator;
    simulator.start(QStringLiteral(VARNEL_SIM_PATH),
                    {QStringLiteral("--address"), address.toString(), QStringLiteral("--product"),
                     QStringLiteral("VX-900"), QStringLiteral("--name"), QStringLiteral("Line 3")});
    ASSERT_TRUE(testsupport::Started(simulator)) << "varnel-sim did not start";

    TMainForm form(TMainForm::Environment{std::make_shared<testsupport::FakeDialogs>(),
                                          std::make_shared<StaticInterfaces>(LoopbackTable())});
    form.Discover1->actions().at(0)->trigger();
    ASSERT_TRUE(WaitUntil([&] { return form.CommandQueue->empty() && !form.VerLabel->text().isEmpty(); }));
    EXPECT_EQ(ToBytes(form.ComboBox1->currentText()), address.toString().toStdString() + " - Line 3\r\n");
    EXPECT_EQ(form.ProductLabel->text(), QStringLiteral("VX-900"));
    form.close();
    simulator.kill();
    simulator.waitForFinished();
}

}  // namespace
