#pragma once
// The event loop's dispatcher for the programs without a window (varnel, varnel-sim and the tests of the
// core), which may hold ten thousand connections and as many timers at once. Qt's own dispatchers on
// Linux hand the system every watched descriptor on every turn of the loop and keep their timers in a
// sorted list, so that each turn, and each timer started or stopped, costs as much as there are of them:
// at ten thousand units a turn took a second, and streams went hungry meanwhile. Linux's form asks the
// system only about what changed (epoll) and keeps its timers in a heap: a turn costs what is ready.
// Windows's form is Qt's own dispatcher, which the system tells of each socket's events by itself.

class QAbstractEventDispatcher;

// A dispatcher for the main thread, to be handed to QCoreApplication::setEventDispatcher before the
// application object is made; null where Qt's own is the one to keep.
QAbstractEventDispatcher* NewEventDispatcher();
