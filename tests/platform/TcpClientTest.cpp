#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/PeerIntake.h"
#include "platform/SharedBytes.h"
#include "platform/TcpClient.h"
#include "tests/support/BarePeers.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/Wait.h"

using testsupport::RunFor;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

namespace {

// A peer on a fresh loopback address, and a client whose notifications are written down in order.
class TcpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        peerAddress = Listen(server);
        client.Address = peerAddress.toString().toStdString();
        // The texts also record Active() at the moment of the call. A notification raised in the
        // wrong state gets a different text, so comparing the list checks order and state
        // together.
        client.OnConnecting = [this] { events.push_back(client.Active() ? "connecting/active" : "connecting"); };
        client.OnConnect = [this] { events.push_back(client.Active() ? "connect" : "connect/inactive"); };
        client.OnDisconnect = [this] { events.push_back(client.Active() ? "disconnect/active" : "disconnect"); };
        client.OnRead = [this] { events.push_back("read"); };
        // The code is saved before it is set to zero, so that a test can still see that a real
        // error was reported.
        client.OnError = [this](SocketErrorStep step, int& code) {
            events.push_back(step == SocketErrorStep::Connect ? "error/connect" : "error");
            lastErrorCode = code;
            code = 0;
        };
    }

    // The port is fixed at kUnitPort, so a clash can only be avoided by trying another address.
    // After 20 failures the test is marked as failed and a null address is returned.
    static QHostAddress Listen(QTcpServer& listener) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const QHostAddress address = testsupport::FreshLoopbackAddress();
            if (listener.listen(address, kUnitPort)) return address;
        }
        ADD_FAILURE() << "no loopback address to listen on";
        return {};
    }

    // Waits for both ends, because the client may be connected before the server has the
    // connection ready to hand out. The result is null if that never happens, so callers check it
    // first. The socket belongs to the server and must not be deleted by the test.
    QTcpSocket* Connect() {
        client.SetActive(true);
        EXPECT_TRUE(WaitUntil([&] { return client.Active() && server.hasPendingConnections(); }));
        return server.nextPendingConnection();
    }

    QTcpServer server;
    QHostAddress peerAddress;
    TcpClient client;
    std::vector<std::string> events;
    int lastErrorCode = 0;
};

TEST_F(TcpClientTest, IsActiveOnlyFromConnectAndRaisesConnectingFirst) {
    client.SetActive(true);
    // No event loop has run yet, so this shows that "connecting" is raised inside SetActive
    // itself, while the connection is completed only later.
    EXPECT_EQ(events, std::vector<std::string>{"connecting"});
    EXPECT_FALSE(client.Active());
    ASSERT_TRUE(WaitUntil([&] { return client.Active(); }));
    EXPECT_EQ(events, (std::vector<std::string>{"connecting", "connect"}));
}

TEST_F(TcpClientTest, OnlyTheTextBeforeTheFirstBlankIsTheAddress) {
    client.Address += " - some unit name";
    client.SetActive(true);
    EXPECT_TRUE(WaitUntil([&] { return client.Active(); }));
}

TEST_F(TcpClientTest, DeactivatingRaisesDisconnectBeforeReturning) {
    QTcpSocket* peer = Connect();
    ASSERT_NE(peer, nullptr);
    client.SetActive(false);
    EXPECT_EQ(events.back(), "disconnect");
    EXPECT_EQ(client.SendText("x"), 0) << "nothing can be sent once closed";
    EXPECT_TRUE(WaitUntil([&] { return peer->state() != QAbstractSocket::ConnectedState || peer->atEnd(); }));
}

TEST_F(TcpClientTest, ANewAttemptGivesUpThePendingOne) {
    QTcpServer second;
    const QHostAddress secondAddress = Listen(second);
    // No event loop runs between the two calls, so the first attempt is still pending when the
    // second replaces it.
    client.SetActive(true);
    client.Address = secondAddress.toString().toStdString();
    client.SetActive(true);
    ASSERT_TRUE(WaitUntil([&] { return client.Active(); }));
    // This leaves time for a late notification from the abandoned attempt. The list must show
    // neither a disconnect nor an error for it.
    RunFor(50ms);
    EXPECT_EQ(events, (std::vector<std::string>{"connecting", "connecting", "connect"}));
    EXPECT_TRUE(WaitUntil([&] { return second.hasPendingConnections(); }));
}

TEST_F(TcpClientTest, ARefusedAttemptIsAnErrorOfTheConnectingStepOnly) {
    // With the listener gone, the system refuses connections to this address and port.
    server.close();
    client.SetActive(true);
    ASSERT_TRUE(WaitUntil([&] { return events.size() == 2; }));
    // A refused attempt never was a connection, so no disconnect may follow the error; the pause
    // would let one show up.
    RunFor(50ms);
    EXPECT_EQ(events, (std::vector<std::string>{"connecting", "error/connect"}));
    EXPECT_NE(lastErrorCode, 0);
}

TEST_F(TcpClientTest, AnEmptyAddressFailsAfterTheDisconnectedHandling) {
    client.Address.clear();
    // The inner block checks the text and throws again, so that the outer macro can check the
    // type.
    EXPECT_THROW(
        {
            try {
                client.SetActive(true);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "No address specified");
                throw;
            }
        },
        std::runtime_error);
    // There is no "connecting" here: the missing address is noticed before an attempt is
    // announced.
    EXPECT_EQ(events, std::vector<std::string>{"disconnect"});
}

TEST_F(TcpClientTest, UnitClosingIsADisconnectAfterTheLastBytesAreRead) {
    QTcpSocket* peer = Connect();
    ASSERT_NE(peer, nullptr);
    peer->write("ACK:\r\n");
    // Qt sends what is still waiting to be written before it closes, so the five bytes and the
    // line end go out ahead of the end of the connection.
    peer->disconnectFromHost();
    ASSERT_TRUE(WaitUntil([&] { return events.back() == "disconnect"; }));
    EXPECT_EQ(events, (std::vector<std::string>{"connecting", "connect", "read", "disconnect"}));
}

TEST_F(TcpClientTest, ANestedLoopInsideReadStillSeesTheNextRead) {
    QTcpSocket* peer = Connect();
    ASSERT_NE(peer, nullptr);
    std::vector<std::string> received;
    // Qt does not emit readyRead again while a slot connected to it is still running. A client
    // that merely passed the signal on would leave this nested wait without its second text, so
    // the client has to see to that itself.
    client.OnRead = [&] {
        received.push_back(client.ReceiveText());
        if (received.size() == 1) {
            peer->write("second\r\n");
            WaitUntil([&] { return received.size() == 2; }, 2s);  // as a message box would
        }
    };
    peer->write("first\r\n");
    ASSERT_TRUE(WaitUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received, (std::vector<std::string>{"first\r\n", "second\r\n"}));
}

TEST_F(TcpClientTest, SendingIsRefusedWhenTheUnitDoesNotRead) {
    EXPECT_EQ(client.SendText("early"), 0) << "not connected yet";
    QTcpSocket* peer = Connect();
    ASSERT_NE(peer, nullptr);
    peer->setReadBufferSize(4096);  // a peer that takes almost nothing off the wire
    const std::string chunk(4096, 'x');
    std::int64_t taken = 0;
    int result = 0;
    // SendText returns the bytes taken, 0 when there is no connection and -1 when it refuses. The
    // loop stops at either of the last two. The cap of 10000 chunks, about 39 MiB, ends it if no
    // refusal comes, and the check for -1 then fails.
    for (int i = 0; i < 10000 && (result = client.SendText(chunk)) > 0; ++i) {
        taken += result;
        if (i % 16 == 0) RunFor(1ms);  // let the event loop hand bytes to the kernel
    }
    EXPECT_EQ(result, -1);
    EXPECT_LT(taken, 64 << 20) << "a unit that does not read must not make us buffer without bound";
    EXPECT_TRUE(client.Active()) << "a refusal is no failure";
}

// A stream refused for want of room hears as soon as the connection has drained what we held, rather than
// polling for it: a fast unit's connection would stand idle between the polls.
TEST_F(TcpClientTest, ARefusedSendIsFollowedByOnWriteOnceTheUnitReads) {
    int writable = 0;
    client.OnWrite = [&] { ++writable; };
    QTcpSocket* peer = Connect();
    ASSERT_NE(peer, nullptr);
    peer->setReadBufferSize(4096);
    const std::string chunk(300 * 1024, 'x');
    int result = 0;
    for (int i = 0; i < 10000 && (result = client.SendText(chunk)) > 0; ++i) RunFor(1ms);
    ASSERT_EQ(result, -1);
    RunFor(50ms);
    EXPECT_EQ(writable, 0) << "the unit has read nothing";
    peer->setReadBufferSize(0);
    QObject::connect(peer, &QIODevice::readyRead, peer, [peer] { peer->readAll(); });
    peer->readAll();
    EXPECT_TRUE(WaitUntil([&] { return writable > 0; }));
    EXPECT_GT(client.SendText(chunk), 0);
}

using testsupport::SmallPeer;

// Sends until the connection refuses more: our buffers and the kernel's are full.
std::uint64_t Fill(TcpClient& client) {
    const std::string chunk(4096, 'x');
    int result = 0;
    // Only -1 ends this loop early, so the client must already be connected: the 0 returned
    // without a connection would keep it going to the cap. The pause after every 16 chunks, 64
    // KiB, lets the socket pass bytes to the kernel.
    for (int i = 0; i < 10000 && (result = client.SendText(chunk)) != -1; ++i)
        if (i % 16 == 0) RunFor(1ms);
    RunFor(20ms);  // the socket hands on what it holds; the kernel's queue stays full
    return client.BytesSent();
}

class TcpClientDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        client->Address = peer.address.toString().toStdString();
        client->OnDisconnect = [this] { ++disconnects; };
        client->SetActive(true);
        // Accepting comes first because it runs the event loop that the client needs to finish
        // connecting.
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(WaitUntil([&] { return client->Active(); }));
    }

    SmallPeer peer{4096};
    // Held by pointer so that a test can destroy the client in the middle of a transfer while the
    // peer lives on to observe the result.
    std::unique_ptr<TcpClient> client = std::make_unique<TcpClient>();
    int disconnects = 0;
};

// What the peer holds beyond what it read: its receive buffer of a few KiB.
constexpr std::uint64_t kPeerHolds = 32 * 1024;

// Where the system counts the acknowledged bytes the figure follows the peer exactly; where it tells only
// a bound, the figure stays below what the peer read and the most it may have taken above.
TEST_F(TcpClientDeliveryTest, AcknowledgedCountsWhatThePeerTookNotWhatWeHandedOn) {
    const std::uint64_t sent = Fill(*client);
    const std::uint64_t acknowledged = client->BytesAcknowledged();
    EXPECT_GT(sent, 256u * 1024) << "our buffers and the kernel's hold far more than the peer";
    EXPECT_LT(acknowledged, kPeerHolds) << "the peer's few KiB, not what we and our kernel hold";
    // The peer reads in small steps: the count follows it, never behind what it read.
    while (peer.received < sent) {
        const std::uint64_t before = peer.received;
        ASSERT_TRUE(WaitUntil([&] {
            peer.Read(8192 - (peer.received - before));
            return peer.received > before;
        }));
        const std::uint64_t read = peer.received;
        const auto follows = [&] {
            return (PeerIntake::Exact() ? client->BytesAcknowledged() : client->BytesAcknowledgedAtMost()) >=
                   read;
        };
        ASSERT_TRUE(WaitUntil(follows, 2s)) << read;
        EXPECT_LE(client->BytesAcknowledged(), read + kPeerHolds) << "beyond the peer's own buffer";
        if (peer.ended) break;
    }
    EXPECT_EQ(peer.received, sent);
    EXPECT_EQ(client->BytesAcknowledgedAtMost(), sent);
    if (PeerIntake::Exact()) {
        EXPECT_EQ(client->BytesAcknowledged(), sent);
    }
}

TEST_F(TcpClientDeliveryTest, SharedBytesGoInTheirPlaceAmongTheCopiedOnesAndCountAsTheOthersDo) {
    // A fleet's stream comes from one image, its commands from the connection's own blocks: a unit must
    // get them in the order they were sent, through a window of a few KiB, and the count must hold.
    std::string image;
    for (int i = 0; image.size() < 300 * 1024; ++i)
        image += "line " + std::to_string(i) + " of the image\r\n";
    const auto shared = SharedBytes::Make(image);
    std::string expected = "DWN:\r\n";
    ASSERT_EQ(client->SendText("DWN:\r\n"), 6);
    std::size_t offset = 0;
    while (offset < image.size()) {
        const int taken =
            client->SendShared(shared, offset, std::min<std::size_t>(64 * 1024, image.size() - offset));
        if (taken > 0) {
            offset += static_cast<std::size_t>(taken);
            continue;
        }
        ASSERT_EQ(taken, -1) << "refused while the peer reads nothing, never failed";
        ASSERT_TRUE(WaitUntil([&] {
            peer.Read(16 * 1024);
            return client->SendShared(shared, offset, 1) != -1 || peer.ended;
        }));
        offset += 1;
    }
    expected += image;
    ASSERT_GT(client->SendText("END\r\n"), 0);
    expected += "END\r\n";
    ASSERT_TRUE(WaitUntil([&] {
        peer.Read();
        return peer.received >= expected.size() || peer.ended;
    }));
    EXPECT_EQ(peer.received, expected.size());
    EXPECT_EQ(peer.bytes, expected);
    EXPECT_EQ(client->BytesSent(), expected.size());
    // Where the system tells only a bound, the most the unit may have taken is all of it.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return (PeerIntake::Exact() ? client->BytesAcknowledged() : client->BytesAcknowledgedAtMost()) ==
                   expected.size();
        },
        2s));
}

TEST_F(TcpClientDeliveryTest, TheLastFigureOutlivesTheConnection) {
    Fill(*client);
    peer.Read(100000);
    const std::uint64_t read = peer.received;
    peer.Close();  // with bytes unread: the unit's side resets the connection
    ASSERT_TRUE(WaitUntil([&] { return disconnects == 1; }));
    if (PeerIntake::Exact()) {
        EXPECT_GE(client->BytesAcknowledged(), read);
    }
    EXPECT_LE(client->BytesAcknowledged(), read + kPeerHolds);
}

// After a stop the unit gets nothing beyond what its own buffer held, and then sees a reset.
void ExpectStopped(SmallPeer& peer, std::uint64_t sent, std::uint64_t acknowledged) {
    RunFor(500ms);
    peer.Read();
    EXPECT_LE(peer.received, PeerIntake::Exact() ? acknowledged + 8 * 1024 : kPeerHolds)
        << "nothing queued reached the unit";
    EXPECT_LT(peer.received + 200 * 1024, sent);
    EXPECT_TRUE(peer.ended && peer.reset) << "an abort, not a clean end";
}

TEST_F(TcpClientDeliveryTest, AnAbortResetsTheConnectionAndDropsWhatWasNotTaken) {
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    const std::uint64_t sent = Fill(*client);
    const std::uint64_t acknowledged = client->BytesAcknowledged();
    client->Abort();
    EXPECT_EQ(disconnects, 1) << "raised before Abort returns";
    EXPECT_FALSE(client->Active());
    EXPECT_EQ(client->BytesAcknowledged(), acknowledged);
    ExpectStopped(peer, sent, acknowledged);
}

TEST_F(TcpClientDeliveryTest, DestroyedMidStreamItStopsAsAnAbortDoes) {
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    const std::uint64_t sent = Fill(*client);
    const std::uint64_t acknowledged = client->BytesAcknowledged();
    client.reset();
    ExpectStopped(peer, sent, acknowledged);
}

TEST_F(TcpClientDeliveryTest, AnOrderlyCloseStillDeliversWhatWasHandedOn) {
    const std::uint64_t sent = Fill(*client);
    client->SetActive(false);
    // The peer has to keep reading while the event loop runs: the queued data moves on only as its
    // small buffer empties, and the end follows the last byte.
    ASSERT_TRUE(WaitUntil([&] {
        peer.Read();
        return peer.ended;
    }));
    EXPECT_EQ(peer.received, sent);
    EXPECT_FALSE(peer.reset);
}

}  // namespace
