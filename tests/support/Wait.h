#pragma once
// Waiting in tests runs the event loop until a condition holds or a deadline passes; never a bare sleep.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <chrono>

namespace testsupport {

using namespace std::chrono_literals;

// Each event is handled as it comes, as the program's own loop would: QTest::qWaitFor sleeps 10 ms between
// rounds, which stretches a session paced in milliseconds tenfold. The condition is looked at after every
// round, and at least every few milliseconds for what no event announces (another process's output).
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = 5s) {
    const QDeadlineTimer deadline(timeout);
    QTimer tick;
    tick.start(5ms);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // Objects a handler deleted later go now, as they would when the handler's loop came round again.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Runs the event loop for a while, for checking that something does *not* happen.
inline void RunFor(std::chrono::milliseconds duration) { QTest::qWait(static_cast<int>(duration.count())); }

}  // namespace testsupport
