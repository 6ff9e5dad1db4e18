#include "platform/CodePage.h"

namespace {

class Utf8 final : public CodePage {
public:
    std::size_t Read(std::string_view bytes, char32_t& code) const override {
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

    std::string Write(char32_t code) const override {
        std::string bytes;
        if (code < 0x80) {
            bytes += static_cast<char>(code);
        } else if (code < 0x800) {
            bytes += static_cast<char>(0xc0 | (code >> 6));
            bytes += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code >= 0xd800 && code <= 0xdfff) {
            // A surrogate is no character.
        } else if (code < 0x10000) {
            bytes += static_cast<char>(0xe0 | (code >> 12));
            bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            bytes += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code <= 0x10ffff) {
            bytes += static_cast<char>(0xf0 | (code >> 18));
            bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            bytes += static_cast<char>(0x80 | (code & 0x3f));
        }
        return bytes;
    }
};

}  // namespace

const CodePage& Utf8CodePage() {
    static const Utf8 utf8;
    return utf8;
}
