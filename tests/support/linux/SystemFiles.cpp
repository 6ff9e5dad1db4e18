#include "tests/support/SystemFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace testsupport {

std::vector<std::string> DevicePaths(const std::string& /*folder*/) {
    return {"/dev/zero", "/dev/null"};
}

bool MakeFifo(const std::string& path) {
    return ::mkfifo(path.c_str(), 0600) == 0;
}

std::string UnwrittenPipe(const std::string& folder) {
    static int made = 0;
    const std::string path = folder + "/unwritten-" + std::to_string(++made) + ".fifo";
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    return path;
}

WrittenPipe::WrittenPipe(const std::string& folder, std::string bytes) : path_(folder + "/written.fifo") {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_;
    writer_ = std::thread([path = path_, bytes = std::move(bytes)] {
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    });
}

WrittenPipe::~WrittenPipe() {
    // A reader of its own frees the writer, should the pipe have been left unopened.
    const int release = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    writer_.join();
    if (release >= 0) ::close(release);
}

InputPipe::InputPipe() {
    EXPECT_EQ(::pipe(ends_), 0);
}

InputPipe::~InputPipe() {
    Join();
    CloseWriteEnd();
}

void InputPipe::Join() {
    if (writer_.joinable()) writer_.join();
}

void InputPipe::Write(const std::string& text) const {
    EXPECT_EQ(::write(ends_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void InputPipe::Then(std::function<void(const InputPipe&)> script) {
    writer_ = std::thread([this, script = std::move(script)] {
        script(*this);
        CloseWriteEnd();
    });
}

void InputPipe::CloseWriteEnd() {
    if (ends_[1] >= 0) ::close(std::exchange(ends_[1], -1));
}

bool SendSignal(QProcess& program, int signal) {
    return ::kill(static_cast<pid_t>(program.processId()), signal) == 0;
}

}  // namespace testsupport
