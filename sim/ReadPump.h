#pragma once
// The turns of every unit of the process that reads its uploads at a limited rate, from one timer: a
// program playing a thousand units would otherwise run a thousand timers, each waking the loop every few
// milliseconds.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <vector>

namespace sim {

class SimUnit;

class ReadPump : public QObject {
public:
    // How often each unit takes its share off its connections: a few hundred bytes at a time at tens of
    // KB/s, a buffer's worth well before it runs dry.
    static constexpr std::chrono::milliseconds kInterval{20};

    // The one of this program (its units all live on its one thread).
    static ReadPump& Shared();

    // The unit takes its turns from now on, until it leaves (at the latest when it is destroyed).
    void Join(SimUnit* unit);
    void Leave(SimUnit* unit);

private:
    ReadPump();
    void Tick();

    QTimer timer_;
    std::vector<SimUnit*> units_;
};

}  // namespace sim
