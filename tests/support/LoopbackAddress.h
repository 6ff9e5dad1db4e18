#pragma once
// Each test's simulated unit gets a loopback address of its own, so test programs can run side by side
// on the unit's fixed port.

#include <QHostAddress>

namespace testsupport {

// A random address in 127.0.0.0/8 other than 127.0.0.1; a new one on every call.
QHostAddress FreshLoopbackAddress();

// Whether a datagram sent from a socket bound to such an address comes from that address and port. Wine
// binds a datagram socket to the whole loopback device instead (as Windows lets it hear broadcasts), so
// its datagrams come from 127.0.0.1 and another port: there a simulated unit's answer looks like the
// host's own, and a test that tells units apart by their addresses cannot run.
bool LoopbackSendersKept();

}  // namespace testsupport
