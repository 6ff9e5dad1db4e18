#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "discovery/InterfaceList.h"
#include "platform/HostInterfaceSource.h"
#include "tests/support/StaticInterfaces.h"

namespace {

using testsupport::StaticInterfaces;

// Ip(10, 0, 0, 7) is 0x0A000007 on any machine, since shifts do not depend on byte order. Nothing
// is masked, so an argument above 255 would spill into the octet to its left.
constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

InterfaceRecord Record(std::uint32_t address, std::uint32_t netmask, bool loopback = false) {
    return {loopback, address, netmask};
}

const InterfaceRecord kLoopback = Record(Ip(127, 0, 0, 1), Ip(255, 0, 0, 0), true);

// `count` records 10.0.0.1, 10.0.0.2 ... /24, with a loopback record in place of record `loopbackAt`.
std::vector<InterfaceRecord> Numbered(int count, int loopbackAt = -1) {
    std::vector<InterfaceRecord> records;
    for (int i = 0; i < count; ++i)
        records.push_back(i == loopbackAt ? kLoopback : Record(Ip(10, 0, 0, 1 + i), Ip(255, 255, 255, 0)));
    return records;
}

// One row: the query result to feed in, and what the list must then report. Both text vectors need
// the same length, because the test checks only the size of addresses before it indexes both.
struct TableCase {
    const char* what;
    InterfaceQuery query;
    std::int32_t status;
    std::vector<std::string> addresses;   // AddressText(0 .. Count-1)
    std::vector<std::string> broadcasts;  // BroadcastText(0 .. Count-1)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TableCase. Failure messages then show the row's name.
void PrintTo(const TableCase& c, std::ostream* out) {
    *out << c.what;
}

// "10.0.0.<from>" .. "10.0.0.<to>".
std::vector<std::string> NumberedTexts(int from, int to) {
    std::vector<std::string> texts;
    for (int i = from; i <= to; ++i) texts.push_back("10.0.0." + std::to_string(i));
    return texts;
}

// A count cannot convert to a string, so the braces pick the vector's count-and-value constructor.
// With a number as the element type they would make a two-element list instead.
std::vector<std::string> Repeated(std::size_t count, const std::string& text) {
    return {count, text};
}

// Its rows run in the suite Records/InterfaceTable. The plain TESTs named InterfaceTable form a
// suite of their own and do not use this fixture.
class InterfaceTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(InterfaceTable, HoldsTheNonLoopbackRecordsInOrderWithComputedBroadcasts) {
    StaticInterfaces source(GetParam().query);
    const TInterfaceList list(source);
    EXPECT_EQ(list.Status(), GetParam().status);
    // Must end the test on a mismatch, since the loop uses the list's count to index the expected
    // vectors.
    ASSERT_EQ(list.Count(), static_cast<std::int32_t>(GetParam().addresses.size()));
    for (std::int32_t i = 0; i < list.Count(); ++i) {
        EXPECT_EQ(list.AddressText(i), GetParam().addresses[i]) << "entry " << i;
        EXPECT_EQ(list.BroadcastText(i), GetParam().broadcasts[i]) << "entry " << i;
    }
}

std::vector<std::string> WithoutThird(std::vector<std::string> texts) {
    texts.erase(texts.begin() + 2);
    return texts;
}

// Each case is put together from its parts by one call. Written as one braced table, GCC 12 at -O3
// takes the clean-up of the nested vectors on an exception path for a use of uninitialized memory.
std::vector<TableCase> TableCases() {
    std::vector<TableCase> cases;
    // queryStatus is what the source reports, status what the list must report. They differ where
    // a query that succeeded holds too many records.
    const auto add = [&cases](const char* what, std::int32_t queryStatus,
                              std::vector<InterfaceRecord> records, std::int32_t status,
                              std::vector<std::string> addresses, std::vector<std::string> broadcasts) {
        cases.push_back(
            {what, {queryStatus, std::move(records)}, status, std::move(addresses), std::move(broadcasts)});
    };
    add("OnlyLoopback", 0, {kLoopback}, 0, {}, {});
    // The source hands over two usable records along with the error, so an empty list shows that
    // the status decides.
    add("LibraryFailedToStart", 1, Numbered(2), 1, {}, {});
    add("QueryFailed", -2, Numbered(2), -2, {}, {});
    add("NetmaskExamples", 0,
        {Record(Ip(192, 168, 1, 37), Ip(255, 255, 255, 0)), kLoopback,
         Record(Ip(10, 1, 2, 3), Ip(255, 0, 0, 0)), Record(Ip(172, 16, 5, 9), Ip(255, 255, 240, 0))},
        0, {"192.168.1.37", "10.1.2.3", "172.16.5.9"}, {"192.168.1.255", "10.255.255.255", "172.16.15.255"});
    add("HostNetmaskBroadcastsToItself", 0, {Record(Ip(10, 0, 0, 7), Ip(255, 255, 255, 255))}, 0,
        {"10.0.0.7"}, {"10.0.0.7"});
    add("EmptyNetmaskBroadcastsEverywhere", 0, {Record(Ip(10, 0, 0, 7), 0)}, 0, {"10.0.0.7"},
        {"255.255.255.255"});
    add("TwentyWithOneLoopbackGiveNineteenInOrder", 0, Numbered(20, 2), 0, WithoutThird(NumberedTexts(1, 20)),
        Repeated(19, "10.0.0.255"));
    add("TwentyOneFailTheWholeQuery", 0, Numbered(21), -2, {}, {});
    // Without its loopback record this query has 20 entries left, yet it fails: the limit of 20
    // counts records before loopback is dropped.
    add("TwentyOneFailEvenWithLoopbackAmongThem", 0, Numbered(21, 0), -2, {}, {});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Records, InterfaceTable, ::testing::ValuesIn(TableCases()),
                         [](const ::testing::TestParamInfo<TableCase>& param) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique within the suite.
                             return std::string(param.param.what);
                         });

TEST(InterfaceTable, GivesNoTextOutsideItsEntries) {
    StaticInterfaces source({0, Numbered(2)});
    const TInterfaceList list(source);
    ASSERT_EQ(list.Count(), 2);
    // With two entries, 2 is the first index past the end. The smallest int32 is included because
    // negating it would overflow.
    for (std::int32_t i : {2, 3, -1, -20, std::numeric_limits<std::int32_t>::min()}) {
        EXPECT_EQ(list.AddressText(i), std::nullopt) << i;
        EXPECT_EQ(list.BroadcastText(i), std::nullopt) << i;
    }
    StaticInterfaces none;
    EXPECT_EQ(TInterfaceList(none).AddressText(0), std::nullopt);
}

TEST(InterfaceTable, DottedTextHasNoLeadingZeros) {
    EXPECT_EQ(DottedText(Ip(0, 0, 0, 0)), "0.0.0.0");
    EXPECT_EQ(DottedText(Ip(10, 0, 100, 255)), "10.0.100.255");
}

TEST(HostInterfaces, ListTheLoopbackAddressAsLoopback) {
    const InterfaceQuery query = MakeHostInterfaceSource()->Query();
    ASSERT_EQ(query.status, 0);
    const auto loopback =
        std::find_if(query.records.begin(), query.records.end(),
                     [](const InterfaceRecord& r) { return r.address == Ip(127, 0, 0, 1); });
    // Must stop here if nothing was found, since the next lines dereference the iterator.
    ASSERT_NE(loopback, query.records.end());
    EXPECT_TRUE(loopback->loopback);
    EXPECT_EQ(loopback->netmask, Ip(255, 0, 0, 0));
}

struct DottedCase {
    const char* text;
    std::optional<std::uint32_t> address;
};

// Prints the text in quotes, so that the rows with a leading or trailing blank, or no text, can be
// told apart.
void PrintTo(const DottedCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(std::string(c.text));
}

class DottedTextParsing : public ::testing::TestWithParam<DottedCase> {};

TEST_P(DottedTextParsing, TakesOnlyTheFormDottedTextWrites) {
    EXPECT_EQ(ParseDottedText(GetParam().text), GetParam().address);
    if (GetParam().address) {
        EXPECT_EQ(DottedText(*GetParam().address), GetParam().text);
    }
}

// Some of the refused forms, such as "10.1", a leading zero or hex, are accepted by the classic
// inet_aton, so it could not stand in for this parser.
INSTANTIATE_TEST_SUITE_P(
    Texts, DottedTextParsing,
    ::testing::Values(DottedCase{"10.0.0.7", Ip(10, 0, 0, 7)}, DottedCase{"0.0.0.0", Ip(0, 0, 0, 0)},
                      DottedCase{"255.255.255.255", Ip(255, 255, 255, 255)},
                      DottedCase{"192.168.100.37", Ip(192, 168, 100, 37)},
                      DottedCase{"256.0.0.1", std::nullopt}, DottedCase{"010.0.0.1", std::nullopt},
                      DottedCase{"10.1", std::nullopt}, DottedCase{"10.0.0", std::nullopt},
                      DottedCase{"10.0.0.7.", std::nullopt}, DottedCase{"10.0.0.7.1", std::nullopt},
                      DottedCase{"10.0.0.7 ", std::nullopt}, DottedCase{" 10.0.0.7", std::nullopt},
                      DottedCase{"10..0.7", std::nullopt}, DottedCase{"0x0A.0.0.7", std::nullopt},
                      DottedCase{"1000.0.0.7", std::nullopt}, DottedCase{"-1.0.0.7", std::nullopt},
                      DottedCase{"unit.local", std::nullopt}, DottedCase{"", std::nullopt}));

TEST(InterfaceTable, TellsWhichEntrysNetworkHoldsAnAddress) {
    StaticInterfaces source(
        {0,
         {kLoopback, Record(Ip(192, 168, 1, 37), Ip(255, 255, 255, 0)),
          Record(Ip(10, 1, 2, 3), Ip(255, 0, 0, 0)), Record(Ip(10, 1, 2, 4), Ip(255, 255, 0, 0))}});
    const TInterfaceList list(source);
    EXPECT_EQ(list.EntryHolding("192.168.1.200"), 0);
    EXPECT_EQ(list.EntryHolding("192.168.2.1"), std::nullopt);
    EXPECT_EQ(list.EntryHolding("10.200.0.1"), 1);
    // Entries 1 and 2 both hold this address. The lower index wins, not the longer netmask.
    EXPECT_EQ(list.EntryHolding("10.1.9.9"), 1) << "the first entry that holds it";
    EXPECT_EQ(list.EntryHolding("127.0.0.1"), std::nullopt) << "loopback records are not entries";
    EXPECT_EQ(list.EntryHolding("not an address"), std::nullopt);
}

// Reads the host's list (nothing is sent): each record carries its interface's name.
TEST(HostInterfaces, NameEachRecordsInterface) {
    const InterfaceQuery query = MakeHostInterfaceSource()->Query();
    ASSERT_EQ(query.status, 0);
    const auto loopback = std::find_if(query.records.begin(), query.records.end(),
                                       [](const InterfaceRecord& r) { return r.address == Ip(127, 0, 0, 1); });
    ASSERT_NE(loopback, query.records.end());
    // This is the name Linux gives its loopback interface; other systems may use another.
    EXPECT_EQ(loopback->name, "lo");
}

// A network as a person writes it: host bits name the network they lie in; anything else is no network.
TEST(NetworkTexts, ReadTheNetworkAndNothingElse) {
    const std::pair<const char*, const char*> cases[] = {
        {"10.20.0.0/24", "10.20.0.0/24"}, {"10.20.0.77/24", "10.20.0.0/24"}, {"10.20.0.77/32", "10.20.0.77/32"},
        {"10.20.200.1/17", "10.20.128.0/17"}, {"192.168.1.1/0", "0.0.0.0/0"},
        {"10.20.0.0/33", ""}, {"10.20.0.0/024", ""}, {"10.20.0.0/", ""}, {"10.20.0.0", ""},
        {"10.20.0/24", ""}, {"10.20.0.0/2a", ""}, {"10.20.0.0/24 ", ""}, {"/24", ""}};
    for (const auto& [text, network] : cases) {
        const auto parsed = ParseNetworkText(text);
        EXPECT_EQ(parsed ? NetworkText(parsed->address, parsed->netmask) : "", network) << text;
    }
    const Network lan = *ParseNetworkText("10.20.0.9/24");
    EXPECT_TRUE(lan.Holds(Ip(10, 20, 0, 255)));
    EXPECT_FALSE(lan.Holds(Ip(10, 20, 1, 0)));
}

}  // namespace
