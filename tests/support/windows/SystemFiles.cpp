#include "tests/support/SystemFiles.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <csignal>
#include <utility>

namespace testsupport {

namespace {

std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());  // the pipes' names are ASCII
}

std::string NewPipeName() {
    static int made = 0;
    return "\\\\.\\pipe\\varnel-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(++made);
}

}  // namespace

std::vector<std::string> DevicePaths(const std::string& folder) {
    // A device's name stands for the device in any folder and with any extension.
    return {"NUL", "CON", "COM1", folder + "\\nul.txt", folder + "/aux"};
}

bool MakeFifo(const std::string& /*path*/) {
    return false;
}

std::string UnwrittenPipe(const std::string& /*folder*/) {
    const std::string name = NewPipeName();
    // Its server end stays open for the program's life, so the name stays taken and unwritten.
    const HANDLE server = ::CreateNamedPipeW(Wide(name).c_str(), PIPE_ACCESS_OUTBOUND,
                                             PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    EXPECT_NE(server, INVALID_HANDLE_VALUE) << name;
    return name;
}

WrittenPipe::WrittenPipe(const std::string& /*folder*/, std::string bytes) : path_(NewPipeName()) {
    const HANDLE server =
        ::CreateNamedPipeW(Wide(path_).c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                           static_cast<DWORD>(bytes.size() + 4096), 4096, 0, nullptr);
    EXPECT_NE(server, INVALID_HANDLE_VALUE) << path_;
    writer_ = std::thread([server, bytes = std::move(bytes)] {
        // Waits for the reader; one that came first is connected already.
        if (::ConnectNamedPipe(server, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
            DWORD written = 0;
            EXPECT_TRUE(
                ::WriteFile(server, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
            EXPECT_EQ(written, bytes.size());
            ::FlushFileBuffers(server);  // until the reader has it all
        }
        // The reader sees the pipe's end.
        ::CloseHandle(server);
    });
}

WrittenPipe::~WrittenPipe() {
    // A reader of its own frees the writer, should the pipe have been left unopened.
    const HANDLE release =
        ::CreateFileW(Wide(path_).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    std::thread drain;
    if (release != INVALID_HANDLE_VALUE)
        drain = std::thread([release] {
            char buffer[4096];
            DWORD got = 0;
            while (::ReadFile(release, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            }
        });
    writer_.join();
    if (drain.joinable()) drain.join();
    if (release != INVALID_HANDLE_VALUE) ::CloseHandle(release);
}

InputPipe::InputPipe() {
    EXPECT_EQ(::_pipe(ends_, 64 * 1024, _O_BINARY), 0);
}

InputPipe::~InputPipe() {
    Join();
    CloseWriteEnd();
}

void InputPipe::Join() {
    if (writer_.joinable()) writer_.join();
}

void InputPipe::Write(const std::string& text) const {
    EXPECT_EQ(::_write(ends_[1], text.data(), static_cast<unsigned>(text.size())),
              static_cast<int>(text.size()));
}

void InputPipe::Then(std::function<void(const InputPipe&)> script) {
    writer_ = std::thread([this, script = std::move(script)] {
        script(*this);
        CloseWriteEnd();
    });
}

void InputPipe::CloseWriteEnd() {
    if (ends_[1] >= 0) ::_close(std::exchange(ends_[1], -1));
}

bool SendSignal(QProcess& /*program*/, int signal) {
    if (signal != SIGINT) return false;
    // Ctrl+C reaches a process group only when it is the console's own (0); one made for the program
    // would have it disabled. The test takes it as handled, by a handler of its own: ignoring it instead
    // would pass the ignoring on to every program the test starts later.
    static const bool survives = ::SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
    return survives && ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
}

}  // namespace testsupport
