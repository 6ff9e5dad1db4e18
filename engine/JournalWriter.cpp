#include "engine/JournalWriter.h"

#include <QDateTime>
#include <QJsonDocument>

namespace {

double Now() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000;
}

}  // namespace

JournalWriter::~JournalWriter() = default;

std::string JournalWriter::Open(const std::string& path, std::size_t keep) {
    path_ = path;
    if (std::string problem = file_.Open(path); !problem.empty())
        return "cannot write the journal " + path + ": " + problem;
    if (std::string problem = file_.CutTo(keep); !problem.empty())
        return "cannot cut the torn line off the journal " + path + ": " + problem;
    return {};
}

std::string JournalWriter::Append(const QJsonObject& line) {
    QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact);
    bytes.append('\n');
    // One write per line: a crash leaves a line whole, or a torn last line that a reader leaves out.
    std::string problem;
    const std::int64_t written =
        file_.Append(bytes.constData(), static_cast<std::size_t>(bytes.size()), problem);
    if (written != bytes.size())
        return "cannot write the journal " + path_ + ": " +
               (written < 0 ? problem : std::string("the disk took part of a line"));
    if (std::string failure = file_.Sync(); !failure.empty())
        return "cannot flush the journal " + path_ + " to the disk: " + failure;
    return {};
}

QJsonObject JournalWriter::RunLine(const std::string& sha256, const QJsonObject& options) {
    return {{QStringLiteral("time"), Now()},
            {QStringLiteral("event"), QStringLiteral("run")},
            {QStringLiteral("sha256"), QString::fromStdString(sha256)},
            {QStringLiteral("options"), options}};
}

QJsonObject JournalWriter::EventLine(const std::string& event, const std::string& address,
                                     const std::string& mac, std::int32_t lines) {
    QJsonObject line{{QStringLiteral("time"), Now()},
                     {QStringLiteral("address"), QString::fromStdString(address)},
                     {QStringLiteral("event"), QString::fromStdString(event)}};
    if (!mac.empty()) line.insert(QStringLiteral("mac"), QString::fromStdString(mac));
    if (lines >= 0) line.insert(QStringLiteral("lines"), lines);
    return line;
}

QJsonObject JournalWriter::EndLine(const UnitResult& result) {
    QJsonObject line = EventLine(std::string(OutcomeWord(result.outcome)), result.address, result.details.mac,
                                 result.linesSent);
    if (result.stage != FailureStage::None)
        line.insert(QStringLiteral("stage"), QLatin1String(StageWord(result.stage)));
    if (!result.error.empty()) line.insert(QStringLiteral("error"), QString::fromStdString(result.error));
    return line;
}
