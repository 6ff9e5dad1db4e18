#pragma once
// The host's own IPv4 interfaces: for each its address and the directed-broadcast address of its
// network. Built once, read-only afterwards.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One IPv4 address of the host as the system lists it. Addresses are numbers whose most significant
// byte is the first one of the dotted text (192.168.1.37 is 0xC0A80125).
struct InterfaceRecord {
    bool loopback = false;
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;
    std::string name{};  // the system's name of the interface that holds it ("eth0")
};

// What a source of interface records answers.
struct InterfaceQuery {
    std::int32_t status = 0;  // 0 listed, 1 the network library failed to start, -2 the query failed
    std::vector<InterfaceRecord> records;  // in the system's order, loopback ones included
};

// Where the records come from: the host by default (MakeHostInterfaceSource), a fixed table in tests.
class InterfaceSource {
public:
    virtual ~InterfaceSource() = default;
    virtual InterfaceQuery Query() = 0;
};

// Four decimal numbers without leading zeros, the most significant byte first: 192.168.1.37.
std::string DottedText(std::uint32_t address);

// The address that `text` names in exactly that form, four decimal numbers 0 to 255 without leading
// zeros, or nothing. Stricter than the unit address rule on purpose: "010.0.0.1" (octal there), "10.1"
// or a trailing blank would connect somewhere else than the text seems to say.
std::optional<std::uint32_t> ParseDottedText(std::string_view text);

// A network as "10.20.0.0/24" writes it: an address and a prefix length of 0 to 32. Host bits are
// dropped: "10.20.0.7/24" is 10.20.0.0/24, the network that address lies in.
struct Network {
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;

    bool Holds(std::uint32_t other) const { return (other & netmask) == address; }
};

// The network that `text` names: dotted text as ParseDottedText takes it, "/" and the prefix length in
// decimal without leading zeros; nothing for any other text.
std::optional<Network> ParseNetworkText(std::string_view text);

// "10.20.0.0/24": the network that holds `address` under `netmask`.
std::string NetworkText(std::uint32_t address, std::uint32_t netmask);

class TInterfaceList {
public:
    static constexpr std::int32_t kCapacity = 20;

    // Builds the table at once: the records' loopback ones are left out, the broadcast address of each
    // other one is computed from its address and netmask. A source that fails, or lists more than
    // kCapacity records (loopback ones included), leaves the table empty with its status.
    explicit TInterfaceList(InterfaceSource& source);

    std::int32_t Status() const { return status_; }
    std::int32_t Count() const { return count_; }
    // Dotted text of entry i; nothing at all (not an empty text) when i is outside 0 to Count()-1.
    std::optional<std::string> AddressText(std::int32_t i) const;
    std::optional<std::string> BroadcastText(std::int32_t i) const;
    // "10.20.0.0/24", the network of entry i; the system's name of its interface ("eth0", possibly
    // empty). Nothing when i is outside 0 to Count()-1.
    std::optional<std::string> NetworkTextOf(std::int32_t i) const;
    std::optional<std::string> Name(std::int32_t i) const;
    // Whether entry i's own address lies in `network`; false when i is outside 0 to Count()-1.
    bool LiesIn(std::int32_t i, const Network& network) const;
    // The first entry whose network holds `address` (dotted text), or nothing: tells which of the host's
    // networks an answer came from.
    std::optional<std::int32_t> EntryHolding(const std::string& address) const;

private:
    std::int32_t status_ = 0;
    std::int32_t count_ = 0;
    std::array<std::uint32_t, kCapacity> addresses_{};
    std::array<std::uint32_t, kCapacity> broadcasts_{};
    std::array<std::uint32_t, kCapacity> netmasks_{};
    std::array<std::string, kCapacity> names_{};
};
