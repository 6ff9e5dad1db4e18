// Windows' code pages as the program reads a unit's text in them: every character the system knows, each
// stray byte kept, controls shown by the unit's bytes, and what a terminal is given in UTF-8.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/windows/WindowsCodePage.h"
#include "protocol/UnitText.h"

using namespace Qt::Literals::StringLiterals;

namespace {

struct PageCase {
    const char* name;
    UINT page;
    std::string bytes;
    QString text;
    std::string shown;
};

void PrintTo(const PageCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowsCodePageRead : public testing::TestWithParam<PageCase> {};

TEST_P(WindowsCodePageRead, IsTheSystemsReadingWithStrayBytesKept) {
    const PageCase& c = GetParam();
    const std::unique_ptr<CodePage> page = MakeWindowsCodePage(c.page);
    ASSERT_TRUE(page) << "no code page " << c.page;
    EXPECT_EQ(ToText(c.bytes, *page), c.text);
    EXPECT_EQ(Shown(c.bytes, *page), c.shown);
    EXPECT_EQ(ToBytes(ToText(c.bytes, *page), *page), c.bytes);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Pages, WindowsCodePageRead,
    testing::Values(
        PageCase{"Western", 1252, "K\xfc" "che \x80", u"K\u00fcche \u20ac"_s, "K\xc3\xbc" "che \xe2\x82\xac"},
        // 1252's 0x9b is a quotation mark, no control; 0x81 is none of its letters: the system reads it as
        // the C1 control of that number.
        PageCase{"WesternQuoteAndControl", 1252, "\x9b\x81", u"\u203a\u0081"_s, "\xe2\x80\xba\\x81"},
        PageCase{"WesternNul", 1252, std::string("a\r\n\0", 4), u"a\r\n"_s + QChar(0), "a\\r\\n\\x00"},
        PageCase{"Japanese", 932, "\x82\xa0\xb1", u"\u3042\uff71"_s, "\xe3\x81\x82\xef\xbd\xb1"},
        PageCase{"JapaneseLeadCutShort", 932, "a\x82", u"a\\x82"_s, "a\\x82"},
        PageCase{"JapaneseLeadBeforeABlank", 932, "\x82 x", u"\\x82 x"_s, "\\x82 x"},
        PageCase{"JapaneseNoCharacter", 932, "\xa0\xfd", u"\\xa0\\xfd"_s, "\\xa0\\xfd"},
        // 932 has this character twice; the second place would come back as the first.
        PageCase{"JapaneseTwiceKeptAsBytes", 932, "\x81\xe0\x87\x90", u"\u2252\\x87\\x90"_s,
                 "\xe2\x89\x92\\x87\\x90"}),
    [](const testing::TestParamInfo<PageCase>& tested) { return std::string(tested.param.name); });
// clang-format on

TEST(WindowsCodePage, EveryByteAndPairOfBytesComesBackAsItWas) {
    for (const UINT number : {1252u, 932u}) {
        const std::unique_ptr<CodePage> page = MakeWindowsCodePage(number);
        ASSERT_TRUE(page) << "no code page " << number;
        for (int pair = 0; pair < 0x10000; ++pair) {
            const std::string two{static_cast<char>(pair >> 8), static_cast<char>(pair & 0xff)};
            ASSERT_EQ(ToBytes(ToText(two, *page), *page), two) << number << ": " << std::hex << pair;
        }
    }
}

// Typed, never read from a unit: the system's nearest look-alike would change what was typed.
TEST(WindowsCodePage, ACharacterThePageLacksIsAQuestionMarkNotALookAlike) {
    const std::unique_ptr<CodePage> western = MakeWindowsCodePage(1252);
    ASSERT_TRUE(western);
    EXPECT_EQ(ToBytes(u"\u3042 \u0101"_s, *western), "? ?");
}

}  // namespace
