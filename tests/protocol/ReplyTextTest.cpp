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
    for (const auto& [text, line] : cases) {
        EXPECT_EQ(FirstLine(text), line);
        EXPECT_EQ(FirstLine(ToText(text)), ToText(line));
    }
    // Text that came from elsewhere than a unit is cut the same, whatever its characters.
    EXPECT_EQ(FirstLine(u"\u20ac \U0001F600\u2028x\ry"_s), u"\u20ac \U0001F600\u2028x"_s);
}

// A code page of the double-byte kind, shaped as Windows' 932 is: ASCII, one-byte characters above it (a
// C1 control among them), lead bytes that take one byte more, and bytes that begin no character.
class TwoBytePage final : public CodePage {
public:
    std::size_t Read(std::string_view bytes, char32_t& code) const override {
        const auto first = static_cast<unsigned char>(bytes[0]);
        if (first <= 0x80) {
            code = first;
            return 1;
        }
        if (first >= 0xa1 && first <= 0xdf) {
            code = 0xff61 + (first - 0xa1);
            return 1;
        }
        if (first > 0x9f || bytes.size() < 2) return 0;
        const auto second = static_cast<unsigned char>(bytes[1]);
        if (second < 0x40 || second > 0xfc) return 0;
        code = 0x4e00 + (first - 0x81) * 0xbd + (second - 0x40);
        return 2;
    }
    std::string Write(char32_t code) const override {
        if (code <= 0x80) return std::string(1, static_cast<char>(code));
        if (code >= 0xff61 && code <= 0xff61 + (0xdf - 0xa1))
            return std::string(1, static_cast<char>(code - 0xff61 + 0xa1));
        if (code < 0x4e00 || code >= 0x4e00 + 31 * 0xbd) return {};
        const char32_t at = code - 0x4e00;
        return {static_cast<char>(0x81 + at / 0xbd), static_cast<char>(0x40 + at % 0xbd)};
    }
};

const CodePage& TwoByte() {
    static const TwoBytePage page;
    return page;
}

// A unit's bytes in a code page: the text a label and a JSON document show, what a terminal is given (UTF-8,
// its controls shown, never obeyed), and the bytes the text stands for.
struct TextCase {
    const char* name;
    const CodePage& (*page)();
    std::string bytes;
    QString text;
    std::string shown;
};

class UnitTextRead : public testing::TestWithParam<TextCase> {};

TEST_P(UnitTextRead, ReadsTheCodePageKeepsStrayBytesVisibleAndShowsControlsEscaped) {
    const TextCase& c = GetParam();
    EXPECT_EQ(ToText(c.bytes, c.page()), c.text);
    EXPECT_EQ(Shown(c.bytes, c.page()), c.shown);
    EXPECT_EQ(ToBytes(ToText(c.bytes, c.page()), c.page()), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    UnitText, UnitTextRead,
    testing::Values(
        TextCase{"utf8_name", Utf8CodePage,
                 "K\xc3\xbc"
                 "che S\xc3\xbc"
                 "d",
                 u"K\u00fcche S\u00fcd"_s,
                 "K\xc3\xbc"
                 "che S\xc3\xbc"
                 "d"},
        TextCase{"four_bytes", Utf8CodePage, "\xf0\x9f\x98\x80!", u"\U0001F600!"_s, "\xf0\x9f\x98\x80!"},
        // Latin-1 is no UTF-8: the stray byte stays visible, as --verbose writes it.
        TextCase{"latin1_name", Utf8CodePage,
                 "K\xfc"
                 "che",
                 u"K\\xfcche"_s, "K\\xfcche"},
        TextCase{"clear_screen", Utf8CodePage, "\x1b[2JBench", u"\u001b[2JBench"_s, "\\x1b[2JBench"},
        TextCase{"window_title", Utf8CodePage, "\x1b]0;pwned\x07unit", u"\u001b]0;pwned\u0007unit"_s,
                 "\\x1b]0;pwned\\x07unit"},
        TextCase{"nul_is_a_character", Utf8CodePage, std::string("A\0B", 3), u"A"_s + QChar(0) + u"B"_s,
                 "A\\x00B"},
        TextCase{"nul_at_the_end", Utf8CodePage, std::string("a\r\n\0", 4), u"a\r\n"_s + QChar(0),
                 "a\\r\\n\\x00"},
        TextCase{"c1_as_utf8", Utf8CodePage,
                 "a\xc2\x9b"
                 "2J",
                 u"a"_s + QChar(0x9b) + u"2J"_s, "a\\xc2\\x9b2J"},
        TextCase{"c1_byte_alone", Utf8CodePage,
                 "a\x9b"
                 "2J",
                 u"a\\x9b2J"_s, "a\\x9b2J"},
        TextCase{"del", Utf8CodePage, "a\x7f", u"a"_s + QChar(0x7f), "a\\x7f"},
        TextCase{"line_ends_and_tab", Utf8CodePage, "a\tb\r\n", u"a\tb\r\n"_s, "a\tb\\r\\n"},
        TextCase{"overlong_slash", Utf8CodePage, "\xc0\xaf", u"\\xc0\\xaf"_s, "\\xc0\\xaf"},
        TextCase{"surrogate", Utf8CodePage, "\xed\xa0\x80", u"\\xed\\xa0\\x80"_s, "\\xed\\xa0\\x80"},
        TextCase{"cut_short", Utf8CodePage, "\xe2\x82", u"\\xe2\\x82"_s, "\\xe2\\x82"},
        // A backslash of the unit's own is shown as it is, and so is its own "\x41": A is a
        // character, which ToText never writes so.
        TextCase{"backslash", Utf8CodePage, "C:\\unit \\x41", u"C:\\unit \\x41"_s, "C:\\unit \\x41"},
        // Another code page: what the terminal gets is UTF-8 all the same.
        TextCase{"one_byte_character", TwoByte, "\xb1!", u"\uff71!"_s, "\xef\xbd\xb1!"},
        TextCase{"two_byte_character", TwoByte, "a\x81\x40", u"a\u4e00"_s, "a\xe4\xb8\x80"},
        TextCase{"lead_byte_cut_short", TwoByte, "a\x81", u"a\\x81"_s, "a\\x81"},
        TextCase{"lead_byte_before_a_line_end", TwoByte, "\x81\n", u"\\x81\n"_s, "\\x81\\n"},
        TextCase{"no_character", TwoByte, "\xff\xe0", u"\\xff\\xe0"_s, "\\xff\\xe0"},
        // A control is shown by the bytes the unit sent, in any code page.
        TextCase{"control_of_the_page", TwoByte,
                 "a\x80"
                 "b\x1b",
                 u"a"_s + QChar(0x80) + u"b\u001b"_s, "a\\x80b\\x1b"}),
    [](const testing::TestParamInfo<TextCase>& tested) { return std::string(tested.param.name); });

TEST(UnitText, EveryByteAndPairOfBytesComesBackAsItWas) {
    for (const CodePage* page : {&Utf8CodePage(), &TwoByte(), &SystemCodePage()}) {
        std::string bytes;
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
        EXPECT_EQ(ToBytes(ToText(bytes, *page), *page), bytes);
        for (int pair = 0; pair < 0x10000; ++pair) {
            const std::string two{static_cast<char>(pair >> 8), static_cast<char>(pair & 0xff)};
            ASSERT_EQ(ToBytes(ToText(two, *page), *page), two) << std::hex << pair;
        }
    }
}

TEST(UnitText, ACharacterTheCodePageLacksIsWrittenAsAQuestionMark) {
    EXPECT_EQ(ToBytes(u"a\u00fc\U0001F600"_s, TwoByte()), "a??");
}

}  // namespace
