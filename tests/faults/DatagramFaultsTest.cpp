// Datagrams that are no answer at all reaching the window's receiving endpoint.

#include <QComboBox>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ActivityLight.h"
#include "platform/DatagramEndpoint.h"
#include "tests/support/FormFixture.h"
#include "tests/support/Wait.h"
#include "tests/support/LoopbackAddress.h"

using namespace std::chrono_literals;
using testsupport::RunFor;
using testsupport::WaitUntil;

namespace {

class DatagramFaults : public testsupport::FormFixture {
protected:
    // Each call uses a new socket bound to the unit's own address, so the form sees the datagram
    // as coming from the unit, with a source port the system picks.
    void Send(const std::string& payload) {
        QUdpSocket socket;
        ASSERT_TRUE(socket.bind(unit->Address(), 0));
        ASSERT_EQ(socket.writeDatagram(payload.data(), static_cast<qint64>(payload.size()),
                                       QHostAddress::LocalHost, form->UDPRx->BoundPort()),
                  static_cast<qint64>(payload.size()));
    }
};

TEST_F(DatagramFaults, EmptyZeroFilledAndOverlongDatagramsMakeNoEntryAndTheNextAnswerStillConnects) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    ASSERT_TRUE(form->UDPRx->Bound());
    int deliveries = 0;
    auto handler = form->UDPRx->OnDataReceived;
    form->UDPRx->OnDataReceived = [&](DatagramEndpoint* sender, int numberBytes, const std::string& fromIP,
                                      int port) {
        ++deliveries;
        handler(sender, numberBytes, fromIP, port);
    };

    Send("");
    ASSERT_TRUE(WaitUntil([&] { return deliveries == 1; }));
    EXPECT_EQ(form->RxPanel->Tag, 1) << "an empty datagram is still seen arriving";
    Send(std::string(DatagramEndpoint::kMaxDatagram, '\0'));
    Send("UID:A," + std::string(DatagramEndpoint::kMaxDatagram + 1 - 6, 'n'));
    Send("UID:A,B");
    ASSERT_TRUE(WaitUntil([&] { return deliveries == 3; }));
    RunFor(50ms);
    EXPECT_EQ(deliveries, 3) << "the overlong datagram must not be handed on";

    ASSERT_EQ(form->ComboBox1->count(), 1);
    EXPECT_EQ(ToBytes(form->ComboBox1->itemText(0)), unit->Address().toString().toStdString() + " - B");
    EXPECT_TRUE(WaitForQueries()) << "the one real answer is connected to and read";
    EXPECT_TRUE(dialogs->boxes.empty());
}

}  // namespace
