#include "protocol/FirmwareFile.h"

#include <memory>

#include "platform/FileAccess.h"

namespace {

// Empty when a file of this kind can be sent.
std::string KindProblem(FileKind kind, FirmwarePipes pipes) {
    switch (kind) {
        case FileKind::Regular:
            return {};
        case FileKind::Pipe:
            return pipes == FirmwarePipes::Allowed ? std::string() : "is a pipe, not a file";
        case FileKind::Directory:
            return "is a directory";
        case FileKind::Device:
            return "is a device, not a file";
        case FileKind::Other:
            break;
    }
    return "is not a file";
}

// Throws when what was looked at cannot be sent.
void Check(const std::string& path, const FileLook& look, FirmwarePipes pipes) {
    if (!look.problem.empty()) throw FirmwareFileRefused(path, look.problem);
    if (std::string problem = KindProblem(look.kind, pipes); !problem.empty())
        throw FirmwareFileRefused(path, problem);
}

// Reads at most `size` bytes into `into`: the count read, 0 at the end, or throws.
std::size_t ReadSome(const std::string& path, ReadableFile& file, char* into, std::size_t size) {
    const std::int64_t got = file.Read(into, size);
    if (got < 0) throw FirmwareFileRefused(path, "cannot be read: " + file.Problem());
    return static_cast<std::size_t>(got);
}

}  // namespace

FirmwareReader::FirmwareReader(const std::string& path, FirmwarePipes pipes) : path_(path) {
    Check(path, LookAt(path), pipes);
    // Where pipes are refused, a name turned into one meanwhile must not hold us at the open until some
    // writer comes.
    file_ = std::make_unique<ReadableFile>(path, pipes == FirmwarePipes::Allowed);
    if (!file_->IsOpen()) throw FirmwareFileRefused(path, file_->Problem());
    // The name may have been given to something else between the two looks.
    const FileLook look = file_->Look();
    Check(path, look, pipes);
    if (look.kind == FileKind::Regular) size_ = look.size;
}

FirmwareReader::~FirmwareReader() = default;

std::size_t FirmwareReader::Read(char* into, std::size_t size) {
    return ReadSome(path_, *file_, into, size);
}

std::string ReadFirmwareFile(const std::string& path, FirmwarePipes pipes) {
    FirmwareReader file(path, pipes);
    // A file's bytes go straight into one buffer of its size: a large file is never copied whole on its way
    // in.
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(file.SizeWhenOpened()));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const std::size_t got = file.Read(bytes.data() + filled, bytes.size() - filled);
        if (got == 0) break;
        filled += got;
    }
    bytes.resize(filled);
    // A pipe, or a file that grows meanwhile, is read to its end.
    char more[64 * 1024];
    while (const std::size_t got = file.Read(more, sizeof more)) bytes.append(more, got);
    return bytes;
}
