#pragma once
// Discovery's own datagrams, as `varnel discover` sends and takes them: the answers' port is bound before
// any query goes out, so that nothing that answers is missed.

#include <memory>

#include "discovery/UnitDiscovery.h"
#include "engine/DiscoveryLink.h"

class DatagramEndpoint;
class Transcript;

class UdpDiscoveryLink : public DiscoveryLink {
public:
    // `transcript` (may be null) receives each datagram sent and taken.
    UdpDiscoveryLink(bool bootMode, Transcript* transcript);
    ~UdpDiscoveryLink() override;

    bool Open() override;
    void Query(const std::string& broadcast) override;

private:
    DiscoveryMode mode_;
    Transcript* transcript_;
    std::unique_ptr<DatagramEndpoint> receiver_;
    std::unique_ptr<DatagramEndpoint> sender_;
};
