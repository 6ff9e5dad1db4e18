#include "fuzz/FuzzApplication.h"

#include <QApplication>

#include <cstdlib>
#include <string>

namespace {
QApplication* application = nullptr;  // lives as long as the process
}

void fuzzsupport::StartApplication() {
    if (application) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        static std::string folder = "/tmp/varnel-fuzz-runtime-XXXXXX";
        if (mkdtemp(folder.data())) setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
    // Qt keeps argc and argv for the life of the application; libFuzzer's own arguments stay out of it.
    static int argc = 1;
    static char name[] = "varnel-fuzz";
    static char* argv[] = {name, nullptr};
    application = new QApplication(argc, argv);
}
