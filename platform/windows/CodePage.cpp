#include "platform/CodePage.h"

#include <array>

#include "platform/windows/WindowsCodePage.h"

namespace {

constexpr char32_t kNone = 0xffffffff;

// Read and written strictly: bytes that make no character of the page are none, not a replacement
// character, and a character the page lacks is none, not its nearest look-alike ("a" for "ä"), so that
// what a unit sent is neither lost nor changed on its way into a text and back. For that, too, bytes the
// page would write otherwise are none: 932 has a few characters twice ("≒" at 81 E0 and at 87 90).
class SystemTable final : public CodePage {
public:
    SystemTable(UINT number, UINT longest) : number_(number), longest_(longest) {
        for (std::size_t byte = 0; byte < singles_.size(); ++byte) {
            const char one = static_cast<char>(byte);
            singles_[byte] = Convert(&one, 1);
        }
    }

    std::size_t Read(std::string_view bytes, char32_t& code) const override {
        if (const char32_t single = singles_[static_cast<unsigned char>(bytes[0])]; single != kNone) {
            code = single;
            return 1;
        }
        // A lead byte, with as many bytes after it as a character of the page can take.
        for (std::size_t length = 2; length <= longest_ && length <= bytes.size(); ++length) {
            if (const char32_t read = Convert(bytes.data(), length); read != kNone) {
                code = read;
                return length;
            }
        }
        return 0;
    }

    std::string Write(char32_t code) const override {
        wchar_t wide[2];
        int units = 1;
        if (code >= 0xd800 && code <= 0xdfff) return {};
        if (code < 0x10000) {
            wide[0] = static_cast<wchar_t>(code);
        } else if (code <= 0x10ffff) {
            wide[0] = static_cast<wchar_t>(0xd800 + ((code - 0x10000) >> 10));
            wide[1] = static_cast<wchar_t>(0xdc00 + ((code - 0x10000) & 0x3ff));
            units = 2;
        } else {
            return {};
        }
        char bytes[8];
        BOOL lacking = FALSE;
        const int length = ::WideCharToMultiByte(number_, WC_NO_BEST_FIT_CHARS, wide, units, bytes,
                                                 sizeof bytes, nullptr, &lacking);
        if (length <= 0 || lacking) return {};
        return std::string(bytes, static_cast<std::size_t>(length));
    }

private:
    // The one character that `length` bytes make and that the page writes so, or kNone.
    char32_t Convert(const char* bytes, std::size_t length) const {
        wchar_t wide[2] = {};
        const int units =
            ::MultiByteToWideChar(number_, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(length), wide, 2);
        char32_t code = kNone;
        if (units == 1 && (wide[0] < 0xd800 || wide[0] > 0xdfff))
            code = wide[0];
        else if (units == 2 && IS_SURROGATE_PAIR(wide[0], wide[1]))
            code = 0x10000 + ((static_cast<char32_t>(wide[0]) - 0xd800) << 10) + (wide[1] - 0xdc00);
        if (code == kNone || Write(code) != std::string_view(bytes, length)) return kNone;
        return code;
    }

    UINT number_;
    UINT longest_;
    std::array<char32_t, 256> singles_{};
};

}  // namespace

std::unique_ptr<CodePage> MakeWindowsCodePage(UINT number) {
    CPINFO info{};
    if (!::IsValidCodePage(number) || !::GetCPInfo(number, &info)) return nullptr;
    return std::make_unique<SystemTable>(number, info.MaxCharSize);
}

// The ANSI code page, which the system's own 8-bit text is in; Windows' UTF-8 is read as Linux reads it.
const CodePage& SystemCodePage() {
    static const std::unique_ptr<CodePage> ansi =
        ::GetACP() == CP_UTF8 ? nullptr : MakeWindowsCodePage(::GetACP());
    return ansi ? *ansi : Utf8CodePage();
}
