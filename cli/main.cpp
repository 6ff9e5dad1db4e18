// varnel: the command-line front end; everything it does lives in cli/.

#include <QCoreApplication>

#include "cli/Commands.h"
#include "platform/EventDispatcher.h"
#include "platform/StandardStreams.h"
#include "platform/Version.h"

int main(int argc, char* argv[]) {
    // A reader that stops early (varnel info ... | head -1) must not end the work on units midway.
    PrepareStandardStreams();
    // A fleet holds thousands of connections and timers in the one loop.
    if (QAbstractEventDispatcher* dispatcher = NewEventDispatcher())
        QCoreApplication::setEventDispatcher(dispatcher);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("varnel"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(VarnelVersion()));

    Environment environment;
    environment.errIsTerminal = IsTerminal(stderr);
    if (environment.errIsTerminal)
        if (const auto rows = TerminalRows(stderr)) environment.terminalRows = *rows;
    return RunVarnel(QCoreApplication::arguments(), environment);
}
