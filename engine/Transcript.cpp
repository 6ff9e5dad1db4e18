/*
 * Writes one line per call: seconds since construction, address, direction mark and text. Sent and
 * Received escape their bytes first, so a line feed in the data cannot break the line; Note prints
 * its text as given.
 */
#include "engine/Transcript.h"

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
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(bytes.size());
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up are negative and would index kHex out of range;
        // as unsigned, 0xE9 is shown as \xe9.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r')
            shown += "\\r";
        else if (c == '\n')
            shown += "\\n";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\\')
            shown += "\\\\";
        else if (byte < 0x20 || byte >= 0x7F) {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xF];
        } else {
            shown += c;
        }
    }
    return shown;
}

void Transcript::Write(const std::string& address, const char* direction, std::string_view text) {
    const double seconds = static_cast<double>(clock_.nsecsElapsed()) / 1e9;
    // A string_view need not end in NUL, so its length is passed along.
    std::fprintf(out_, "%10.3f %s %s %.*s\n", seconds, address.c_str(), direction,
                 static_cast<int>(text.size()), text.data());
}
