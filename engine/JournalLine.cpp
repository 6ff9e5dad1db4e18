#include "engine/JournalLine.h"

#include <QDateTime>
#include <QJsonDocument>

#include <utility>

#include "engine/WordTable.h"
#include "protocol/UnitText.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// The steps' words; a unit's end is written as its outcome's word.
constexpr WordTable<JournalLine::Event, 4> kEvents({{
    {JournalLine::Event::Run, "run"},
    {JournalLine::Event::Started, "started"},
    {JournalLine::Event::DownloadAccepted, "download-accepted"},
    {JournalLine::Event::Acknowledged, "acknowledged"},
}});

QString Word(std::string_view word) {
    return QString::fromLatin1(word.data(), static_cast<qsizetype>(word.size()));
}

double Now() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000;
}

// A unit's bytes, kept as the outputs show them: the reader gets them back.
void PutText(QJsonObject& object, const QString& key, const std::string& bytes) {
    if (!bytes.empty()) object.insert(key, ToText(bytes));
}

std::string TextOf(const QJsonObject& object, const QString& key) {
    return ToBytes(object.value(key).toString());
}

void PutDetails(QJsonObject& object, const UnitDetails& details) {
    PutText(object, u"product"_s, details.product);
    PutText(object, u"serial"_s, details.serial);
    PutText(object, u"firmware"_s, details.firmware);
    PutText(object, u"mac"_s, details.mac);
    PutText(object, u"name"_s, details.name);
}

UnitDetails DetailsOf(const QJsonObject& object) {
    return {TextOf(object, u"product"_s), TextOf(object, u"serial"_s), TextOf(object, u"firmware"_s),
            TextOf(object, u"mac"_s), TextOf(object, u"name"_s)};
}

void PutResult(QJsonObject& object, const UnitResult& result) {
    PutDetails(object, result.details);
    object.insert(u"lines"_s, result.linesSent);
    if (result.stage != FailureStage::None) object.insert(u"stage"_s, Word(StageWord(result.stage)));
    PutText(object, u"error"_s, result.error);
    PutText(object, u"reason"_s, result.reason);
    PutText(object, u"note"_s, result.note);
    object.insert(u"firmware_touched"_s, result.firmwareTouched);
    if (result.interrupted) object.insert(u"interrupted"_s, true);
    if (result.versionAfter) object.insert(u"version_after"_s, ToText(*result.versionAfter));
    PutText(object, u"address_after"_s, result.addressAfter);
    if (result.verifySeconds) object.insert(u"verify_seconds"_s, *result.verifySeconds);
    object.insert(u"seconds"_s, result.seconds);
    object.insert(u"attempts"_s, result.attempts);
}

UnitResult ResultOf(const QJsonObject& object, std::string address, UnitOutcome outcome) {
    UnitResult result;
    result.address = std::move(address);
    result.outcome = outcome;
    result.details = DetailsOf(object);
    result.linesSent = object.value(u"lines"_s).toInt();
    result.stage =
        StageOfWord(object.value(u"stage"_s).toString().toStdString()).value_or(FailureStage::None);
    result.error = TextOf(object, u"error"_s);
    result.reason = TextOf(object, u"reason"_s);
    result.note = TextOf(object, u"note"_s);
    result.firmwareTouched = object.value(u"firmware_touched"_s).toBool();
    result.interrupted = object.value(u"interrupted"_s).toBool();
    if (object.contains(u"version_after"_s)) result.versionAfter = TextOf(object, u"version_after"_s);
    result.addressAfter = TextOf(object, u"address_after"_s);
    if (object.value(u"verify_seconds"_s).isDouble())
        result.verifySeconds = object.value(u"verify_seconds"_s).toDouble();
    result.seconds = object.value(u"seconds"_s).toDouble();
    result.attempts = object.value(u"attempts"_s).toInt();
    return result;
}

}  // namespace

JournalLine JournalLine::Run(std::string sha256, QJsonObject options) {
    JournalLine line;
    line.event = Event::Run;
    line.time = Now();
    line.sha256 = std::move(sha256);
    line.options = std::move(options);
    return line;
}

JournalLine JournalLine::Step(Event event, std::string address, UnitDetails details, std::int32_t lines) {
    JournalLine line;
    line.event = event;
    line.time = Now();
    line.address = std::move(address);
    line.details = std::move(details);
    line.lines = lines;
    return line;
}

JournalLine JournalLine::End(UnitResult result) {
    JournalLine line;
    line.event = Event::Ended;
    line.time = Now();
    line.address = result.address;
    line.result = std::move(result);
    return line;
}

QByteArray JournalLine::Bytes() const {
    QJsonObject object{{u"time"_s, time}};
    switch (event) {
        case Event::Run:
            object.insert(u"event"_s, Word(kEvents.Word(event)));
            object.insert(u"sha256"_s, QString::fromStdString(sha256));
            object.insert(u"options"_s, options);
            break;
        case Event::Started:
        case Event::DownloadAccepted:
        case Event::Acknowledged:
            object.insert(u"address"_s, ToText(address));
            object.insert(u"event"_s, Word(kEvents.Word(event)));
            PutDetails(object, details);
            if (event == Event::Acknowledged) object.insert(u"lines"_s, lines);
            break;
        case Event::Ended:
            object.insert(u"address"_s, ToText(address));
            object.insert(u"event"_s, Word(OutcomeWord(result.outcome)));
            PutResult(object, result);
            break;
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<JournalLine> JournalLine::Parse(std::string_view text, bool* unknown) {
    if (unknown) *unknown = false;
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(text.data(), static_cast<qsizetype>(text.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    const std::string word = object.value(u"event"_s).toString().toStdString();
    if (!object.value(u"time"_s).isDouble() || word.empty()) return std::nullopt;
    JournalLine line;
    line.time = object.value(u"time"_s).toDouble();
    const std::optional<Event> step = kEvents.Find(word);
    if (step == Event::Run) {
        line.event = Event::Run;
        line.sha256 = object.value(u"sha256"_s).toString().toStdString();
        line.options = object.value(u"options"_s).toObject();
        if (line.sha256.empty()) return std::nullopt;
        return line;
    }
    line.address = TextOf(object, u"address"_s);
    if (line.address.empty()) return std::nullopt;
    const std::optional<UnitOutcome> outcome = OutcomeOfWord(word);
    // A dry run's verdict is never journaled; an event of a later version is no fault of the journal.
    if (!step && (!outcome || *outcome == UnitOutcome::WouldUpdate)) {
        if (unknown) *unknown = true;
        return std::nullopt;
    }
    if (step) {
        line.event = *step;
        line.details = DetailsOf(object);
        line.lines = object.value(u"lines"_s).toInt();
        return line;
    }
    line.event = Event::Ended;
    line.result = ResultOf(object, line.address, *outcome);
    return line;
}
