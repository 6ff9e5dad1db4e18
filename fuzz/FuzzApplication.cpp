#include "fuzz/FuzzApplication.h"

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

QApplication* application = nullptr;  // lives as long as the process

// Made here only when the environment names none (CI, a clean environment), and removed at exit: a fuzz
// run leaves no folder behind. An array, so that nothing of it is destroyed before the exit handler runs.
char runtimeFolder[] = "/tmp/varnel-fuzz-runtime-XXXXXX";

void RemoveRuntimeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(runtimeFolder, ignored);
}

}  // namespace

void fuzzsupport::StartApplication() {
    if (application) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!std::getenv("XDG_RUNTIME_DIR") && mkdtemp(runtimeFolder)) {
        std::atexit(RemoveRuntimeFolder);
        setenv("XDG_RUNTIME_DIR", runtimeFolder, 1);
    }
    // Qt keeps argc and argv for the life of the application; libFuzzer's own arguments stay out of it.
    static int argc = 1;
    static char name[] = "varnel-fuzz";
    static char* argv[] = {name, nullptr};
    application = new QApplication(argc, argv);
}
