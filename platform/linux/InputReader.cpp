#include "platform/InputReader.h"

#include <QSocketNotifier>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

struct InputReader::State {
    int fd = -1;
    QSocketNotifier* notifier = nullptr;  // a child of the reader
};

InputReader::InputReader(std::FILE* stream, QObject* parent)
    : QObject(parent), state_(std::make_shared<State>()) {
    state_->fd = fileno(stream);
}

InputReader::~InputReader() = default;

bool InputReader::ReadWaiting(std::string& bytes, std::size_t most) {
    char chunk[16 * 1024];
    const std::size_t start = bytes.size();
    while (bytes.size() - start < most) {
        pollfd ready{state_->fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) return true;  // nothing more written yet
        const ssize_t got =
            polled > 0 && (ready.revents & POLLNVAL) == 0 ? ::read(state_->fd, chunk, sizeof chunk) : 0;
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // its end, or an input that cannot be read
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

void InputReader::Watch(std::function<void()> onReadable) {
    state_->notifier = new QSocketNotifier(state_->fd, QSocketNotifier::Read, this);
    connect(state_->notifier, &QSocketNotifier::activated, this, std::move(onReadable));
}

void InputReader::Stop() {
    if (state_->notifier) state_->notifier->setEnabled(false);
}
