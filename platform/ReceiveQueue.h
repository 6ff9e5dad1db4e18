#pragma once
// What the kernel holds of a connection's incoming bytes: received and acknowledged to the peer, not yet
// read. A replaying unit counts those as taken, since the peer counts them so, and looks at them in
// place where reading them would let the peer send more.

#include <cstddef>
#include <string>

#include "platform/SocketControl.h"

// The bytes received and not yet read; 0 when the system cannot say.
std::size_t BytesQueued(SocketHandle socket);
// Up to `most` of them, left where they are.
std::string PeekQueued(SocketHandle socket, std::size_t most);
// Acknowledges at once what was received and not yet acknowledged, rather than a moment later: a reset
// that follows carries no acknowledgement of its own. Where the system has no such request, nothing.
void AcknowledgeNow(SocketHandle socket);
