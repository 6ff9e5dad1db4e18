#include "platform/PeerIntake.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

std::optional<std::uint64_t> PeerIntake::Acknowledged(std::uint64_t given) const {
    // The kernel's send queue holds what it took and the peer has not acknowledged, sent or not.
    int unacknowledged = 0;
    if (socket_ < 0 || ::ioctl(static_cast<int>(socket_), SIOCOUTQ, &unacknowledged) != 0 ||
        unacknowledged < 0)
        return std::nullopt;
    const auto queued = static_cast<std::uint64_t>(unacknowledged);
    if (queued > given) return std::nullopt;
    return given - queued;
}

bool PeerIntake::KeepsUnsentBytes() {
    return false;
}

bool PeerIntake::Exact() {
    return true;
}

int PeerIntake::SendBufferNeeded() {
    return 0;
}

const char* PeerIntake::Method() {
    return "exact: the bytes the kernel took, less its count of those not yet acknowledged (SIOCOUTQ)";
}
