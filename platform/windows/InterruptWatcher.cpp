#include "platform/InterruptWatcher.h"

#include <windows.h>

#include <csignal>
#include <mutex>

// The console's control events run a handler on a thread of their own: it posts the event to the
// watcher's thread as the signal it stands for. Ctrl+C and Ctrl+Break are SIGINT; closing the console,
// logging off and shutting down are SIGTERM. For those the system ends the process once the handler
// returns, so it does not: the run ends in order meanwhile, and the process with it.

namespace {

std::mutex watching;
InterruptWatcher* watcher = nullptr;

BOOL WINAPI TakeEvent(DWORD event) {
    const int signal = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
    {
        const std::lock_guard lock(watching);
        if (!watcher) return FALSE;
        // Run on the watcher's thread, and not at all once the watcher is gone.
        QMetaObject::invokeMethod(
            watcher,
            [target = watcher, signal] {
                if (target->OnSignal) target->OnSignal(signal);
            },
            Qt::QueuedConnection);
    }
    if (signal == SIGTERM) ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

InterruptWatcher::InterruptWatcher(QObject* parent) : QObject(parent) {
    const std::lock_guard lock(watching);
    if (watcher) {
        failure_ = "the signals are watched already";
        return;
    }
    // A program started with Ctrl+C ignored gets it back, as a signal handler on Linux does: a run must be
    // one that Ctrl+C can end in order.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    if (!::SetConsoleCtrlHandler(TakeEvent, TRUE)) {
        failure_ = "the console's events cannot be watched (error " + std::to_string(::GetLastError()) + ")";
        return;
    }
    watcher = this;
    watching_ = true;
}

InterruptWatcher::~InterruptWatcher() {
    if (!watching_) return;
    {
        const std::lock_guard lock(watching);
        watcher = nullptr;
    }
    ::SetConsoleCtrlHandler(TakeEvent, FALSE);
}
