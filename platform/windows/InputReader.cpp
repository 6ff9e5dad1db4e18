#include "platform/InputReader.h"

#include <QTimer>

#include <windows.h>

#include <io.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

// Windows has no way to wait for a pipe or the console to become readable that the event loop could watch,
// and a read of either waits until something comes. So each kind of stream is read its own way: a file at
// once; a pipe for as much as it holds (PeekNamedPipe), looked at again on a timer; the console, and a pipe
// that cannot be looked into, by a thread of its own that hands over what it reads.

namespace {

enum class Kind { File, Pipe, Threaded };

// How often a pipe is looked at while the run follows it.
constexpr std::chrono::milliseconds kPipeLook{20};
constexpr DWORD kChunk = 16 * 1024;

}  // namespace

struct InputReader::State {
    HANDLE handle = INVALID_HANDLE_VALUE;
    Kind kind = Kind::File;
    QTimer* timer = nullptr;  // a child of the reader, for files and pipes
    std::function<void()> onReadable;
    std::function<void()> startThread;  // from then on the stream is read by a thread

    // The reader thread and what it read, shared with it: it may outlive the reader, blocked in a read that
    // nothing can end.
    std::mutex lock;
    std::string read;
    bool ended = false;
    InputReader* owner = nullptr;  // told of what came while it is there and watching
    bool watching = false;
    HANDLE thread = nullptr;
};

InputReader::InputReader(std::FILE* stream, QObject* parent)
    : QObject(parent), state_(std::make_shared<State>()) {
    state_->handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    state_->startThread = [this] {
        const std::lock_guard guard(state_->lock);
        if (state_->kind == Kind::Threaded) return;
        state_->kind = Kind::Threaded;
        state_->owner = this;
        state_->watching = state_->timer != nullptr;
        // Reads on for as long as the stream gives anything; what comes before the run looks is kept for it.
        const LPTHREAD_START_ROUTINE readOn = [](void* parameter) -> DWORD {
            auto* handedOver = static_cast<std::shared_ptr<State>*>(parameter);
            const std::shared_ptr<State> shared = std::move(*handedOver);
            delete handedOver;
            char chunk[kChunk];
            for (;;) {
                DWORD got = 0;
                // Ctrl+Z at the start of a console's line reads nothing: the input's end.
                const bool read = ::ReadFile(shared->handle, chunk, kChunk, &got, nullptr) && got > 0;
                const std::lock_guard locked(shared->lock);
                if (read)
                    shared->read.append(chunk, got);
                else
                    shared->ended = true;
                if (shared->owner && shared->watching)
                    QMetaObject::invokeMethod(
                        shared->owner, [shared] { shared->onReadable(); }, Qt::QueuedConnection);
                if (!read) return 0;
            }
        };
        auto* shared = new std::shared_ptr<State>(state_);
        state_->thread = ::CreateThread(nullptr, 0, readOn, shared, 0, nullptr);
        if (!state_->thread) {
            delete shared;
            state_->ended = true;
        }
    };
    DWORD mode = 0;
    switch (::GetFileType(state_->handle)) {
        case FILE_TYPE_PIPE:
            state_->kind = Kind::Pipe;
            break;
        case FILE_TYPE_CHAR:
            if (::GetConsoleMode(state_->handle, &mode)) state_->startThread();
            break;
        default:
            break;
    }
}

InputReader::~InputReader() {
    {
        const std::lock_guard guard(state_->lock);
        state_->owner = nullptr;
    }
    if (state_->thread) {
        // Ends a read that waits, where the system can; the thread keeps its share otherwise.
        ::CancelSynchronousIo(state_->thread);
        ::CloseHandle(state_->thread);
    }
}

bool InputReader::ReadWaiting(std::string& bytes, std::size_t most) {
    State& state = *state_;
    if (state.kind == Kind::Threaded) {
        const std::lock_guard guard(state.lock);
        const std::size_t taken = std::min(most, state.read.size());
        bytes.append(state.read, 0, taken);
        state.read.erase(0, taken);
        return !(state.ended && state.read.empty());
    }
    char chunk[kChunk];
    const std::size_t start = bytes.size();
    while (bytes.size() - start < most) {
        DWORD wanted = kChunk;
        if (state.kind == Kind::Pipe) {
            DWORD available = 0;
            if (!::PeekNamedPipe(state.handle, nullptr, 0, nullptr, &available, nullptr)) {
                // Fails once the writer has gone and everything it wrote was read: the end. A pipe that
                // cannot be looked into is read by a thread from now on.
                if (::GetLastError() == ERROR_BROKEN_PIPE) return false;
                state.startThread();
                return ReadWaiting(bytes, most - (bytes.size() - start));
            }
            if (available == 0) return true;  // nothing more written yet
            wanted = std::min(available, kChunk);
        }
        DWORD got = 0;
        if (!::ReadFile(state.handle, chunk, wanted, &got, nullptr) || got == 0) return false;
        bytes.append(chunk, got);
    }
    return true;
}

void InputReader::Watch(std::function<void()> onReadable) {
    State& state = *state_;
    state.onReadable = std::move(onReadable);
    if (state.kind == Kind::Threaded) {
        const std::lock_guard guard(state.lock);
        state.watching = true;
        // What came before the watch is told of now.
        if (!state.read.empty() || state.ended)
            QMetaObject::invokeMethod(
                this, [this] { state_->onReadable(); }, Qt::QueuedConnection);
        return;
    }
    state.timer = new QTimer(this);
    // A file is read on at every turn of the loop, a pipe when it holds something or has ended.
    state.timer->setInterval(state.kind == Kind::Pipe ? kPipeLook : std::chrono::milliseconds(0));
    connect(state.timer, &QTimer::timeout, this, [this] {
        State& current = *state_;
        DWORD available = 0;
        if (current.kind == Kind::Pipe &&
            ::PeekNamedPipe(current.handle, nullptr, 0, nullptr, &available, nullptr) && available == 0)
            return;
        current.onReadable();
    });
    state.timer->start();
}

void InputReader::Stop() {
    State& state = *state_;
    if (state.timer) state.timer->stop();
    const std::lock_guard guard(state.lock);
    state.watching = false;
}
