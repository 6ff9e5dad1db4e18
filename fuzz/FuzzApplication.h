#pragma once
// What the window's fuzz targets share: the headless application and a check that keeps the input.

#include <cstdio>
#include <cstdlib>

#include "discovery/InterfaceList.h"

namespace fuzzsupport {

// Creates the QApplication on the offscreen platform with a private runtime folder (one made here is
// removed at exit); later calls do nothing.
void StartApplication();

// Ends the process when a check fails, so that libFuzzer keeps the input that broke it.
inline void Check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

// No interfaces: a fuzzed window never sends to a real network.
class NoInterfaces : public InterfaceSource {
public:
    InterfaceQuery Query() override { return {}; }
};

}  // namespace fuzzsupport
