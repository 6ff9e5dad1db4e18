#pragma once
// The host's own IPv4 addresses as the system lists them, for the interface table.

#include <memory>

#include "discovery/InterfaceList.h"

// The host's IPv4 addresses, in the order the system lists them, loopback ones included.
std::shared_ptr<InterfaceSource> MakeHostInterfaceSource();
