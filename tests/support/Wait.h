#pragma once
// Waiting in tests runs the event loop until a condition holds or a deadline passes; never a bare sleep.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTest>

#include <chrono>

namespace testsupport {

using namespace std::chrono_literals;

template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = 5s) {
    return QTest::qWaitFor(condition, static_cast<int>(timeout.count()));
}

// Runs the event loop for a while, for checking that something does *not* happen.
inline void RunFor(std::chrono::milliseconds duration) { QTest::qWait(static_cast<int>(duration.count())); }

}  // namespace testsupport
