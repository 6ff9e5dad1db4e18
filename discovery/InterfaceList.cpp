#include "discovery/InterfaceList.h"

#include <bit>

namespace {

constexpr std::int32_t kQueryFailed = -2;

}  // namespace

std::string DottedText(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

TInterfaceList::TInterfaceList(InterfaceSource& source) {
    const InterfaceQuery query = source.Query();
    if (query.status != 0) {
        status_ = query.status;
        return;
    }
    // Checked before any entry is stored, so a failed table has a count of 0 and not a part of the
    // host's addresses.
    if (query.records.size() > static_cast<std::size_t>(kCapacity)) {
        status_ = kQueryFailed;  // no room for them all: the whole query fails
        return;
    }
    for (const InterfaceRecord& record : query.records) {
        if (record.loopback) continue;
        addresses_[count_] = record.address;
        broadcasts_[count_] = (record.address & record.netmask) | ~record.netmask;
        netmasks_[count_] = record.netmask;
        names_[count_] = record.name;
        ++count_;
    }
}

std::optional<std::uint32_t> ParseDottedText(std::string_view text) {
    std::uint32_t address = 0;
    int parts = 0;
    std::size_t at = 0;
    while (parts < 4) {
        std::size_t end = at;
        while (end < text.size() && end - at < 4 && text[end] >= '0' && text[end] <= '9') ++end;
        const std::size_t digits = end - at;
        // The scan above goes on to a fourth digit so that "1234" is refused here. "0" passes,
        // "00" and "010" do not.
        if (digits == 0 || digits > 3 || (digits > 1 && text[at] == '0')) return std::nullopt;
        std::uint32_t part = 0;
        for (std::size_t i = at; i < end; ++i) part = part * 10 + static_cast<std::uint32_t>(text[i] - '0');
        if (part > 255) return std::nullopt;
        address = address << 8 | part;
        ++parts;
        if (parts < 4) {
            if (end >= text.size() || text[end] != '.') return std::nullopt;
            ++end;
        }
        at = end;
    }
    if (at != text.size()) return std::nullopt;
    return address;
}

std::optional<Network> ParseNetworkText(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto address = ParseDottedText(text.substr(0, slash));
    const std::string_view prefix = text.substr(slash + 1);
    // Two digits at most, so the sum below cannot overflow; "0" is a valid length, "08" is not.
    if (!address || prefix.empty() || prefix.size() > 2 || (prefix.size() > 1 && prefix[0] == '0'))
        return std::nullopt;
    std::uint32_t length = 0;
    for (const char c : prefix) {
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // Also keeps the shift count below from going negative; a length of 24 shifts by 8 and gives
    // 0xFFFFFF00.
    if (length > 32) return std::nullopt;
    // A shift by 32 is undefined: the whole-Internet network gets its empty mask by hand.
    const std::uint32_t netmask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
    // Network::Holds compares a masked address with this one as it stands, so host bits left in
    // would make it match nothing.
    return Network{*address & netmask, netmask};
}

std::string NetworkText(std::uint32_t address, std::uint32_t netmask) {
    return DottedText(address & netmask) + '/' + std::to_string(std::popcount(netmask));
}

std::optional<std::int32_t> TInterfaceList::EntryHolding(const std::string& address) const {
    const auto parsed = ParseDottedText(address);
    if (!parsed) return std::nullopt;
    // Both sides are masked because addresses_ keeps the host bits. When networks overlap, the
    // entry listed first wins.
    for (std::int32_t i = 0; i < count_; ++i)
        if ((*parsed & netmasks_[i]) == (addresses_[i] & netmasks_[i])) return i;
    return std::nullopt;
}

std::optional<std::string> TInterfaceList::AddressText(std::int32_t i) const {
    // The empty result also marks the end of the table: IsOwnAddress counts up until it gets one.
    if (i < 0 || i >= count_) return std::nullopt;
    return DottedText(addresses_[i]);
}

std::optional<std::string> TInterfaceList::BroadcastText(std::int32_t i) const {
    if (i < 0 || i >= count_) return std::nullopt;
    return DottedText(broadcasts_[i]);
}

std::optional<std::string> TInterfaceList::NetworkTextOf(std::int32_t i) const {
    if (i < 0 || i >= count_) return std::nullopt;
    return NetworkText(addresses_[i], netmasks_[i]);
}

std::optional<std::string> TInterfaceList::Name(std::int32_t i) const {
    if (i < 0 || i >= count_) return std::nullopt;
    return names_[i];
}

bool TInterfaceList::LiesIn(std::int32_t i, const Network& network) const {
    return i >= 0 && i < count_ && network.Holds(addresses_[i]);
}
