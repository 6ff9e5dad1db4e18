#include "cli/Output.h"

#include <QJsonDocument>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "engine/Wording.h"
#include "protocol/UnitText.h"

void WriteTextLine(std::FILE* out, std::initializer_list<std::string_view> fields) {
    std::string line;
    bool first = true;
    for (const std::string_view field : fields) {
        if (!std::exchange(first, false)) line += '\t';
        std::string text(field);
        std::replace(text.begin(), text.end(), '\t', ' ');
        line += Shown(text);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

void WriteErrorLine(std::FILE* err, std::string_view line) {
    const std::string text = "varnel: " + Shown(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), err);
    std::fflush(err);
}

void WriteJsonLine(std::FILE* out, const QJsonObject& object) {
    // Compact form holds no line breaks, as JSON escapes those inside strings, so one record stays
    // on one line.
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::fwrite(json.constData(), 1, static_cast<std::size_t>(json.size()), out);
    std::fputc('\n', out);
    std::fflush(out);
}

namespace {

QJsonValue TextOrNull(const std::optional<std::string>& text) {
    return text ? QJsonValue(ToText(*text)) : QJsonValue(QJsonValue::Null);
}

QString Word(std::string_view word) {
    return QString::fromLatin1(word.data(), static_cast<qsizetype>(word.size()));
}

// Lets TextOrNull write null for an empty text, so that a reader can tell "none" from a value.
std::optional<std::string> Filled(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Always three decimals: 12.3 becomes 12.300.
std::string SecondsField(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

}  // namespace

QJsonObject ResultWriter::ToJson(const UnitResult& result, Kind kind, bool verifying) {
    QJsonObject object{
        {QStringLiteral("address"), ToText(result.address)},
        {QStringLiteral("product"), ToText(result.details.product)},
        {QStringLiteral("serial"), ToText(result.details.serial)},
        {QStringLiteral("firmware"), ToText(result.details.firmware)},
        {QStringLiteral("mac"), ToText(result.details.mac)},
        {QStringLiteral("name"), ToText(result.details.name)},
        {QStringLiteral("ok"),
         result.outcome != UnitOutcome::Failed && result.outcome != UnitOutcome::NotStarted},
        {QStringLiteral("result"), Word(OutcomeWord(result.outcome))},
    };
    // Why it failed, or why it was never contacted.
    if (result.outcome == UnitOutcome::Failed || result.outcome == UnitOutcome::NotStarted)
        object.insert(QStringLiteral("error"), ToText(result.error));
    // For a script that sorts failures without reading the text: where it stood, and whether the unit's
    // firmware may have changed.
    if (result.outcome == UnitOutcome::Failed)
        object.insert(QStringLiteral("stage"), Word(StageWord(result.stage)));
    object.insert(QStringLiteral("firmware_touched"), result.firmwareTouched);
    if (result.outcome == UnitOutcome::Skipped && !result.reason.empty())
        object.insert(QStringLiteral("reason"), ToText(result.reason));
    if (!result.note.empty()) object.insert(QStringLiteral("note"), ToText(result.note));
    if (kind == Kind::Upload) {
        object.insert(QStringLiteral("lines_sent"), result.linesSent);
        object.insert(QStringLiteral("lines_total"), result.linesTotal);
        object.insert(QStringLiteral("seconds"), static_cast<double>(qRound64(result.seconds * 1000)) / 1000);
        object.insert(QStringLiteral("attempts"), result.attempts);
    }
    if (kind == Kind::Upload && (verifying || result.verifySeconds)) {
        object.insert(QStringLiteral("version_after"), TextOrNull(result.versionAfter));
        object.insert(QStringLiteral("address_after"), TextOrNull(Filled(result.addressAfter)));
        object.insert(QStringLiteral("verify_seconds"),
                      result.verifySeconds
                          ? QJsonValue(static_cast<double>(qRound64(*result.verifySeconds * 1000)) / 1000)
                          : QJsonValue(QJsonValue::Null));
    }
    return object;
}

void ResultWriter::Write(const UnitResult& result) const {
    if (format_ == OutputFormat::Json) {
        WriteJsonLine(out_, ToJson(result, kind_, verifying_));
        return;
    }
    const UnitDetails& d = result.details;
    // Both commands start with the same fields in the same places, a failed unit included, so one reader
    // takes either; upload's own fields come before the error, which is last in both.
    if (kind_ == Kind::Info) {
        WriteTextLine(out_, {result.address, OutcomeWord(result.outcome), d.product, d.serial, d.firmware,
                             d.mac, d.name, result.error});
        return;
    }
    const std::string seconds = SecondsField(result.seconds);
    if (!verifying_) {
        WriteTextLine(out_,
                      {result.address, OutcomeWord(result.outcome), d.product, d.serial, d.firmware, d.mac,
                       d.name, std::to_string(result.linesSent), std::to_string(result.linesTotal), seconds,
                       result.error.empty() ? result.note : result.error});
        return;
    }
    // Verifying: the version after, the address after and the verification's seconds follow, empty when
    // there are none.
    const std::string verifySeconds = result.verifySeconds ? SecondsField(*result.verifySeconds) : "";
    WriteTextLine(out_, {result.address, OutcomeWord(result.outcome), d.product, d.serial, d.firmware, d.mac,
                         d.name, std::to_string(result.linesSent), std::to_string(result.linesTotal), seconds,
                         result.error.empty() ? result.note : result.error, result.versionAfter.value_or(""),
                         result.addressAfter, verifySeconds});
}
