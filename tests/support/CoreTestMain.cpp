// The tests of everything but the window run as the command line and the simulated unit do: with a
// QCoreApplication and its event dispatcher, no display and no widget library.

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "platform/EventDispatcher.h"

int main(int argc, char* argv[]) {
    if (QAbstractEventDispatcher* dispatcher = NewEventDispatcher())
        QCoreApplication::setEventDispatcher(dispatcher);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
