#pragma once
// The discovery conversation's fixed values, and the rule that turns an answer into a unit list entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/Commands.h"

class TInterfaceList;

// Queries go to kQueryPort and answers come to kReplyPort; in boot mode both are kBootPort.
inline constexpr std::uint16_t kQueryPort = 31783;
inline constexpr std::uint16_t kReplyPort = 31784;
// A boot loader answers on the port it takes commands on.
inline constexpr std::uint16_t kBootPort = kUnitPort;

inline constexpr std::string_view kQuery = "UID:!\r\n";
inline constexpr std::string_view kBootQuery = "UID:\r\n";

// Where a query goes and where its answers arrive, in either mode.
struct DiscoveryMode {
    std::string_view query;
    std::uint16_t queryPort;
    std::uint16_t replyPort;
};
constexpr DiscoveryMode DiscoveryFor(bool bootMode) {
    return bootMode ? DiscoveryMode{kBootQuery, kBootPort, kBootPort}
                    : DiscoveryMode{kQuery, kQueryPort, kReplyPort};
}

// True when `fromIP` is one of the host's own addresses, compared as text.
bool IsOwnAddress(const TInterfaceList& interfaces, const std::string& fromIP);

// The unit's name an answer carries, or nothing when the payload is no answer. The payload counts up to
// its first zero byte; its keyword must be exactly "UID". In normal mode the name is the answer's second
// field; a boot loader's answer carries none, and the name is empty.
std::optional<std::string> ReadDiscoveryAnswer(std::string_view payload, bool bootMode);

// The unit list entry an answer from `fromIP` makes, or nothing when it is no answer. In normal mode the
// entry is the address, " - " and the name; in boot mode the address alone.
std::optional<std::string> UnitListEntry(std::string_view payload, const std::string& fromIP, bool bootMode);
