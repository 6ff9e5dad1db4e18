// What tells one unit of a varnel-sim fleet from another: serial number and MAC address, derived the same
// way on every run from what the command line gave.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sim/UnitNumbering.h"

namespace {

// The index counts from 0, and expectedMac is what the unit at that position should get.
struct NumberingCase {
    const char* what;
    std::string mac;
    std::size_t index;
    std::string expectedMac;
};

void PrintTo(const NumberingCase& c, std::ostream* out) {
    *out << c.what;
}

class UnitNumberingMac : public ::testing::TestWithParam<NumberingCase> {};

// The index is added to the address as one 48-bit number: 00112233FFFF plus 2 carries into the
// higher bytes and gives 001122340001.
TEST_P(UnitNumberingMac, DerivesTheUnitsMacFromTheGivenOne) {
    const sim::UnitDetails given{.name = "Pump", .serial = "SN-7", .mac = GetParam().mac};
    EXPECT_EQ(sim::NumberedDetails(given, GetParam().index).mac, GetParam().expectedMac);
}

// Twelve hex digits are counted up in the letter case given. Other text cannot be counted, so it
// gets a dash and the index plus one.
INSTANTIATE_TEST_SUITE_P(
    Macs, UnitNumberingMac,
    ::testing::Values(NumberingCase{"FirstKeepsItsOwn", "0011223344ab", 0, "0011223344ab"},
                      NumberingCase{"CountsUp", "0011223344AB", 1, "0011223344AC"},
                      NumberingCase{"CarriesAcrossBytes", "00112233FFFF", 2, "001122340001"},
                      NumberingCase{"KeepsLowerCase", "00112233449a", 3, "00112233449d"},
                      NumberingCase{"WrapsWithin48Bits", "FFFFFFFFFFFF", 1, "000000000000"},
                      NumberingCase{"OtherTextGetsTheNumber", "00:11:22", 1, "00:11:22-2"}),
    [](const auto& param) { return std::string(param.param.what); });

// Sets drop duplicates, so a size of 300 proves that no two units share a value.
TEST(UnitNumbering, GivesEveryUnitOfAFleetItsOwnSerialAndMacTheSameWayEachTime) {
    const sim::UnitDetails given;
    std::set<std::string> serials, macs, names;
    // More than 256 units, so that counting in the last byte of the MAC alone would repeat an
    // address.
    for (std::size_t i = 0; i < 300; ++i) {
        const sim::UnitDetails unit = sim::NumberedDetails(given, i);
        serials.insert(unit.serial);
        macs.insert(unit.mac);
        names.insert(unit.name);
        // Product and version are common to the whole fleet.
        EXPECT_EQ(unit.product, given.product);
        EXPECT_EQ(unit.version, given.version);
    }
    EXPECT_EQ(serials.size(), 300u);
    EXPECT_EQ(macs.size(), 300u);
    EXPECT_EQ(names.size(), 300u);
    const sim::UnitDetails third = sim::NumberedDetails(given, 2);
    // Index 2 is the third unit, hence "-3".
    EXPECT_EQ(third.serial, given.serial + "-3");
    EXPECT_EQ(third.name, given.name + " 3");
    // A second call with the same input must give the same address, so nothing may depend on
    // earlier calls or on chance.
    EXPECT_EQ(sim::NumberedDetails(given, 2).mac, third.mac);
}

}  // namespace
