#pragma once
// Qt wants a runtime folder of the user's own. A run without one (CI, a clean environment) gets a private
// folder for the program's life, removed when the program ends, so that no run leaves one behind. Used by
// the window's test programs and the benchmarks that drive a window.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <optional>

namespace testsupport {

class PrivateRuntimeFolder {
public:
    // `prefix`: how the folder's name starts, under the temporary folder.
    explicit PrivateRuntimeFolder(const char* prefix) {
        if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) return;
        // Made for its owner alone (mode 0700), as a runtime folder must be.
        folder_.emplace(QDir::tempPath() + QLatin1Char('/') + QLatin1String(prefix) +
                        QLatin1String("-XXXXXX"));
        if (folder_->isValid()) qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder_->path()));
    }
    PrivateRuntimeFolder(const PrivateRuntimeFolder&) = delete;
    PrivateRuntimeFolder& operator=(const PrivateRuntimeFolder&) = delete;

private:
    std::optional<QTemporaryDir> folder_;
};

}  // namespace testsupport
