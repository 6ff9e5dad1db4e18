/*
 * Sends discovery queries from one endpoint and takes answers on another, bound to the mode's
 * reply port. Open must succeed before Query does anything; answers then go to the transcript, if
 * there is one, and on to OnAnswer with the sender's address.
 */
#include "engine/UdpDiscoveryLink.h"

#include "engine/Transcript.h"
#include "platform/DatagramEndpoint.h"

UdpDiscoveryLink::UdpDiscoveryLink(bool bootMode, Transcript* transcript)
    : mode_(DiscoveryFor(bootMode)), transcript_(transcript) {}

UdpDiscoveryLink::~UdpDiscoveryLink() = default;

bool UdpDiscoveryLink::Open() {
    if (receiver_) return true;
    auto receiver = std::make_unique<DatagramEndpoint>(mode_.replyPort);
    // Both members are still null here, so a failed Open can be tried again and Query stays
    // without effect.
    if (!receiver->Bound()) return false;
    receiver->OnDataReceived = [this](DatagramEndpoint* endpoint, int numberBytes, const std::string& fromIP,
                                      int) {
        const std::string payload = endpoint->ReadBytes(numberBytes);
        if (transcript_) transcript_->Received(fromIP, payload);
        if (OnAnswer) OnAnswer(payload, fromIP);
    };
    receiver_ = std::move(receiver);
    sender_ = std::make_unique<DatagramEndpoint>(0, DatagramEndpoint::Broadcast::Allowed);
    sender_->RemotePort = mode_.queryPort;
    return true;
}

void UdpDiscoveryLink::Query(const std::string& broadcast) {
    if (!sender_) return;
    sender_->RemoteHost = broadcast;
    if (transcript_) transcript_->Sent(broadcast + ":" + std::to_string(mode_.queryPort), mode_.query);
    sender_->SendBuffer(mode_.query.data(), static_cast<int>(mode_.query.size()));
}
