#include "platform/EventDispatcher.h"

// Qt's Windows dispatcher hears of each socket's events from the system itself (a message per event) and
// keeps its timers by id: a turn of the loop costs what is ready, not what is watched.
QAbstractEventDispatcher* NewEventDispatcher() {
    return nullptr;
}
