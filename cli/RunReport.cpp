#include "cli/RunReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <map>

#include "cli/CommandSupport.h"
#include "cli/Output.h"
#include "protocol/UnitText.h"

namespace {

// UTC makes reports from hosts in different time zones comparable.
QString Time(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

}  // namespace

RunReport::RunReport(const std::string& path) : path_(path) {
    if (const std::string problem = file_.Begin(path); !problem.empty())
        throw UsageError("cannot write the report " + path + ": " + problem);
}

std::string RunReport::Commit(const RunFacts& facts, const std::vector<UnitResult>& results,
                              const std::vector<std::string>& order) {
    std::map<std::string, std::size_t> place;
    for (std::size_t i = 0; i < order.size(); ++i) place.emplace(order[i], i);
    std::vector<const UnitResult*> listed;
    for (const UnitResult& result : results) listed.push_back(&result);
    std::stable_sort(listed.begin(), listed.end(), [&place](const UnitResult* a, const UnitResult* b) {
        return place[a->address] < place[b->address];
    });

    QJsonArray units;
    std::map<UnitOutcome, int> counts;
    int verified = 0;
    for (const UnitResult* result : listed) {
        if (result->outcome == UnitOutcome::Ok && result->verifySeconds) ++verified;
        units.append(
            ResultWriter::ToJson(*result, ResultWriter::Kind::Upload, facts.expectVersion.has_value()));
        ++counts[result->outcome];
    }
    QJsonObject document{
        {QStringLiteral("started"), Time(facts.started)},
        {QStringLiteral("finished"), Time(facts.finished)},
        {QStringLiteral("file"), QString::fromStdString(facts.file)},
        {QStringLiteral("size"), static_cast<qint64>(facts.size)},
        {QStringLiteral("sha256"), QString::fromStdString(facts.sha256)},
        {QStringLiteral("expect_version"),
         facts.expectVersion ? QJsonValue(ToText(*facts.expectVersion)) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("skip_version"),
         facts.skipVersion ? QJsonValue(ToText(*facts.skipVersion)) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("dry_run"), facts.dryRun},
        {QStringLiteral("exit_code"), facts.exitCode},
        {QStringLiteral("succeeded"), counts[UnitOutcome::Ok]},
        {QStringLiteral("failed"), counts[UnitOutcome::Failed]},
        {QStringLiteral("skipped"), counts[UnitOutcome::Skipped]},
        {QStringLiteral("not_started"), counts[UnitOutcome::NotStarted]},
        {QStringLiteral("units"), units},
    };
    if (facts.dryRun) document.insert(QStringLiteral("would_update"), counts[UnitOutcome::WouldUpdate]);
    if (facts.expectVersion) document.insert(QStringLiteral("verified"), verified);

    const QByteArray json = QJsonDocument(document).toJson(QJsonDocument::Indented);
    if (const std::string problem =
            file_.Commit(std::string_view(json.constData(), static_cast<std::size_t>(json.size())));
        !problem.empty())
        return "cannot write the report " + path_ + ": " + problem;
    return {};
}
