// varnel: the command-line front end; everything it does lives in cli/.

#include <QCoreApplication>

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>

#include "cli/Commands.h"
#include "platform/Version.h"

int main(int argc, char* argv[]) {
    // A reader that stops early (varnel info ... | head -1) must not end the work on units midway: a
    // write to the closed pipe then fails, and is dropped, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("varnel"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(VarnelVersion()));

    Environment environment;
    environment.errIsTerminal = isatty(STDERR_FILENO) == 1;
    winsize size{};
    if (environment.errIsTerminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0)
        environment.terminalRows = size.ws_row;
    return RunVarnel(QCoreApplication::arguments(), environment);
}
