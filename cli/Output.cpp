#include "cli/Output.h"

#include <QJsonDocument>

#include <string>
#include <utility>

#include "engine/Wording.h"
#include "protocol/UnitText.h"

void WriteTextLine(std::FILE* out, std::initializer_list<std::string_view> fields) {
    std::string line;
    bool first = true;
    for (const std::string_view field : fields) {
        if (!std::exchange(first, false)) line += '\t';
        for (const char c : field) line += c == '\t' ? ' ' : c;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

void WriteJsonLine(std::FILE* out, const QJsonObject& object) {
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::fwrite(json.constData(), 1, static_cast<std::size_t>(json.size()), out);
    std::fputc('\n', out);
    std::fflush(out);
}

QJsonObject ResultWriter::ToJson(const UnitResult& result, Kind kind) {
    QJsonObject object{
        {QStringLiteral("address"), ToText(result.address)},
        {QStringLiteral("product"), ToText(result.details.product)},
        {QStringLiteral("serial"), ToText(result.details.serial)},
        {QStringLiteral("firmware"), ToText(result.details.firmware)},
        {QStringLiteral("mac"), ToText(result.details.mac)},
        {QStringLiteral("name"), ToText(result.details.name)},
        {QStringLiteral("ok"),
         result.outcome != UnitOutcome::Failed && result.outcome != UnitOutcome::NotStarted},
        {QStringLiteral("result"), QString::fromLatin1(OutcomeWord(result.outcome))},
    };
    if (result.outcome == UnitOutcome::Failed || result.outcome == UnitOutcome::NotStarted)
        object.insert(QStringLiteral("error"), ToText(result.error));
    if (!result.note.empty()) object.insert(QStringLiteral("note"), ToText(result.note));
    if (kind == Kind::Upload) {
        object.insert(QStringLiteral("lines_sent"), result.linesSent);
        object.insert(QStringLiteral("lines_total"), result.linesTotal);
        object.insert(QStringLiteral("seconds"), static_cast<double>(qRound64(result.seconds * 1000)) / 1000);
        object.insert(QStringLiteral("attempts"), result.attempts);
    }
    return object;
}

void ResultWriter::Write(const UnitResult& result) const {
    if (format_ == OutputFormat::Json) {
        WriteJsonLine(out_, ToJson(result, kind_));
        return;
    }
    const UnitDetails& d = result.details;
    if (kind_ == Kind::Info) {
        // What a unit is, for the units that said it; a failed one is named on standard error.
        if (result.outcome == UnitOutcome::Failed) return;
        WriteTextLine(out_, {result.address, d.product, d.serial, d.firmware, d.mac, d.name});
        return;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", result.seconds);
    WriteTextLine(out_, {result.address, OutcomeWord(result.outcome), d.product, d.serial, d.firmware, d.mac,
                         d.name, std::to_string(result.linesSent), std::to_string(result.linesTotal), seconds,
                         result.error.empty() ? result.note : result.error});
}
