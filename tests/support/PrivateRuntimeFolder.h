#pragma once
// Qt wants a runtime folder of the user's own. A run without one (CI, a clean environment) gets a private
// folder for the program's life, removed when the program ends, so that no run leaves one behind. Used by
// the window's test programs and the benchmarks that drive a window.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

class PrivateRuntimeFolder {
public:
    // `prefix`: how the folder's name starts, under the temporary folder.
    explicit PrivateRuntimeFolder(const char* prefix) {
        if (std::getenv("XDG_RUNTIME_DIR")) return;
        std::string name = prefix;
        name += "-XXXXXX";
        std::string folder = (std::filesystem::temp_directory_path() / name).string();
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

}  // namespace testsupport
