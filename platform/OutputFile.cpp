#include "platform/OutputFile.h"

#include <random>

// The same on every system, on the system's own primitives.

std::string OutputFile::WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
        std::string problem;
        const std::int64_t written = Append(bytes.data(), bytes.size(), problem);
        if (written < 0) return problem;
        // Took nothing, yet said nothing: a disk that takes no more.
        if (written == 0) return "the disk took nothing more";
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

ReplacedFile::~ReplacedFile() {
    file_.Close();
    if (!temporary_.empty()) RemoveFile(temporary_);
}

std::string ReplacedFile::Begin(const std::string& target) {
    if (const std::string kind = NotWritableKind(target); !kind.empty()) return NotRegularFile(kind);
    target_ = target;
    const std::size_t slash = target.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // Beside the target, so that the rename stays within one file system; a name of its own, made
    // exclusively, so that nothing planted there is written through.
    std::random_device random;
    std::string problem;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string candidate =
            folder + "." + name + "." + std::to_string(random() % 1000000000) + ".new";
        problem = file_.Open(candidate, OutputMode::Fresh);
        if (problem.empty()) {
            temporary_ = candidate;
            return {};
        }
        if (problem != OutputFile::kNameTaken) break;
    }
    return problem;
}

std::string ReplacedFile::Commit(std::string_view contents) {
    std::string problem = file_.WriteAll(contents);
    if (problem.empty()) problem = file_.Sync();
    if (const std::string closed = file_.Close(); problem.empty()) problem = closed;
    if (problem.empty()) problem = MoveOver(temporary_, target_);
    if (!problem.empty()) return problem;
    temporary_.clear();
    return {};
}
