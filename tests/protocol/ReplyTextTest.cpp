#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "protocol/ReplyText.h"
#include "protocol/UnitText.h"

using namespace std::string_literals;
using namespace std::string_view_literals;
using namespace Qt::Literals::StringLiterals;

namespace {

// Both halves of a cut are given, because the functions return one and leave the other in their
// argument.
struct CutCase {
    std::string source;
    std::string taken;
    std::string left;
};

void PrintTo(const CutCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(c.source);
}

class TakeKeywordTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(TakeKeywordTest, CutsBeforeTheFirstColonOrTakesNothing) {
    // A copy, since the parameter is const and the call shortens the string it gets.
    std::string source = GetParam().source;
    EXPECT_EQ(TakeKeyword(source), GetParam().taken);
    EXPECT_EQ(source, GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(Replies, TakeKeywordTest,
                         ::testing::Values(CutCase{"SER:12345\r\n", "SER", "12345\r\n"},
                                           CutCase{"a:b:c", "a", "b:c"}, CutCase{":abc", "", "abc"},
                                           CutCase{"ACK\r\n", "", "ACK\r\n"}, CutCase{"", "", ""},
                                           CutCase{"\r", "", "\r"}, CutCase{"U\0D:x"s, "U\0D"s, "x"}));

class TakeFieldTest : public ::testing::TestWithParam<CutCase> {};

// Without a separator this does the opposite of TakeKeyword: it returns the whole text and leaves
// nothing.
TEST_P(TakeFieldTest, CutsBeforeTheFirstSeparatorOrTakesEverything) {
    std::string source = GetParam().source;
    EXPECT_EQ(TakeField(source, ','), GetParam().taken);
    EXPECT_EQ(source, GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(Fields, TakeFieldTest,
                         ::testing::Values(CutCase{"prod,x,name", "prod", "x,name"},
                                           CutCase{"12345\r\n", "12345\r\n", ""}, CutCase{",x", "", "x"},
                                           CutCase{"1.2,3.4\r\n", "1.2", "3.4\r\n"},
                                           CutCase{"a\r\nb,c", "a\r\nb", "c"}, CutCase{"", "", ""}));

// A missing field therefore reads as empty, the same as one that is present but has no text.
TEST(TakeField, SuccessiveFieldsThenEmptyTextsOnceExhausted) {
    std::string source = "prod,x,name";
    EXPECT_EQ(TakeField(source, ','), "prod");
    EXPECT_EQ(TakeField(source, ','), "x");
    EXPECT_EQ(TakeField(source, ','), "name");
    EXPECT_EQ(TakeField(source, ','), "");
    EXPECT_EQ(source, "");
}

struct MacCase {
    std::string field;
    std::string shown;
};

void PrintTo(const MacCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(c.field);
}

class FormatMacTest : public ::testing::TestWithParam<MacCase> {};

TEST_P(FormatMacTest, InsertsFiveColonsByPositionOnly) {
    EXPECT_EQ(FormatMac(GetParam().field), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Texts, FormatMacTest,
                         ::testing::Values(MacCase{"001122334455", "00:11:22:33:44:55"},
                                           MacCase{"001122334455\r\n", "00:11:22:33:44:55\r\n"},
                                           MacCase{"0011223344", "00:11:22:33:44:"},
                                           MacCase{"ABC", "AB:C::::"}, MacCase{"", ":::::"},
                                           MacCase{"0123456789ABCDEF", "01:23:45:67:89:ABCDEF"},
                                           MacCase{"00:11:22:33:44:55", "00::1:1::22::3:3:44:55"}));

// The carriage return may be anywhere in the chunk, and a line feed alone is not enough.
TEST(ReplyChunk, CountsOnlyWhenACarriageReturnIsInIt) {
    EXPECT_TRUE(IsReplyChunk("SER:12345\r\n"));
    EXPECT_TRUE(IsReplyChunk("\r"));
    EXPECT_TRUE(IsReplyChunk("x\ry"));
    EXPECT_FALSE(IsReplyChunk("SER:12"));
    EXPECT_FALSE(IsReplyChunk("SER:12345\n"));
    EXPECT_FALSE(IsReplyChunk(""));
}

// The window cuts the text it shows, varnel the bytes it prints: the same cut for both.
TEST(FirstLine, EndsAtTheFirstCarriageReturnOrLineFeed) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"SN-0042\r\n", "SN-0042"},
        {"name\nVER:2\r\n", "name"},
        {"a\rb\nc", "a"},
        {"\r\nrest", ""},
        {"no line end", "no line end"},
        {"tab\tand blank stay ", "tab\tand blank stay "},
        {"\x85\xff\x0b\x0c\x8d\x8a\nrest"sv, "\x85\xff\x0b\x0c\x8d\x8a"},  // only CR and LF end a line
    };
    // Each row runs through the byte version and the QString version, which must agree. Bytes such
    // as 0x85, a line break in Unicode, must not end a line in either.
    for (const auto& [text, line] : cases) {
        EXPECT_EQ(FirstLine(text), line);
        EXPECT_EQ(FirstLine(ToText(text)), ToText(line));
    }
    // Text that came from elsewhere than a unit is cut the same, whatever its characters.
    EXPECT_EQ(FirstLine(u"\u20ac \U0001F600\u2028x\ry"_s), u"\u20ac \U0001F600\u2028x"_s);
}

// A unit's bytes in the system's code page, UTF-8 here: the text a label and a JSON document show, what a
// terminal is given (its controls shown, never obeyed), and the bytes the text stands for.
struct TextCase {
    const char* name;
    std::string bytes;
    QString text;
    std::string shown;
};

class UnitTextRead : public testing::TestWithParam<TextCase> {};

TEST_P(UnitTextRead, ReadsTheCodePageKeepsStrayBytesVisibleAndShowsControlsEscaped) {
    const TextCase& c = GetParam();
    EXPECT_EQ(ToText(c.bytes), c.text);
    EXPECT_EQ(Shown(c.bytes), c.shown);
    EXPECT_EQ(ToBytes(ToText(c.bytes)), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    UnitText, UnitTextRead,
    testing::Values(TextCase{"utf8_name",
                             "K\xc3\xbc"
                             "che S\xc3\xbc"
                             "d",
                             u"K\u00fcche S\u00fcd"_s,
                             "K\xc3\xbc"
                             "che S\xc3\xbc"
                             "d"},
                    TextCase{"four_bytes", "\xf0\x9f\x98\x80!", u"\U0001F600!"_s, "\xf0\x9f\x98\x80!"},
                    // Latin-1 is no UTF-8: the stray byte stays visible, as --verbose writes it.
                    TextCase{"latin1_name",
                             "K\xfc"
                             "che",
                             u"K\\xfcche"_s, "K\\xfcche"},
                    TextCase{"clear_screen", "\x1b[2JBench", u"\u001b[2JBench"_s, "\\x1b[2JBench"},
                    TextCase{"window_title", "\x1b]0;pwned\x07unit", u"\u001b]0;pwned\u0007unit"_s,
                             "\\x1b]0;pwned\\x07unit"},
                    TextCase{"nul_is_a_character", std::string("A\0B", 3), u"A"_s + QChar(0) + u"B"_s,
                             "A\\x00B"},
                    TextCase{"c1_as_utf8",
                             "a\xc2\x9b"
                             "2J",
                             u"a"_s + QChar(0x9b) + u"2J"_s, "a\\xc2\\x9b2J"},
                    TextCase{"c1_byte_alone",
                             "a\x9b"
                             "2J",
                             u"a\\x9b2J"_s, "a\\x9b2J"},
                    TextCase{"del", "a\x7f", u"a"_s + QChar(0x7f), "a\\x7f"},
                    TextCase{"line_ends_and_tab", "a\tb\r\n", u"a\tb\r\n"_s, "a\tb\\r\\n"},
                    TextCase{"overlong_slash", "\xc0\xaf", u"\\xc0\\xaf"_s, "\\xc0\\xaf"},
                    TextCase{"surrogate", "\xed\xa0\x80", u"\\xed\\xa0\\x80"_s, "\\xed\\xa0\\x80"},
                    TextCase{"cut_short", "\xe2\x82", u"\\xe2\\x82"_s, "\\xe2\\x82"},
                    // A backslash of the unit's own is shown as it is.
                    TextCase{"backslash", "C:\\unit", u"C:\\unit"_s, "C:\\unit"}),
    [](const testing::TestParamInfo<TextCase>& tested) { return std::string(tested.param.name); });

TEST(UnitText, EveryByteComesBackAsItWas) {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    EXPECT_EQ(ToBytes(ToText(bytes)), bytes);
}

}  // namespace
