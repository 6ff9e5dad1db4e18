#pragma once
// Files as the system has them: what a name stands for, and reading one. A path is the program's text of
// it, as the user gave it; a problem is a short text in the program's own words ("no such file").

#include <cstddef>
#include <cstdint>
#include <string>

enum class FileKind { Regular, Pipe, Directory, Device, Other };

struct FileLook {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;  // a regular file's, in bytes
    std::string problem;     // why it could not be looked at; empty when it could
};

// What `path` names, looked at without opening it: opening some devices already does something.
FileLook LookAt(const std::string& path);

// A file open for reading, in binary: its bytes as they are. Closed with the object.
class ReadableFile {
public:
    // `waitForWriter` false: a pipe that nobody writes does not hold the open, nor later reads.
    ReadableFile(const std::string& path, bool waitForWriter);
    ~ReadableFile();
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;

    // Why it could not be opened, or why the last read failed; empty while neither happened.
    const std::string& Problem() const { return problem_; }
    bool IsOpen() const { return handle_ != kClosed; }
    // What the open file is.
    FileLook Look() const;
    // Reads at most `size` bytes into `into`: the count read, 0 at the end, -1 on failure (see Problem()).
    std::int64_t Read(char* into, std::size_t size);

private:
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle_ = kClosed;
    std::string problem_;
};
