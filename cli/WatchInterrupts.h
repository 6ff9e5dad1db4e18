#pragma once
// Ctrl+C for a run of varnel: the run ends in order, not halfway.

#include <functional>
#include <memory>

#include "platform/InterruptWatcher.h"

struct Environment;

// The watcher a run needs, calling `onSignal`; none when `environment` leaves signals out. When the signals
// cannot be watched it says so on standard error and returns false: the run must not start, since a Ctrl+C
// would then end it halfway instead of in order.
bool WatchInterrupts(const Environment& environment, std::unique_ptr<InterruptWatcher>& watcher,
                     std::function<void(int signal)> onSignal);
