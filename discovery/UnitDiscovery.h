#pragma once
// The discovery conversation's fixed values, and the rule that turns an answer into a unit list entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class TInterfaceList;

// Queries go to kQueryPort and answers come to kReplyPort; in boot mode both are kBootPort.
inline constexpr std::uint16_t kQueryPort = 31783;
inline constexpr std::uint16_t kReplyPort = 31784;
inline constexpr std::uint16_t kBootPort = 31781;

inline constexpr std::string_view kQuery = "UID:!\r\n";
inline constexpr std::string_view kBootQuery = "UID:\r\n";

// True when `fromIP` is one of the host's own addresses, compared as text.
bool IsOwnAddress(const TInterfaceList& interfaces, const std::string& fromIP);

// The unit list entry an answer from `fromIP` makes, or nothing when it is no answer. The payload counts
// up to its first zero byte; its keyword must be exactly "UID". In normal mode the entry is the address,
// " - " and the answer's second field; in boot mode the address alone.
std::optional<std::string> UnitListEntry(std::string_view payload, const std::string& fromIP, bool bootMode);
