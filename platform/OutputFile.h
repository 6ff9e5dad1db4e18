#pragma once
// Files the program writes where the operator names them (--report, --journal, --record's recordings):
// only a regular file is written, or a name where nothing is yet. A symbolic link as the final name, a
// device, a named pipe, a socket or a folder is refused, with what it is: no path, a link planted in a
// folder everyone may write or a device named by mistake, turns a run against another file. Nothing is
// opened in a way that could wait for a reader or a writer, and every failure gives the system's reason
// ("no space left on device"). Paths are the program's text of them, as the user gave them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class OutputMode {
    Append,   // what the file holds stays; each write goes to its end (a journal)
    Replace,  // the file starts empty (a recording)
    Fresh,    // the name must be free: the file is made anew, and nothing else may have made it
};

// What `path` names when it is no file to write, as "a symbolic link", "a directory", "a device", "a named
// pipe", "a socket"; empty when the name is free or names a regular file. Looked at without opening it.
std::string NotWritableKind(const std::string& path);
// The words a refusal says it in: "it is a named pipe, not a regular file".
inline std::string NotRegularFile(const std::string& kind) {
    return "it is " + kind + ", not a regular file";
}

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens `path` as `mode` says, creating it (readable by all, writable by its owner) unless it is
    // there. Refuses what NotWritableKind names, on what was opened, so that nothing put there meanwhile
    // slips through: "it is a named pipe". Empty on success, else why; kNameTaken for Fresh on a name
    // that is.
    std::string Open(const std::string& path, OutputMode mode);
    static constexpr const char* kNameTaken = "the name is taken";
    bool IsOpen() const { return handle_ != kClosed; }
    // Cuts the file to its first `size` bytes when it is longer. Empty on success.
    std::string CutTo(std::uint64_t size);
    // Appends the bytes at the end in one write: the count the system took (fewer when the disk is full),
    // -1 when it took none, with the reason in `problem`.
    std::int64_t Append(const char* data, std::size_t size, std::string& problem);
    // Writes every byte at the end, in as many writes as it takes. Empty on success.
    std::string WriteAll(std::string_view bytes);
    // Returns once everything written is on the disk. Empty on success.
    std::string Sync();
    // Closes it, which may report a write that failed late. Empty on success.
    std::string Close();

private:
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle_ = kClosed;
};

// Puts the file `from` in the place of `to`, whatever `to` was (a link there is replaced, not followed),
// the change on the disk as far as the system allows. Empty on success, else why.
std::string MoveOver(const std::string& from, const std::string& to);
// Removes a file, quietly: what is left is the caller's to say.
void RemoveFile(const std::string& path);

// Gives a name new contents whole or not at all: they go to a new file beside it, reach the disk, and
// that file is renamed over the name. A reader meets the old file or the new one, never a part; a
// failure leaves the old one as it was.
class ReplacedFile {
public:
    ReplacedFile() = default;
    // A new file never committed is removed.
    ~ReplacedFile();
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;

    // Refuses what NotWritableKind names at `target`, and makes the new file beside it at once, so that a
    // folder that cannot be written is known before the work. Empty on success, else why.
    std::string Begin(const std::string& target);
    // Writes `contents`, puts them on the disk and renames them into place. Empty on success.
    std::string Commit(std::string_view contents);

private:
    std::string target_;
    std::string temporary_;
    OutputFile file_;
};
