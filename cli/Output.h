#pragma once
// Standard output holds data only, one line per record, flushed at once so a reading program sees each
// unit as it finishes: tab-separated text, or one JSON object per line with --json.

#include <QJsonObject>
#include <QString>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/UnitResult.h"

enum class OutputFormat { Text, Json };

// Fields joined by tabs. A tab inside a field would split it, so it becomes a blank; a unit's control
// characters are shown, not obeyed (Shown).
void WriteTextLine(std::FILE* out, std::initializer_list<std::string_view> fields);
// "varnel: " and the line on standard error, shown as WriteTextLine shows text: what an error names (a
// unit's version, an input line, a path) may hold anything.
void WriteErrorLine(std::FILE* err, std::string_view line);
void WriteJsonLine(std::FILE* out, const QJsonObject& object);

// info and upload results: the same fields, upload's with its lines and time.
class ResultWriter {
public:
    enum class Kind { Info, Upload };

    ResultWriter(std::FILE* out, OutputFormat format, Kind kind) : out_(out), format_(format), kind_(kind) {}

    void Write(const UnitResult& result) const;
    // A run that verifies each unit after its final ACK: every record carries the verification's fields.
    void SetVerifying(bool verifying) { verifying_ = verifying; }

    static QJsonObject ToJson(const UnitResult& result, Kind kind, bool verifying = false);

private:
    std::FILE* out_;
    OutputFormat format_;
    Kind kind_;
    bool verifying_ = false;
};
