#include "tests/support/ProgramStart.h"

#include <QDeadlineTimer>

#include <algorithm>

namespace testsupport {

::testing::AssertionResult Started(QProcess& program) {
    const QDeadlineTimer deadline(60000);
    while (program.bytesAvailable() == 0) {
        if (program.state() == QProcess::NotRunning) {
            return ::testing::AssertionFailure()
                   << program.program().toStdString() << " ended before it said anything (" << program.errorString().toStdString()
                   << ", exit code " << program.exitCode()
                   << "): " << program.readAllStandardError().toStdString();
        }
        if (deadline.hasExpired())
            return ::testing::AssertionFailure()
                   << program.program().toStdString() << " said nothing for a minute";
        program.waitForReadyRead(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 1000)));
    }
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
