#include "protocol/UnitText.h"

#include <QByteArray>

namespace {

// The system's code page reads UTF-8: "é" from its two bytes. Elsewhere (a Windows code page) every byte
// is a character of the code page, and the system's own reading is the rule.
bool SystemReadsUtf8() {
    static const bool utf8 = QString::fromLocal8Bit("\xc3\xa9") == QString(QChar(0xe9));
    return utf8;
}

// The length of the valid UTF-8 sequence at the front of `bytes` and its code point; 0 when the first
// byte begins none (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t Utf8Sequence(std::string_view bytes, char32_t& code) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t least = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2, code = lead & 0x1f, least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, code = lead & 0x0f, least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xc0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3f);
    }
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return length;
}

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

// Walks the bytes as the system's code page reads them: each character with the bytes it came from, or
// a byte that begins no character.
template <typename Character, typename Stray>
void Read(std::string_view bytes, Character character, Stray stray) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        char32_t code = 0;
        const std::size_t length = Utf8Sequence(bytes.substr(at), code);
        if (length == 0) {
            stray(static_cast<unsigned char>(bytes[at]));
            ++at;
        } else {
            character(code, bytes.substr(at, length));
            at += length;
        }
    }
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

QString ToText(std::string_view bytes) {
    if (!SystemReadsUtf8()) return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size()));
    Read(
        bytes, [&](char32_t code, std::string_view) { text += QString::fromUcs4(&code, 1); },
        [&](unsigned char byte) {
            text += QLatin1String("\\x");
            text += QLatin1Char(kHex[byte >> 4]);
            text += QLatin1Char(kHex[byte & 0xf]);
        });
    return text;
}

std::string ToBytes(const QString& text) {
    if (!SystemReadsUtf8()) return text.toLocal8Bit().toStdString();
    std::string bytes;
    qsizetype from = 0;
    const auto flush = [&](qsizetype to) { bytes += text.mid(from, to - from).toUtf8().toStdString(); };
    for (qsizetype i = 0; i + 3 < text.size(); ++i) {
        if (text[i] != QLatin1Char('\\') || text[i + 1] != QLatin1Char('x')) continue;
        const int high = HexValue(text[i + 2]);
        const int low = HexValue(text[i + 3]);
        if (high < 0 || low < 0) continue;
        flush(i);
        bytes += static_cast<char>(high * 16 + low);
        from = i + 4;
        i += 3;
    }
    flush(text.size());
    return bytes;
}

QString FirstLine(const QString& text) {
    // CR and LF are the same characters in the text as in the bytes, and nothing else reads as either.
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text[i] == QLatin1Char('\r') || text[i] == QLatin1Char('\n')) return text.left(i);
    return text;
}

std::string Shown(std::string_view bytes) {
    std::string shown;
    shown.reserve(bytes.size());
    if (!SystemReadsUtf8()) {
        for (const QChar c : ToText(bytes)) {
            const QByteArray local = QString(c).toLocal8Bit();
            if (!IsControl(c.unicode())) {
                shown += local.toStdString();
                continue;
            }
            for (const char byte : local) AppendEscaped(shown, static_cast<unsigned char>(byte));
        }
        return shown;
    }
    Read(
        bytes,
        [&](char32_t code, std::string_view from) {
            if (!IsControl(code)) {
                shown += from;
                return;
            }
            for (const char byte : from) AppendEscaped(shown, static_cast<unsigned char>(byte));
        },
        [&](unsigned char byte) { AppendEscaped(shown, byte); });
    return shown;
}
