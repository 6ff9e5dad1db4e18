// The event dispatcher the core's programs run on (this test program's too): timers fire in the order they
// come due and never early, however many there are; a stopped one stays silent; an event is not delivered
// again while its own handler still runs; what a handler lets go of in the middle of a turn is not delivered
// afterwards; and a loop asleep wakes for an event posted from another thread.

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/EventDispatcher.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace {

class EventDispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        // Where the system keeps Qt's own dispatcher, there is nothing of ours to test.
        std::unique_ptr<QAbstractEventDispatcher> ours(NewEventDispatcher());
        if (!ours) GTEST_SKIP() << "Qt's own event dispatcher is used here";
    }
};

TEST_F(EventDispatcher, TimersFireInTheOrderTheyComeDueAndNeverEarly) {
    // Started in an order of their own; a restarted one counts from its restart, a stopped one never fires.
    const std::vector<int> intervals = {60, 10, 40, 20, 30};
    std::vector<int> fired;
    std::vector<qint64> elapsed;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<QTimer>> timers;
    for (const int interval : intervals) {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer.get(), &QTimer::timeout, [&, interval] {
            fired.push_back(interval);
            elapsed.push_back(clock.elapsed());
        });
        timer->start(interval);
        timers.push_back(std::move(timer));
    }
    QTimer stopped;
    QObject::connect(&stopped, &QTimer::timeout, [&] { fired.push_back(-1); });
    stopped.start(25);
    stopped.stop();
    timers[1]->start(50);  // the 10 ms one, restarted: now due at 50 ms

    ASSERT_TRUE(testsupport::WaitUntil([&] { return fired.size() == intervals.size(); }, 5s));
    testsupport::RunFor(40ms);  // nothing more comes
    EXPECT_EQ(fired, (std::vector<int>{20, 30, 40, 10, 60}));
    const std::vector<qint64> atLeast = {20, 30, 40, 50, 60};
    for (std::size_t i = 0; i < fired.size(); ++i) EXPECT_GE(elapsed[i], atLeast[i]) << "timer " << fired[i];
}

TEST_F(EventDispatcher, TenThousandTimersStartedAndStoppedLeaveOnlyTheLiveOnesFiring) {
    // A fleet's sessions restart their time-outs at every reply: stopped timers must not pile up or fire.
    constexpr int kTimers = 10000;
    std::vector<std::unique_ptr<QTimer>> timers;
    int fired = 0;
    int firedStopped = 0;
    for (int n = 0; n < kTimers; ++n) {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        const bool keep = n % 10 == 0;
        QObject::connect(timer.get(), &QTimer::timeout, [&, keep] { ++(keep ? fired : firedStopped); });
        for (int restart = 0; restart < 5; ++restart) timer->start(20 + n % 30);
        if (!keep) timer->stop();
        timers.push_back(std::move(timer));
    }
    EXPECT_GE(timers[0]->remainingTime(), 0);
    EXPECT_EQ(timers[1]->remainingTime(), -1);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fired == kTimers / 10; }, 10s));
    testsupport::RunFor(60ms);
    EXPECT_EQ(fired, kTimers / 10);
    EXPECT_EQ(firedStopped, 0);
}

TEST_F(EventDispatcher, ATimerIsNotDeliveredAgainWhileItsHandlerRunsANestedLoop) {
    // The window's stream and its message boxes run nested loops inside a timer's handler.
    QTimer repeating;
    repeating.setInterval(5);
    QTimer other;
    other.setInterval(5);
    int depth = 0;
    int deepest = 0;
    int otherTicks = 0;
    QObject::connect(&other, &QTimer::timeout, [&] { ++otherTicks; });
    QObject::connect(&repeating, &QTimer::timeout, [&] {
        deepest = std::max(deepest, ++depth);
        if (depth == 1) testsupport::RunFor(60ms);  // other timers go on meanwhile
        --depth;
    });
    repeating.start();
    other.start();
    testsupport::RunFor(150ms);
    EXPECT_EQ(deepest, 1);
    EXPECT_GT(otherTicks, 5);
}

TEST_F(EventDispatcher, AConnectionLetGoByAnotherOnesHandlerInTheSameTurnIsNotDeliveredAfterwards) {
    // Two connections with bytes waiting at once: the first one read deletes the second, as a fleet deletes
    // a finished session whose connection the system has also said is ready.
    QTcpServer server;
    const QHostAddress address = testsupport::FreshLoopbackAddress();
    ASSERT_TRUE(server.listen(address, 0));
    QTcpSocket first;
    auto second = std::make_unique<QTcpSocket>();
    first.connectToHost(address, server.serverPort());
    second->connectToHost(address, server.serverPort());
    std::vector<QTcpSocket*> accepted;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            while (QTcpSocket* socket = server.nextPendingConnection()) accepted.push_back(socket);
            return accepted.size() == 2;
        },
        5s));
    int reads = 0;
    QTcpSocket* doomed = second.get();
    QObject::connect(&first, &QTcpSocket::readyRead, [&] {
        ++reads;
        first.readAll();
        second.reset();
    });
    QObject::connect(doomed, &QTcpSocket::readyRead, [&] { ++reads; });
    // Both readable before the loop looks: one turn finds both ready.
    for (QTcpSocket* socket : accepted) {
        socket->write("ready\r\n");
        socket->flush();
    }
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return reads > 0; }, 5s));
    testsupport::RunFor(50ms);
    // Whichever came first, nothing was delivered to the deleted connection afterwards.
    EXPECT_TRUE(reads == 1 || (reads == 2 && !second)) << reads;
}

TEST_F(EventDispatcher, AFileThatTheSystemCannotWatchIsReadyOnEveryTurnAsAPollFindsIt) {
    // Standard input redirected from a file: its notifier must fire, and stop firing once disabled.
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write("10.0.0.1\n");
    file.flush();
    QSocketNotifier notifier(file.handle(), QSocketNotifier::Read);
    int activations = 0;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        if (++activations == 3) notifier.setEnabled(false);
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return activations >= 3; }, 5s));
    testsupport::RunFor(30ms);
    EXPECT_EQ(activations, 3);
}

TEST_F(EventDispatcher, ALoopAsleepWakesForAnEventPostedFromAnotherThread) {
    // Nothing else due for a minute: only the posted call can end the wait.
    QTimer later;
    later.start(60s);
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    std::thread poster([&] {
        std::this_thread::sleep_for(50ms);
        QMetaObject::invokeMethod(
            &loop, [&] { loop.quit(); }, Qt::QueuedConnection);
    });
    QTimer::singleShot(10s, &loop, [&] { loop.exit(1); });  // a bound, should it never wake
    const int code = loop.exec();
    poster.join();
    EXPECT_EQ(code, 0);
    EXPECT_LT(clock.elapsed(), 5000);
}

}  // namespace
