#pragma once
// The conversation's intervals are minimums the units rely on: a command no sooner than 100 ms after the
// reply that let it go. A default (coarse) QTimer may fire up to 5 % early, so every timer that paces the
// conversation, the window's and the command line's alike, is made here.

#include <QTimer>

#include <chrono>

inline QTimer* NewPacingTimer(QObject* parent, std::chrono::milliseconds interval = {}) {
    auto* timer = new QTimer(parent);
    timer->setInterval(interval);
    timer->setTimerType(Qt::PreciseTimer);
    return timer;
}
