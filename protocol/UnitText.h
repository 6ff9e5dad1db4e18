#pragma once
// A unit's bytes as text, the one rule for both front ends: read in the system's code page (UTF-8 on
// Linux), so that "Küche Süd" reads the same in a label, a JSON document and a terminal. With UTF-8 a byte
// that is not part of a valid sequence stays visible as "\xNN" (two lower-case hex digits), the form
// --verbose writes bytes in; NUL is a character like any other (U+0000). Nothing a unit sends is lost,
// refused, or read as anything but plain characters.

#include <QString>

#include <string>
#include <string_view>

QString ToText(std::string_view bytes);
// The way back: the bytes ToText read the text from. (A unit's own text "\xNN" comes back as that byte:
// the one form ToText cannot tell apart.)
std::string ToBytes(const QString& text);

// FirstLine of ReplyText.h for a value already made text: the text up to its first CR or LF.
QString FirstLine(const QString& text);

// A unit's bytes for a terminal or a log, in the system's code page: read as ToText reads them, with every
// control character but tab (C0, DEL, C1: an escape sequence, a bell, a NUL) shown as --verbose shows its
// bytes ("\x1b", "\r", "\n"), so that a terminal shows what a unit sent and obeys none of it.
std::string Shown(std::string_view bytes);

// The form --verbose and Shown write a byte in: "\r", "\n", "\t", "\\" or "\xNN".
void AppendEscaped(std::string& text, unsigned char byte);
