#pragma once
// Where a unit answers now, when it no longer answers at its old address: a unit that restarts may come
// back on another address (DHCP). One finder serves a whole run, so that a fleet of restarting units costs
// the network no more queries than one unit does. Tests give a fake; a run gives NetworkFinder.

#include <functional>
#include <string>

#include "protocol/UnitDetails.h"

class UnitFinder {
public:
    enum class Reach {
        Searching,   // it is being looked for on the network its old address lies in
        OffNetwork,  // its old address lies on none of the host's networks: nowhere to look
        PortTaken,   // another program holds the port discovery answers come to
    };
    // The unit answered at `address` with these details (its MAC among them).
    using Found = std::function<void(const std::string& address, const UnitDetails& details)>;

    virtual ~UnitFinder() = default;

    // The unit at `address` reported `mac` when it was read in this run: that address is accounted for.
    virtual void Saw(const std::string& address, const std::string& mac) = 0;
    // The unit with `mac`, last at `address`, does not answer there: look for it until Forget. `found` is
    // raised, later and once, when it answers somewhere else. Asked again, the search goes on as it was.
    virtual Reach Seek(const std::string& address, const std::string& mac, Found found) = 0;
    virtual void Forget(const std::string& mac) = 0;
};
