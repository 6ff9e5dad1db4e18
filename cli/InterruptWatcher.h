#pragma once
// Ctrl+C (SIGINT) and SIGTERM as events of the loop: the signal handler only writes the signal's number
// into a pipe, and a socket notifier on the pipe's other end calls OnSignal, where anything may be done.

#include <QObject>

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;
struct Environment;

class InterruptWatcher : public QObject {
    Q_OBJECT
public:
    explicit InterruptWatcher(QObject* parent = nullptr);
    // Puts the signals' former handling back.
    ~InterruptWatcher() override;

    // False when the signals cannot be watched: no pipe could be made, or another watcher exists. Then
    // `Failure()` says why, and the signals keep their former handling.
    bool Watching() const { return notifier_ != nullptr; }
    const std::string& Failure() const { return failure_; }

    std::function<void(int signal)> OnSignal;

private:
    void Take();

    QSocketNotifier* notifier_ = nullptr;
    std::string failure_;
};

// The watcher a run needs, calling `onSignal`; none when `environment` leaves signals out. When the signals
// cannot be watched it says so on standard error and returns false: the run must not start, since a Ctrl+C
// would then end it halfway instead of in order.
bool WatchInterrupts(const Environment& environment, std::unique_ptr<InterruptWatcher>& watcher,
                     std::function<void(int signal)> onSignal);
