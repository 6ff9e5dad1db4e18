// An answer's payload becomes a unit list entry, or nothing.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "discovery/UnitDiscovery.h"

using namespace std::string_literals;

namespace {

struct EntryCase {
    const char* what;
    std::string payload;
    bool bootMode;
    std::optional<std::string> entry;
};

void PrintTo(const EntryCase& c, std::ostream* out) {
    *out << c.what;
}

class AnswerToEntry : public ::testing::TestWithParam<EntryCase> {};

// The address is fixed, so a row varies only the payload and the mode. Fields are split at commas
// after "UID:", and a third one is ignored.
TEST_P(AnswerToEntry, TakesTheSecondFieldOfAnExactUidAnswer) {
    EXPECT_EQ(UnitListEntry(GetParam().payload, "192.168.1.50", GetParam().bootMode), GetParam().entry);
}

// The s suffix keeps the zero bytes: "UID:A,B\0C,D"s has 11 characters, so UnitListEntry itself
// has to stop at the zero. As a plain literal the string would already end there, and the row
// would repeat "TwoFields". Boot mode still demands the keyword "UID:" but needs no field after
// it, because its entry is the address alone.
INSTANTIATE_TEST_SUITE_P(
    Payloads, AnswerToEntry,
    ::testing::Values(EntryCase{"ThreeFields", "UID:A,B,C", false, "192.168.1.50 - B"},
                      EntryCase{"TwoFields", "UID:A,B", false, "192.168.1.50 - B"},
                      EntryCase{"OneField", "UID:A", false, "192.168.1.50 - "},
                      EntryCase{"NoFields", "UID:", false, "192.168.1.50 - "},
                      EntryCase{"LineEndStaysInTheName", "UID:A,B\r\n", false, "192.168.1.50 - B\r\n"},
                      EntryCase{"ZeroByteEndsThePayload", "UID:A,B\0C,D"s, false, "192.168.1.50 - B"},
                      EntryCase{"ZeroByteBeforeTheKeyword", "\0UID:A,B"s, false, std::nullopt},
                      EntryCase{"MarkupIsKeptAsText", "UID:A,<b>x</b>", false, "192.168.1.50 - <b>x</b>"},
                      EntryCase{"LowerCaseKeyword", "uid:A,B", false, std::nullopt},
                      EntryCase{"BareKeyword", "UID", false, std::nullopt},
                      EntryCase{"OtherKeyword", "VER:1", false, std::nullopt},
                      EntryCase{"BlankBeforeTheColon", "UID :A,B", false, std::nullopt},
                      EntryCase{"Empty", "", false, std::nullopt},
                      EntryCase{"BootModeAddressAlone", "UID:A,B", true, "192.168.1.50"},
                      EntryCase{"BootModeShortForm", "UID:", true, "192.168.1.50"},
                      EntryCase{"BootModeOtherKeyword", "VER:1", true, std::nullopt}),
    [](const ::testing::TestParamInfo<EntryCase>& param) { return std::string(param.param.what); });

}  // namespace
