/*
 * Gives the later units of a fleet their own identity: index 0 returns the details as they came,
 * while index 1 turns "Bench unit" into "Bench unit 2". CountedMac does the hex arithmetic and
 * falls back to the text suffix. Results depend on the arguments alone, with no state kept between
 * calls.
 */
#include "sim/UnitNumbering.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace sim {

namespace {

constexpr std::size_t kMacDigits = 12;
constexpr std::uint64_t kMacMask = (std::uint64_t{1} << 48) - 1;

std::string CountedMac(const std::string& mac, std::size_t index, const std::string& suffix) {
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (mac.size() != kMacDigits || !std::all_of(mac.begin(), mac.end(), hex)) return mac + suffix;
    // Twelve hex digits fit in 64 bits, so stoull cannot overflow here; the mask wraps
    // FFFFFFFFFFFF plus 1 to twelve zeros.
    const std::uint64_t number = (std::stoull(mac, nullptr, 16) + index) & kMacMask;
    const bool lower = std::any_of(mac.begin(), mac.end(),
                                   [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; });
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string counted(kMacDigits, '0');
    for (std::size_t i = 0; i < kMacDigits; ++i)
        counted[kMacDigits - 1 - i] = digits[(number >> (4 * i)) & 0xF];
    return counted;
}

}  // namespace

UnitDetails NumberedDetails(UnitDetails details, std::size_t index) {
    if (index == 0) return details;
    const std::string number = std::to_string(index + 1);
    // Appended in steps: g++ 12 sees a false overlap in " " + to_string(...) when optimising.
    details.name.append(" ").append(number);
    details.serial.append("-").append(number);
    details.mac = CountedMac(details.mac, index, "-" + number);
    return details;
}

}  // namespace sim
