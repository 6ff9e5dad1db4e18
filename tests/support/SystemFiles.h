#pragma once
// What the tests need of the system beyond Qt, the same on every system: devices and pipes by name, a
// pipe to standard input, and the signals a program is ended with.

#include <QProcess>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Names of devices, never files (/dev/zero; NUL, CON and COM1 on Windows), some of them in `folder`.
std::vector<std::string> DevicePaths(const std::string& folder);

// A FIFO named `path`, where the system has them (Linux); false where it does not.
bool MakeFifo(const std::string& path);

// A pipe by a name in `folder` (a FIFO; on Windows a named pipe) that nobody writes; it lasts as long as
// the test program.
std::string UnwrittenPipe(const std::string& folder);

// A pipe by a name in `folder` that a thread of its own writes `bytes` to, once it is opened, and then ends.
class WrittenPipe {
public:
    WrittenPipe(const std::string& folder, std::string bytes);
    // Frees the writer should nobody have opened the pipe, and waits for it.
    ~WrittenPipe();
    WrittenPipe(const WrittenPipe&) = delete;
    WrittenPipe& operator=(const WrittenPipe&) = delete;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::thread writer_;
};

// Standard input as a pipe that a test's thread writes to while the run goes, as `discover` does when it
// feeds `upload`.
class InputPipe {
public:
    InputPipe();
    ~InputPipe();
    InputPipe(const InputPipe&) = delete;
    InputPipe& operator=(const InputPipe&) = delete;

    void Join();
    // The pipe's read end, as the C library numbers files.
    int ReadEnd() const { return ends_[0]; }
    void Write(const std::string& text) const;
    // Runs `script` on a thread of its own; the input ends when it returns.
    void Then(std::function<void(const InputPipe&)> script);

private:
    void CloseWriteEnd();

    int ends_[2] = {-1, -1};
    std::thread writer_;
};

// Sends SIGINT (Ctrl+C) or SIGTERM to the running `program`; false where the system has no way to send it.
// On Windows Ctrl+C goes to every program of the test's console, the test itself aside, and only where
// there is a console (under Wine, a terminal); SIGTERM cannot be sent there.
bool SendSignal(QProcess& program, int signal);

}  // namespace testsupport
