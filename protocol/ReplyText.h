#pragma once
// Cutting a unit's reply apart. Replies are "KEYWORD:field,field,..." followed by a line end, but a
// unit may send any byte, so everything here works on std::string as raw 8-bit text: nothing is
// trimmed, CR and LF are ordinary characters, comparisons are exact.

#include <string>
#include <string_view>

// Removes the text before the first ':' and the colon itself from the front of `source` and returns
// that text. Without a colon nothing is taken: the result is empty and `source` stays whole.
std::string TakeKeyword(std::string& source);

// Removes the text before the first `separator` and the separator from the front of `source` and
// returns that text. Without a separator the whole source is taken and `source` becomes empty.
std::string TakeField(std::string& source, char separator);

// Inserts a colon at positions 2, 5, 8, 11 and 14 (0-based), each into the result of the one before,
// appending when the position lies past the end: "001122334455" becomes "00:11:22:33:44:55".
// Only positions count, never the characters, so a line end after the field stays at the end.
std::string FormatMac(std::string text);

// A received chunk is a reply only when a CR stands somewhere in it.
inline bool IsReplyChunk(std::string_view chunk) {
    return chunk.find('\r') != std::string_view::npos;
}

// The line end appended to every command and every firmware line on the wire.
inline constexpr std::string_view kLineEnd = "\r\n";

// What a one-line display of a value shows: the text up to its first CR or LF. A reply's last field
// carries the reply's line end, and a unit may send more lines after it.
inline std::string_view FirstLine(std::string_view text) {
    return text.substr(0, text.find_first_of("\r\n"));
}
