#pragma once
// One varnel-sim process can serve a whole fleet; a fleet's units differ in what identifies them. The
// first unit reports the details it was given; unit N (counting from 1) derives its own from them, so
// the same command line always gives the same units.

#include <cstddef>
#include <string>

#include "sim/SimUnit.h"

namespace sim {

// The details of unit `index` (0 for the first) of a process given `details`: the name gets " N"
// appended and the serial number "-N"; a MAC of twelve hex digits counts up by the index, within 48 bits
// and in the case it was written in, and any other MAC text gets "-N" as the serial does.
UnitDetails NumberedDetails(UnitDetails details, std::size_t index);

}  // namespace sim
