// Which firmware version is newer: dotted numbers compared part by part, never as text.

#include <gtest/gtest.h>

#include <string>

#include "engine/VersionOrder.h"

namespace {

struct Case {
    std::string version;
    std::string than;
    bool newer;
};

class VersionOrder : public testing::TestWithParam<Case> {};

TEST_P(VersionOrder, ComparesDottedNumbers) {
    const Case& c = GetParam();
    EXPECT_EQ(IsNewerVersion(c.version, c.than), c.newer) << c.version << " than " << c.than;
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionOrder,
                         testing::Values(Case{"2.12", "2.11", true}, Case{"2.10", "2.9", true},
                                         Case{"2.9", "2.10", false}, Case{"2.11", "2.11", false},
                                         Case{"3", "2.99.99", true}, Case{"2.1.0", "2.1", false},
                                         Case{"2.1.1", "2.1", true}, Case{"10.0", "9.9", true},
                                         // Not dotted numbers: never newer, whichever side it is on.
                                         Case{"2.12-rc1", "2.11", false}, Case{"2.12", "v2.11", false},
                                         Case{"", "2.11", false}, Case{"2..12", "2.11", false},
                                         Case{"2.12.", "2.11", false}, Case{" 2.12", "2.11", false},
                                         Case{"99999999999999999999", "1", false}));

}  // namespace
