#pragma once
// Which texts name a unit: dotted IPv4 text of an address one host can hold. An address that stands for
// many hosts or for none (this network 0.x.x.x, a multicast group, a broadcast address, the limited one or
// one of this host's networks) would reach something other than one unit, or nothing, and is refused
// before any unit is contacted, as a text that is no address at all is.

#include <string>

class TInterfaceList;

// The address in its canonical dotted text. Throws UsageError saying why the text names no unit.
std::string UnitAddress(const std::string& text, const TInterfaceList& interfaces);
