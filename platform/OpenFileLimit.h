#pragma once
// The system's limit on the files (sockets included) the process may have open at once.

#include <optional>

// The limit, first raised as far as the system lets the process raise it itself; nothing when there is
// no such limit or it cannot be known.
std::optional<long> RaiseOpenFileLimit();
// How many files the process has open now (on Windows its handles, of every kind); 0 when that cannot be
// known.
long OpenFileCount();
