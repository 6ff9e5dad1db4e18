#include "cli/WatchInterrupts.h"

#include <cstdio>
#include <utility>

#include "cli/Environment.h"

bool WatchInterrupts(const Environment& environment, std::unique_ptr<InterruptWatcher>& watcher,
                     std::function<void(int signal)> onSignal) {
    if (!environment.watchSignals) return true;
    watcher = std::make_unique<InterruptWatcher>();
    if (!watcher->Watching()) {
        std::fprintf(environment.err, "varnel: cannot watch for Ctrl+C: %s\n", watcher->Failure().c_str());
        watcher.reset();
        return false;
    }
    watcher->OnSignal = std::move(onSignal);
    return true;
}
