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
    // How often each unit takes its share off its connections: every few milliseconds, a few hundred
    // bytes at a time at tens of KB/s, as a unit reading steadily does; a little less often for each
    // further few hundred units of the process, down to a buffer's worth well before it runs dry, so
    // that a thousand of them do not keep the process's processor busy with their turns alone.
    static constexpr std::chrono::milliseconds kInterval{5};
    static constexpr std::chrono::milliseconds kLongestInterval{20};
    static constexpr std::size_t kUnitsPerStep = 250;

    // The one of this program (its units all live on its one thread).
    static ReadPump& Shared();

    // The unit takes its turns from now on, until it leaves (at the latest when it is destroyed).
    void Join(SimUnit* unit);
    void Leave(SimUnit* unit);

private:
    ReadPump();
    void Tick();
    // The interval for as many units as take their turns now.
    void Pace();

    QTimer timer_;
    std::vector<SimUnit*> units_;
};

}  // namespace sim
