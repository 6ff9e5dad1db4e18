#include "platform/InputReader.h"

#include <QSocketNotifier>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

InputReader::InputReader(std::FILE* stream, QObject* parent) : QObject(parent), fd_(fileno(stream)) {}

InputReader::~InputReader() = default;

bool InputReader::ReadWaiting(std::string& bytes, std::size_t most) {
    char chunk[16 * 1024];
    const std::size_t start = bytes.size();
    while (bytes.size() - start < most) {
        pollfd ready{fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) return true;  // nothing more written yet
        const ssize_t got =
            polled > 0 && (ready.revents & POLLNVAL) == 0 ? ::read(fd_, chunk, sizeof chunk) : 0;
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // its end, or an input that cannot be read
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

void InputReader::Watch(std::function<void()> onReadable) {
    auto* notifier = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, std::move(onReadable));
    notifier_ = notifier;
}

void InputReader::Stop() {
    if (auto* notifier = static_cast<QSocketNotifier*>(notifier_)) notifier->setEnabled(false);
}
