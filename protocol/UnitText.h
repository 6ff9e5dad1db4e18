#pragma once
// A unit's bytes as text, for a screen or a JSON document: one character per byte (Latin-1), so nothing
// a unit sends is lost, refused or read as anything but plain characters. Both front ends convert here.

#include <QString>

#include <string>
#include <string_view>

QString ToText(std::string_view bytes);
// The way back: each character below 256 becomes its byte, as ToText made it.
std::string ToBytes(const QString& text);

// FirstLine of ReplyText.h for a value already made text: the text up to its first CR or LF.
QString FirstLine(const QString& text);
