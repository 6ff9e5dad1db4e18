#pragma once
// Ctrl+C (SIGINT) and SIGTERM as events of the loop, raised as OnSignal, where anything may be done.

#include <QObject>

#include <functional>
#include <string>

class InterruptWatcher : public QObject {
    Q_OBJECT
public:
    explicit InterruptWatcher(QObject* parent = nullptr);
    // Puts the signals' former handling back.
    ~InterruptWatcher() override;

    // False when the signals cannot be watched: the system refused, or another watcher exists. Then
    // `Failure()` says why, and the signals keep their former handling.
    bool Watching() const { return watching_; }
    const std::string& Failure() const { return failure_; }

    // `signal`: SIGINT for Ctrl+C, SIGTERM for a request to end.
    std::function<void(int signal)> OnSignal;

private:
    void Take();

    bool watching_ = false;
    QObject* notifier_ = nullptr;  // what wakes the loop when a signal came, where the system needs one
    std::string failure_;
};
