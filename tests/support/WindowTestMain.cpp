// The window's tests run with a QApplication, headless unless a display is asked for.

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/PrivateRuntimeFolder.h"

int main(int argc, char* argv[]) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const testsupport::PrivateRuntimeFolder runtimeFolder("varnel-test-runtime");
    int status = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    return status;
}
