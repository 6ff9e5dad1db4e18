#include "protocol/UnitText.h"

#include <QByteArray>

#include "protocol/ReplyText.h"

QString ToText(std::string_view bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string ToBytes(const QString& text) {
    return text.toLatin1().toStdString();
}

QString FirstLine(const QString& text) {
    // One byte per UTF-16 unit, CR and LF as themselves and nothing else turned into either: the line's
    // length in bytes is its length in the text.
    const QByteArray bytes = text.toLatin1();
    const std::string_view line =
        FirstLine(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    return text.left(static_cast<qsizetype>(line.size()));
}
