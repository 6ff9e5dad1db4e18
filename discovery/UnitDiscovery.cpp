/*
 * Sorts datagrams into answers and others, and builds the list entry from the sender's address and
 * the name read.
 */
#include "discovery/UnitDiscovery.h"

#include "discovery/InterfaceList.h"
#include "protocol/ReplyText.h"

bool IsOwnAddress(const TInterfaceList& interfaces, const std::string& fromIP) {
    for (std::int32_t i = 0;; ++i) {
        const auto own = interfaces.AddressText(i);
        if (!own) return false;
        if (*own == fromIP) return true;
    }
}

std::optional<std::string> ReadDiscoveryAnswer(std::string_view payload, bool bootMode) {
    std::string reply(payload.substr(0, payload.find('\0')));
    if (TakeKeyword(reply) != "UID") return std::nullopt;
    // An empty name, not nothing: UnitListEntry takes nothing for no answer and would drop the
    // boot loader.
    if (bootMode) return std::string();
    // Drops the first field, so the next call returns the second.
    TakeField(reply, ',');
    return TakeField(reply, ',');
}

std::optional<std::string> UnitListEntry(std::string_view payload, const std::string& fromIP, bool bootMode) {
    const auto name = ReadDiscoveryAnswer(payload, bootMode);
    if (!name) return std::nullopt;
    if (bootMode) return fromIP;
    return fromIP + " - " + *name;
}
