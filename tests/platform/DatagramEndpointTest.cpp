#include <QUdpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/DatagramEndpoint.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/Wait.h"

using namespace std::string_literals;
using testsupport::WaitUntil;

namespace {

// The announced size is kept apart from the bytes read, so that a test can compare the two.
struct Event {
    int numberBytes;
    std::string fromIP;
    int port;
    std::string bytes;  // what ReadBuffer gave
};

// An endpoint on a port of the system's choice, recording every datagram it raises, and a peer on a
// loopback address of the test's own to send from.
class DatagramEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bytes are read here and not later in the test, because ReadBuffer gives nothing once
        // the handler has returned.
        receiver.OnDataReceived = [this](DatagramEndpoint* sender, int numberBytes, const std::string& fromIP,
                                         int port) {
            events.push_back({numberBytes, fromIP, port, Read(sender)});
        };
        ASSERT_TRUE(receiver.Bound());
        ASSERT_TRUE(peer.bind(testsupport::FreshLoopbackAddress(), 0));
    }

    // The count starts at -1, so a ReadBuffer that failed to set it would make the resize throw
    // instead of passing for an empty datagram.
    static std::string Read(DatagramEndpoint* sender, int size = DatagramEndpoint::kMaxDatagram) {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        int count = -1;
        sender->ReadBuffer(bytes.data(), size, count);
        bytes.resize(static_cast<std::size_t>(count));
        return bytes;
    }

    // Port 0 stands for whatever port the receiver holds at the time of the call, so the helper
    // still works after a move.
    void SendFromPeer(const std::string& bytes, quint16 port = 0) {
        peer.writeDatagram(bytes.data(), static_cast<qint64>(bytes.size()), QHostAddress::LocalHost,
                           port ? port : receiver.BoundPort());
    }

    // Sends a last datagram and waits for it, so that anything sent before has been dealt with.
    bool Settle() {
        // This works only while the fixture's handler is in place, since a replaced handler no
        // longer fills events. The result is false if the marker does not arrive in time.
        SendFromPeer("marker");
        return WaitUntil([&] { return !events.empty() && events.back().bytes == "marker"; });
    }

    // Markers are left out, so a test can compare the result with exactly what it sent, whether or
    // not it called Settle.
    std::vector<std::string> Payloads() const {
        std::vector<std::string> payloads;
        for (const Event& event : events)
            if (event.bytes != "marker") payloads.push_back(event.bytes);
        return payloads;
    }

    DatagramEndpoint receiver{0};
    QUdpSocket peer;
    std::vector<Event> events;
};

TEST_F(DatagramEndpointTest, RaisesEachDatagramOnceWithItsDottedSenderAndWholeBytes) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    SendFromPeer("a");
    SendFromPeer("UID:x\0y,z\r\n"s);
    SendFromPeer("bb");
    ASSERT_TRUE(WaitUntil([&] { return events.size() == 3; }));
    const std::string from = peer.localAddress().toString().toStdString();
    const std::vector<std::string> sent{"a", "UID:x\0y,z\r\n"s, "bb"};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(events[i].bytes, sent[i]);
        EXPECT_EQ(events[i].numberBytes, static_cast<int>(sent[i].size()));
        EXPECT_EQ(events[i].fromIP, from) << "dotted IPv4, never ::ffff:";
        EXPECT_EQ(events[i].port, peer.localPort());
    }
}

TEST_F(DatagramEndpointTest, ABurstLongerThanOneReadBatchArrivesWholeAndInOrder) {
    // One more than three full batches, all sent before the event loop runs again. What a batch
    // leaves behind must therefore be raised without a new arrival to prompt it.
    const int count = 3 * DatagramEndpoint::kReadsPerWakeUp + 1;
    std::vector<std::string> sent;
    for (int i = 0; i < count; ++i) {
        sent.push_back(std::to_string(i));
        SendFromPeer(sent.back());
    }
    ASSERT_TRUE(WaitUntil([&] { return events.size() == sent.size(); })) << events.size() << " arrived";
    EXPECT_EQ(Payloads(), sent);
}

class DatagramSize : public DatagramEndpointTest, public ::testing::WithParamInterface<int> {};

TEST_P(DatagramSize, OnlyDatagramsThatFitTheBufferReachTheHandlerAndTheRestAreToldOf) {
    int discarded = 0;
    // This counts datagrams that were dropped for their size, which shows that a missing payload
    // did arrive and was not simply lost on the way.
    receiver.OnDataDiscarded = [&](DatagramEndpoint* sender) {
        EXPECT_EQ(sender, &receiver);
        ++discarded;
    };
    SendFromPeer(std::string(static_cast<std::size_t>(GetParam()), 'x'));
    ASSERT_TRUE(Settle());
    // The expectation follows from the constant, so the list of sizes need not change with it. A
    // size equal to kMaxDatagram still fits, and size 0 is a legal datagram that must be raised
    // too.
    const bool fits = GetParam() <= DatagramEndpoint::kMaxDatagram;
    EXPECT_EQ(discarded, fits ? 0 : 1) << "a datagram that arrived went unseen";
    ASSERT_EQ(Payloads().size(), fits ? 1u : 0u);
    if (fits) {
        EXPECT_EQ(events.front().numberBytes, GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, DatagramSize, ::testing::Values(0, 1, 2048, 2049, 4096, 65000));

TEST_F(DatagramEndpointTest, ReadBufferCopiesNoMoreThanTheSizeGiven) {
    std::string buffer(8, '#');
    int count = -1;
    std::vector<std::string> strings;
    receiver.OnDataReceived = [&](DatagramEndpoint* sender, int, const std::string&, int) {
        sender->ReadBuffer(buffer.data(), 4, count);
        // Reading does not use the datagram up: after the 4 bytes above, each call starts at the
        // first byte again. Asking for 64 gives the 10 there are, and 0 or a negative size gives
        // an empty string.
        for (const int size : {4, 64, 0, -1}) strings.push_back(sender->ReadBytes(size));
    };
    SendFromPeer("0123456789");
    ASSERT_TRUE(WaitUntil([&] { return count >= 0; }));
    EXPECT_EQ(count, 4);
    // The four untouched characters show that nothing was written past the size given, although
    // the datagram had 10 bytes.
    EXPECT_EQ(buffer, "0123####");
    EXPECT_EQ(strings, (std::vector<std::string>{"0123", "0123456789", "", ""}));

    receiver.ReadBuffer(buffer.data(), 8, count);
    EXPECT_EQ(count, 0) << "outside the handler there is nothing to read";
    EXPECT_EQ(receiver.ReadBytes(8), "");
}

TEST_F(DatagramEndpointTest, AHandlerRunningANestedLoopSeesTheNextDatagramAndKeepsItsOwn) {
    std::vector<std::string> order;
    receiver.OnDataReceived = [&](DatagramEndpoint* sender, int, const std::string&, int) {
        const std::string first = Read(sender);
        order.push_back(first);
        // The nested call for "second" leaves here. Only the outer call goes on to send and wait,
        // otherwise each datagram would send another.
        if (first != "first") return;
        SendFromPeer("second");
        EXPECT_TRUE(WaitUntil([&] { return order.size() == 2; })) << "the nested loop got no datagram";
        // Reading again after the nested handler has finished must still give "first", so the
        // order is first, second, first. An endpoint with one shared buffer would give "second"
        // here.
        order.push_back(Read(sender));
    };
    SendFromPeer("first");
    ASSERT_TRUE(WaitUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first"}));
}

// The system picks the port, and the probe's destructor releases it on return so that the caller
// can bind it.
quint16 FreePort() {
    QUdpSocket probe;
    probe.bind(QHostAddress::AnyIPv4, 0);
    return probe.localPort();
}

TEST_F(DatagramEndpointTest, SetLocalPortMovesToTheNewPortAtOnce) {
    const quint16 old = receiver.BoundPort();
    const quint16 fresh = FreePort();
    receiver.SetLocalPort(fresh);
    EXPECT_EQ(receiver.LocalPort(), fresh);
    EXPECT_EQ(receiver.BoundPort(), fresh);
    // An exclusive bind fails while another socket holds the port, so its success shows that the
    // move closed the old socket.
    QUdpSocket taker;
    EXPECT_TRUE(taker.bind(QHostAddress::AnyIPv4, old, QAbstractSocket::DontShareAddress))
        << "the old port is still held";
    SendFromPeer("to the new port", fresh);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Payloads(), std::vector<std::string>{"to the new port"});
}

TEST_F(DatagramEndpointTest, APortThatCannotBeBoundLeavesTheEndpointSilentUntilARebindSucceeds) {
    std::ifstream limitFile("/proc/sys/net/core/rmem_max");
    int limit = 0;
    // Linux caps a requested receive buffer at this limit, so the smaller of limit and request is
    // the least to expect. Where the file cannot be read, the check is left out.
    if (limitFile >> limit) {
        EXPECT_GE(receiver.ReceiveBufferSize(), std::min(limit, DatagramEndpoint::kReceiveBufferRequest));
    }

    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
    receiver.SetLocalPort(holder.localPort());
    EXPECT_FALSE(receiver.Bound());
    EXPECT_EQ(receiver.BoundPort(), 0);
    EXPECT_EQ(receiver.ReceiveBufferSize(), 0);
    receiver.RemoteHost = "127.0.0.1";
    receiver.RemotePort = holder.localPort();
    receiver.SendBuffer("x", 1);  // nothing to send with, and nothing breaks

    // Port 0 lets the system choose again, and the marker then shows that the new socket is also
    // being listened to.
    receiver.SetLocalPort(0);
    ASSERT_TRUE(receiver.Bound());
    ASSERT_TRUE(Settle());
}

struct SendCase {
    const char* what;
    DatagramEndpoint::Broadcast broadcast;
    std::string remoteHost;
    bool arrives;
};

void PrintTo(const SendCase& c, std::ostream* out) {
    *out << c.what;
}

class DatagramSend : public DatagramEndpointTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(DatagramSend, GoesToTheDottedRemoteHostWhenPermitted) {
    DatagramEndpoint sender(0, GetParam().broadcast);
    sender.RemoteHost = GetParam().remoteHost;
    sender.RemotePort = receiver.BoundPort();
    // The length covers the five visible characters and the line end, 7 bytes in all.
    sender.SendBuffer("UID:!\r\n", 7);
    // The marker comes from peer and not from the sender under test, so it arrives even when the
    // sender is refused. Having been sent last, it shows that a missing payload is not merely
    // late.
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Payloads(),
              GetParam().arrives ? std::vector<std::string>{"UID:!\r\n"} : std::vector<std::string>{});
}

// 127.255.255.255 is the loopback network's broadcast address: Linux hands it to every socket bound to
// all addresses on the port, and only to a sender allowed to broadcast.
INSTANTIATE_TEST_SUITE_P(
    Hosts, DatagramSend,
    ::testing::Values(
        SendCase{"Unicast", DatagramEndpoint::Broadcast::Refused, "127.0.0.1", true},
        SendCase{"BroadcastPermitted", DatagramEndpoint::Broadcast::Allowed, "127.255.255.255", true},
        SendCase{"BroadcastRefused", DatagramEndpoint::Broadcast::Refused, "127.255.255.255", false},
        SendCase{"NameIsNeverLookedUp", DatagramEndpoint::Broadcast::Allowed, "localhost", false},
        SendCase{"NoHost", DatagramEndpoint::Broadcast::Allowed, "", false}),
    [](const ::testing::TestParamInfo<SendCase>& param) { return std::string(param.param.what); });

}  // namespace
