// The tests of everything but the window run as the command line and the simulated unit do: with a
// QCoreApplication, no display and no widget library.

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
