#pragma once
// The code page a unit's 8-bit text is read in (protocol/UnitText.h): the system's, which is UTF-8 on
// Linux and the ANSI code page on Windows (1252 in Western Europe and the Americas, 932 in Japan, or UTF-8
// where the system is set so). What the program writes, on its streams and in JSON, is UTF-8 everywhere.

#include <cstddef>
#include <string>
#include <string_view>

class CodePage {
public:
    virtual ~CodePage() = default;

    // The character at the front of `bytes` (not empty): its code point in `code` and the number of bytes
    // it takes; 0 when the first byte begins no character of the code page (a stray byte). A byte that is
    // a character on its own is always read as that character.
    virtual std::size_t Read(std::string_view bytes, char32_t& code) const = 0;
    // The bytes of `code` in the code page; empty when the code page has no such character.
    virtual std::string Write(char32_t code) const = 0;
};

// UTF-8 as both systems read it: no overlong form, no surrogate, nothing beyond U+10FFFF.
const CodePage& Utf8CodePage();
const CodePage& SystemCodePage();
