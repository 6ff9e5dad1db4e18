#pragma once
// A unit's text as a unit set up on this system would send it: in the system's code page (UTF-8 on Linux,
// the ANSI code page on Windows).

#include <optional>
#include <string>
#include <string_view>

#include "platform/CodePage.h"

namespace testsupport {

// `text` in the system's code page; nothing when the code page lacks one of its characters.
inline std::optional<std::string> InSystemCodePage(std::u32string_view text) {
    std::string bytes;
    for (const char32_t code : text) {
        const std::string character = SystemCodePage().Write(code);
        if (character.empty()) return std::nullopt;
        bytes += character;
    }
    return bytes;
}

// A byte that is no character of the system's code page on its own, Latin-1's "ü" where it is one (as in
// UTF-8); nothing when every byte is a character (as in 1252).
inline std::optional<unsigned char> StrayByte() {
    for (int i = 0; i < 256; ++i) {
        const auto byte = static_cast<unsigned char>(0xfc + i);
        const char one = static_cast<char>(byte);
        char32_t code = 0;
        if (SystemCodePage().Read(std::string_view(&one, 1), code) == 0) return byte;
    }
    return std::nullopt;
}

}  // namespace testsupport
