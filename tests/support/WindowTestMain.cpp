// The window's tests run with a QApplication, headless unless a display is asked for.

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Qt wants a runtime folder of the user's own. A run without one (CI, a clean environment) gets a private
// folder for the program's life, removed when the program ends, so that no run leaves one behind.
class PrivateRuntimeFolder {
public:
    PrivateRuntimeFolder() {
        if (std::getenv("XDG_RUNTIME_DIR")) return;
        std::string folder = (std::filesystem::temp_directory_path() / "varnel-test-runtime-XXXXXX").string();
        if (!mkdtemp(folder.data())) return;
        folder_ = folder;
        setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    }
    ~PrivateRuntimeFolder() {
        if (folder_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    PrivateRuntimeFolder(const PrivateRuntimeFolder&) = delete;
    PrivateRuntimeFolder& operator=(const PrivateRuntimeFolder&) = delete;

private:
    std::string folder_;
};

}  // namespace

int main(int argc, char* argv[]) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const PrivateRuntimeFolder runtimeFolder;
    int status = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    return status;
}
