#include "engine/Transcript.h"

#include "protocol/UnitText.h"

Transcript::Transcript(std::FILE* out) : out_(out) {
    clock_.start();
}

void Transcript::Sent(const std::string& address, std::string_view text) {
    Write(address, ">", Escaped(text));
}

void Transcript::Received(const std::string& address, std::string_view chunk) {
    Write(address, "<", Escaped(chunk));
}

void Transcript::Note(const std::string& address, std::string_view what) {
    Write(address, "-", what);
}

std::string Transcript::Escaped(std::string_view bytes) {
    // Byte for byte: what crossed the wire, whatever the code page makes of it.
    std::string shown;
    shown.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '\\')
            AppendEscaped(shown, byte);
        else
            shown += c;
    }
    return shown;
}

void Transcript::Write(const std::string& address, const char* direction, std::string_view text) {
    const double seconds = static_cast<double>(clock_.nsecsElapsed()) / 1e9;
    // A string_view need not end in NUL, so its length is passed along.
    std::fprintf(out_, "%10.3f %s %s %.*s\n", seconds, address.c_str(), direction,
                 static_cast<int>(text.size()), text.data());
}
