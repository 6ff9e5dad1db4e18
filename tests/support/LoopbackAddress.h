#pragma once
// Each test's simulated unit gets a loopback address of its own, so test programs can run side by side
// on the unit's fixed port.

#include <QHostAddress>

namespace testsupport {

// A random address in 127.0.0.0/8 other than 127.0.0.1; a new one on every call.
QHostAddress FreshLoopbackAddress();

}  // namespace testsupport
