#include "protocol/UnitText.h"

#include <optional>

namespace {

bool IsControl(char32_t code) {
    return (code < 0x20 && code != '\t') || (code >= 0x7f && code <= 0x9f);
}

constexpr char kHex[] = "0123456789abcdef";

int HexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    return -1;
}

// Walks the bytes as the code page reads them: each character with the bytes it came from, or a byte that
// begins no character.
template <typename Character, typename Stray>
void Read(std::string_view bytes, const CodePage& page, Character character, Stray stray) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        char32_t code = 0;
        const std::size_t length = page.Read(bytes.substr(at), code);
        if (length == 0) {
            stray(static_cast<unsigned char>(bytes[at]));
            ++at;
        } else {
            character(code, bytes.substr(at, length));
            at += length;
        }
    }
}

void Append(QString& text, char32_t code) {
    if (QChar::requiresSurrogates(code)) {
        text += QChar(QChar::highSurrogate(code));
        text += QChar(QChar::lowSurrogate(code));
    } else {
        text += QChar(static_cast<char16_t>(code));
    }
}

// The byte that "\xNN" at `at` of `text` stands for: one that is no character of the page on its own, as
// ToText writes a stray byte.
std::optional<char> StrayAt(const QString& text, qsizetype at, const CodePage& page) {
    if (at + 3 >= text.size() || text[at] != QLatin1Char('\\') || text[at + 1] != QLatin1Char('x'))
        return std::nullopt;
    const int high = HexValue(text[at + 2]);
    const int low = HexValue(text[at + 3]);
    if (high < 0 || low < 0) return std::nullopt;
    const char byte = static_cast<char>(high * 16 + low);
    char32_t code = 0;
    if (page.Read(std::string_view(&byte, 1), code) != 0) return std::nullopt;
    return byte;
}

}  // namespace

void AppendEscaped(std::string& text, unsigned char byte) {
    switch (byte) {
        case '\r':
            text += "\\r";
            return;
        case '\n':
            text += "\\n";
            return;
        case '\t':
            text += "\\t";
            return;
        case '\\':
            text += "\\\\";
            return;
        default:
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0xf];
    }
}

QString ToText(std::string_view bytes, const CodePage& page) {
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size()));
    Read(
        bytes, page, [&](char32_t code, std::string_view) { Append(text, code); },
        [&](unsigned char byte) {
            text += QLatin1String("\\x");
            text += QLatin1Char(kHex[byte >> 4]);
            text += QLatin1Char(kHex[byte & 0xf]);
        });
    return text;
}

std::string ToBytes(const QString& text, const CodePage& page) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (const std::optional<char> stray = StrayAt(text, i, page)) {
            bytes += *stray;
            i += 3;
            continue;
        }
        char32_t code = text[i].unicode();
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        const std::string character = page.Write(code);
        bytes += character.empty() ? std::string("?") : character;
    }
    return bytes;
}

QString FirstLine(const QString& text) {
    // CR and LF are the same characters in the text as in the bytes, and nothing else reads as either.
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text[i] == QLatin1Char('\r') || text[i] == QLatin1Char('\n')) return text.left(i);
    return text;
}

std::string Shown(std::string_view bytes, const CodePage& page) {
    std::string shown;
    shown.reserve(bytes.size());
    Read(
        bytes, page,
        [&](char32_t code, std::string_view from) {
            if (!IsControl(code)) {
                shown += Utf8CodePage().Write(code);
                return;
            }
            for (const char byte : from) AppendEscaped(shown, static_cast<unsigned char>(byte));
        },
        [&](unsigned char byte) { AppendEscaped(shown, byte); });
    return shown;
}
