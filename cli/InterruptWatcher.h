#pragma once
// Ctrl+C (SIGINT) and SIGTERM as events of the loop: the signal handler only writes the signal's number
// into a pipe, and a socket notifier on the pipe's other end calls OnSignal, where anything may be done.

#include <QObject>

#include <functional>

class QSocketNotifier;

class InterruptWatcher : public QObject {
    Q_OBJECT
public:
    explicit InterruptWatcher(QObject* parent = nullptr);
    // Puts the signals' former handling back.
    ~InterruptWatcher() override;

    bool Watching() const { return notifier_ != nullptr; }

    std::function<void(int signal)> OnSignal;

private:
    void Take();

    QSocketNotifier* notifier_ = nullptr;
};
