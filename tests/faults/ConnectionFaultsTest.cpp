// Units that misbehave on the connection: never answering, closing in the middle of a query,
// flooding the window while it closes, and many short connections in a row.

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "app/ActivityLight.h"
#include "platform/OpenFileLimit.h"
#include "tests/support/BarePeers.h"
#include "tests/support/FormFixture.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using testsupport::RunFor;
using testsupport::WaitUntil;

namespace {

int OpenFileDescriptors() {
    return static_cast<int>(OpenFileCount());
}

using testsupport::BlackHole;

class ConnectionFaults : public testsupport::FormFixture {
protected:
    // The user picks another listed unit: the unit list's choice disconnects, then connects.
    void Choose(const sim::SimUnit& other) {
        ListUnit(other);
        form->Guarded([&] {
            form->Disconnect1Click();
            form->Connect2Click();
        });
    }
};

// A unit whose listener drops connection requests is Linux's way: Windows refuses them.
class LinuxConnectionFaults : public ConnectionFaults {};

TEST_F(LinuxConnectionFaults, AnAttemptThatNeverCompletesLeavesTheWindowUsableAndANewConnectionRecovers) {
    BlackHole hole;
    ASSERT_TRUE(hole.Ready());
    form->ComboBox1->addItem(hole.Address().toString() + QStringLiteral(" - silent"));
    form->Connect2->setEnabled(true);
    form->Connect2->trigger();
    RunFor(300ms);
    EXPECT_EQ(Status(), "Connecting...");
    EXPECT_FALSE(form->ClientSocket->Active());

    // The window goes on working meanwhile: the light tick runs and the menus act.
    form->TxPanel->Tag = 1;
    EXPECT_TRUE(WaitUntil([&] { return form->TxPanel->Tag == 0; })) << "the event loop is stuck";
    form->BootMode1->trigger();
    form->BootMode1->trigger();
    EXPECT_TRUE(dialogs->boxes.empty());

    Choose(*unit);
    ASSERT_TRUE(WaitForQueries());
    EXPECT_EQ(Status(), "Connected");
    EXPECT_EQ(Label("ProductLabel"), "VX-200");
    EXPECT_EQ(unit->Connections(), 1);
}

TEST_F(ConnectionFaults, AUnitThatNeverAnswersHoldsTheQueueUntilANewConnectionRecovers) {
    for (const char* query : {"UID:?", "SER:", "MAC:", "VER:"}) unit->faults.silent.insert(query);
    ConnectTo(*unit);
    ASSERT_TRUE(WaitUntil([&] { return unit->Commands().size() == 1; }));
    // Time for a second command or a repeat to show up, if the queue were to send one without an
    // answer.
    RunFor(400ms);
    EXPECT_EQ(unit->CommandLines(), std::vector<std::string>{"UID:?"}) << "one command in flight, no retry";
    EXPECT_FALSE(form->Timer->isActive());
    EXPECT_EQ(Status(), "Connected");

    form->Disconnect1->trigger();
    EXPECT_EQ(Status(), "Disconnected");
    auto other = StartUnit({.product = "VX-300", .name = "Second"});
    ASSERT_NE(other, nullptr);
    Choose(*other);
    // Eight, not four: the unanswered UID:? and the three behind it are still queued from the
    // first unit, and the new connection adds its own four after them.
    ASSERT_TRUE(WaitUntil([&] { return other->Commands().size() == 8 && form->CommandQueue->empty(); }));
    EXPECT_EQ(other->CommandLines(),
              (std::vector<std::string>{"UID:?", "SER:", "MAC:", "VER:", "UID:?", "SER:", "MAC:", "VER:"}));
    EXPECT_EQ(Label("ProductLabel"), "VX-300");
    EXPECT_EQ(Label("NameLabel"), "Second\r\n");
}

// What the unit sends for "SER:" before it closes the connection.
struct CloseCase {
    const char* what;
    std::optional<std::string> reply;  // nothing: no answer at all
    std::string serialShown;
    // A command leaves the queue only when its whole reply line has arrived: "SER:12" without a
    // line end keeps SER: at the head, "SER:12\r\n" removes it and leaves MAC: first.
    std::deque<std::string> queueAfter;
};

// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const CloseCase& c, std::ostream* out) {
    *out << c.what;
}

// The fixture already brings in the test base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class ClosingMidQuery : public ConnectionFaults, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosingMidQuery, EndsTheConnectionQuietlyAndTheNextOneResumesAtTheHead) {
    if (GetParam().reply)
        unit->faults.replies["SER:"] = *GetParam().reply;
    else
        unit->faults.silent.insert("SER:");
    unit->faults.closeAfter = "SER:";
    ConnectTo(*unit);
    ASSERT_TRUE(WaitUntil([&] { return Status() == "Disconnected"; }));
    RunFor(150ms);
    EXPECT_EQ(Label("SerialNumLabel"), GetParam().serialShown);
    EXPECT_EQ(*form->CommandQueue, GetParam().queueAfter);
    EXPECT_FALSE(form->Timer->isActive());
    EXPECT_TRUE(form->Connect2->isEnabled());
    EXPECT_FALSE(form->Disconnect1->isEnabled());
    EXPECT_TRUE(dialogs->boxes.empty()) << "a unit closing is no error to report";

    unit->faults = {};
    form->Connect2->trigger();
    ASSERT_TRUE(WaitForQueries());
    // Commands 0 and 1 are the UID:? and SER: of the first connection, so index 2 is the first one
    // sent after reconnecting.
    EXPECT_EQ(unit->Commands()[2].line, GetParam().queueAfter.front()) << "the stalled head goes first";
    EXPECT_EQ(Label("SerialNumLabel"), "SN-0042\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ClosingMidQuery,
    ::testing::Values(CloseCase{"NoAnswer", std::nullopt, "", {"SER:", "MAC:", "VER:"}},
                      CloseCase{"HalfAReply", "SER:12", "", {"SER:", "MAC:", "VER:"}},
                      CloseCase{"ReplyThenClose", "SER:12\r\n", "12\r\n", {"MAC:", "VER:"}}),
    [](const ::testing::TestParamInfo<CloseCase>& param) { return std::string(param.param.what); });

TEST_F(ConnectionFaults, AThousandConnectionsLeaveNoSocketOrDescriptorBehind) {
    unit->faults.silent = {"UID:?", "SER:", "MAC:", "VER:"};
    ListUnit(*unit);
    // One connection from start to end, false on a timeout. Even rounds end from the window and
    // odd ones from the unit, and both wait until the unit has no connection open, so rounds never
    // overlap.
    const auto cycle = [&](int i) {
        form->Connect2->trigger();
        if (!WaitUntil([&] { return form->ClientSocket->Active(); })) return false;
        if (i % 2 == 0) {
            form->Disconnect1->trigger();  // the user ends it
        } else {
            unit->CloseConnections();  // the unit ends it
            if (!WaitUntil([&] { return !form->ClientSocket->Active(); })) return false;
        }
        return WaitUntil([&] { return unit->OpenConnections() == 0; });
    };
    // Both ways of ending run once before the baseline is counted; otherwise those first-use
    // descriptors would look like a leak.
    ASSERT_TRUE(cycle(0) && cycle(1));  // Qt opens what it keeps for the process on first use
    const int descriptors = OpenFileDescriptors();

    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(cycle(i)) << "cycle " << i;

    // Polled, since sockets may be released only on a later pass of the event loop.
    EXPECT_TRUE(WaitUntil([&] { return OpenFileDescriptors() <= descriptors; }))
        << OpenFileDescriptors() << " descriptors open, " << descriptors << " before";
    EXPECT_TRUE(WaitUntil([&] { return form->ClientSocket->findChildren<QTcpSocket*>().empty(); }))
        << "sockets of ended connections are still alive";
    // The 1000 rounds and the two warm-up ones.
    EXPECT_EQ(unit->Connections(), 1002);
    EXPECT_EQ(Status(), "Disconnected");
    EXPECT_TRUE(dialogs->boxes.empty());
}

// A peer that writes without pause from the moment it is connected.
class FloodingPeer : public QTcpServer {
public:
    explicit FloodingPeer(std::string chunk) : chunk_(std::move(chunk)) {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                // The timer is a child of its socket, so it is destroyed with it and can't write
                // to a dead one.
                auto* pump = new QTimer(socket);
                connect(pump, &QTimer::timeout, socket, [this, socket] {
                    // Writes only while less than 1 MiB (1 << 20 bytes) is waiting, so a slow
                    // reader can't make the buffer grow without end: with a 64 KiB chunk it stays
                    // below 1 MiB + 64 KiB.
                    if (socket->bytesToWrite() < 1 << 20) socket->write(chunk_.data(), qint64(chunk_.size()));
                });
                pump->start(1ms);
            }
        });
    }

private:
    std::string chunk_;
};

struct FloodCase {
    const char* what;
    std::string chunk;
    bool closeFirst;  // the window is closed before it is destroyed, as the user closes it
};

void PrintTo(const FloodCase& c, std::ostream* out) {
    *out << c.what;
}

class WindowEndsMidStream : public ConnectionFaults, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(WindowEndsMidStream, WhileAUnitFloodsItNothingTouchesWhatWasReleased) {
    FloodingPeer peer(GetParam().chunk);
    QHostAddress address;
    for (int attempt = 0; attempt < 20 && !peer.isListening(); ++attempt)
        peer.listen(address = testsupport::FreshLoopbackAddress(), kUnitPort);
    ASSERT_TRUE(peer.isListening());
    form->ComboBox1->addItem(address.toString());
    form->Connect2->setEnabled(true);
    form->Connect2->trigger();
    ASSERT_TRUE(WaitUntil([&] { return form->ClientSocket->Active(); }));
    // The teardown below must hit a stream in full flow, so it waits for the receive panel's tag
    // as well as the connection.
    ASSERT_TRUE(WaitUntil([&] { return form->RxPanel->Tag == 1; }));

    if (GetParam().closeFirst) {
        form->close();
        RunFor(100ms);  // reads, posted calls and ticks that were under way arrive after the close
        EXPECT_FALSE(form->ClientSocket->Active());
    }
    // The peer outlives the window and goes on writing; running the event loop afterwards lets any
    // call still queued for the destroyed window come out.
    form.reset();
    RunFor(100ms);
    EXPECT_TRUE(dialogs->boxes.empty());
}

// The reply chunks hold complete lines, tried with and without a close first. The last chunk is 64
// << 10 = 65536 characters with no line end, so the window keeps receiving a line that never
// completes.
INSTANTIATE_TEST_SUITE_P(Floods, WindowEndsMidStream,
                         ::testing::Values(FloodCase{"RepliesClosed", "SER:1,2\r\nUID:a,b,c\r\n", true},
                                           FloodCase{"RepliesDestroyed", "SER:1,2\r\nUID:a,b,c\r\n", false},
                                           FloodCase{"NoLineEndClosed", std::string(64 << 10, 'x'), true}),
                         [](const ::testing::TestParamInfo<FloodCase>& param) {
                             return std::string(param.param.what);
                         });

}  // namespace
