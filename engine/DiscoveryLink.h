#pragma once
// The datagrams of a search for units: the query out to a network's broadcast address, the answers back.
// The real one is UdpDiscoveryLink; tests answer with units of their own, with no port.

#include <functional>
#include <string>

class DiscoveryLink {
public:
    virtual ~DiscoveryLink() = default;

    // Takes the port the answers come to, unless already held; false when another program holds it.
    virtual bool Open() = 0;
    // Sends one query to `broadcast` (dotted text). Only after Open succeeded.
    virtual void Query(const std::string& broadcast) = 0;

    // Each datagram that arrives on the answers' port: its bytes and the sender's dotted address.
    std::function<void(const std::string& payload, const std::string& fromIP)> OnAnswer;
};
