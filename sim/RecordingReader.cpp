#include "sim/RecordingReader.h"

#include <QHostAddress>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <initializer_list>
#include <map>

namespace sim {

namespace {

using Kind = ReplayStep::Kind;

// Whole numbers of a recording are counts and times, and a JSON number is exact up to here.
constexpr double kLargestCount = 9007199254740992.0;  // 2^53
constexpr int kFormat = 2;

const std::map<QString, Kind>& Kinds() {
    static const std::map<QString, Kind> kinds{
        {QStringLiteral("recording"), Kind::Header},
        {QStringLiteral("discovery"), Kind::Discovery},
        {QStringLiteral("open"), Kind::Open},
        {QStringLiteral("connected"), Kind::Connected},
        {QStringLiteral("send"), Kind::Send},
        {QStringLiteral("receive"), Kind::Receive},
        {QStringLiteral("stream-start"), Kind::StreamStart},
        {QStringLiteral("intake"), Kind::Intake},
        {QStringLiteral("stream"), Kind::Stream},
        {QStringLiteral("end"), Kind::End},
    };
    return kinds;
}

std::string Shown(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String:
            return "text";
        case QJsonValue::Double:
            return "a number";
        case QJsonValue::Bool:
            return "true or false";
        case QJsonValue::Array:
            return "a list";
        case QJsonValue::Object:
            return "an object";
        case QJsonValue::Null:
            return "null";
        case QJsonValue::Undefined:
            break;
    }
    return "nothing";
}

// A field's name as messages give it: in double quotes.
std::string Field(const char* key) {
    std::string field = "\"";
    field += key;
    field += '"';
    return field;
}

// An event's fields, taken one by one; the first that is wrong is kept as the line's error.
class Fields {
public:
    Fields(const QJsonObject& object, std::string event) : object_(object), event_(std::move(event)) {}

    bool Failed() const { return !error_.empty(); }
    const std::string& Error() const { return error_; }

    // Fails for any field that is not among `known` ("event" and "t" are every event's).
    void OnlyThese(std::initializer_list<const char*> known) {
        for (auto it = object_.begin(); it != object_.end() && !Failed(); ++it) {
            const QString key = it.key();
            bool listed = key == QLatin1String("event") || key == QLatin1String("t");
            for (const char* name : known) listed = listed || key == QLatin1String(name);
            if (!listed) Fail("a \"" + event_ + "\" line has no field \"" + key.toStdString() + "\"");
        }
    }

    bool Has(const char* key) const { return object_.contains(QLatin1String(key)); }

    // Text of bytes: each character one byte, U+0000 to U+00FF.
    std::string Bytes(const char* key) {
        const QJsonValue value = Required(key, QJsonValue::String);
        if (Failed()) return {};
        const QString text = value.toString();
        for (const QChar c : text) {
            if (c.unicode() > 0xFF) {
                char code[16];
                std::snprintf(code, sizeof code, "U+%04X", c.unicode());
                Fail(Field(key) + " holds " + code + ", which is no byte");
                return {};
            }
        }
        const QByteArray latin = text.toLatin1();
        return {latin.constData(), static_cast<std::size_t>(latin.size())};
    }

    std::string Text(const char* key) {
        const QJsonValue value = Required(key, QJsonValue::String);
        return Failed() ? std::string() : value.toString().toStdString();
    }

    std::uint64_t Count(const char* key, double most = kLargestCount) {
        const QJsonValue value = Required(key, QJsonValue::Double);
        if (Failed()) return 0;
        const double number = value.toDouble();
        if (number < 0 || number > most || std::floor(number) != number) {
            char shown[64];
            std::snprintf(shown, sizeof shown, "%.17g", number);
            char limit[64];
            std::snprintf(limit, sizeof limit, "%.0f", most);
            Fail(Field(key) + " must be a whole number from 0 to " + limit + ", not " + shown);
            return 0;
        }
        return static_cast<std::uint64_t>(number);
    }

    bool Flag(const char* key) {
        const QJsonValue value = Required(key, QJsonValue::Bool);
        return !Failed() && value.toBool();
    }

    // Lower-case hex, 64 digits.
    std::string Digest(const char* key) {
        std::string digest = Text(key);
        if (Failed()) return {};
        const bool hex =
            digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
        if (!hex) Fail(Field(key) + " must be a SHA-256 in 64 lower-case hex digits");
        return digest;
    }

    QJsonValue Required(const char* key, QJsonValue::Type type) {
        if (Failed()) return {};
        const QJsonValue value = object_.value(QLatin1String(key));
        if (value.isUndefined()) {
            Fail("a \"" + event_ + "\" line needs the field \"" + key + "\"");
        } else if (value.type() != type) {
            const char* wanted = type == QJsonValue::String   ? "text"
                                 : type == QJsonValue::Bool   ? "true or false"
                                 : type == QJsonValue::Array  ? "a list"
                                 : type == QJsonValue::Object ? "an object"
                                                              : "a number";
            Fail(Field(key) + " must be " + wanted + ", not " + Shown(value));
        }
        return value;
    }

    void Fail(std::string what) {
        if (!Failed()) error_ = std::move(what);
    }

private:
    const QJsonObject& object_;
    std::string event_;
    std::string error_;
};

void ReadHeader(Fields& fields, const QJsonObject& object, ReplayStep& step) {
    if (!fields.Has("format")) {
        fields.Fail(
            "a recording made by an earlier version, which recorded what was handed to the system "
            "rather than what the unit took: record the unit again with this version");
        return;
    }
    if (fields.Count("format") != kFormat) {
        if (!fields.Failed())
            fields.Fail(
                "a recording of format " + std::to_string(object.value(QLatin1String("format")).toInteger()) +
                ", which this version does not read (it reads format " + std::to_string(kFormat) + ")");
        return;
    }
    fields.OnlyThese({"format", "address", "program", "version", "command", "environment", "firmware", "time",
                      "time_zone"});
    auto header = std::make_shared<ReplayHeader>();
    header->address = fields.Text("address");
    if (!fields.Failed() &&
        QHostAddress(QString::fromStdString(header->address)).protocol() != QAbstractSocket::IPv4Protocol)
        fields.Fail("\"address\" must be an IPv4 address, not \"" + header->address + "\"");
    header->program = fields.Text("program");
    header->version = fields.Text("version");
    header->time = fields.Text("time");
    header->timeZone = fields.Text("time_zone");
    const QJsonArray command = fields.Required("command", QJsonValue::Array).toArray();
    for (const QJsonValue& word : command) {
        if (!word.isString()) fields.Fail("\"command\" must be a list of texts");
        header->command.push_back(word.toString().toStdString());
    }
    if (fields.Has("environment")) {
        const QJsonObject environment = fields.Required("environment", QJsonValue::Object).toObject();
        for (auto it = environment.begin(); it != environment.end(); ++it) {
            if (!it.value().isString()) fields.Fail("\"environment\" must hold texts");
            header->environment.emplace_back(it.key().toStdString(), it.value().toString().toStdString());
        }
    }
    if (fields.Has("firmware")) {
        const QJsonObject firmware = fields.Required("firmware", QJsonValue::Object).toObject();
        Fields file(firmware, "firmware");
        file.OnlyThese({"name", "size", "sha256"});
        header->firmware = ReplayHeader::File{file.Text("name"), file.Count("size"), file.Digest("sha256")};
        if (file.Failed()) fields.Fail("in \"firmware\": " + file.Error());
    }
    step.header = std::move(header);
}

void ReadFields(Fields& fields, const QJsonObject& object, ReplayStep& step) {
    switch (step.kind) {
        case Kind::Header:
            ReadHeader(fields, object, step);
            return;
        case Kind::Discovery:
            fields.OnlyThese({"query", "bytes"});
            step.query = fields.Bytes("query");
            step.bytes = fields.Bytes("bytes");
            return;
        case Kind::Open:
        case Kind::Connected:
            fields.OnlyThese({});
            return;
        case Kind::Send:
            fields.OnlyThese({"line"});
            step.bytes = fields.Bytes("line");
            // The line was cut at its end when recorded: a second one inside it was not.
            if (step.bytes.find("\r\n") != std::string::npos)
                fields.Fail("a command line cannot hold a CR LF");
            return;
        case Kind::Receive:
            fields.OnlyThese({"bytes", "intake"});
            step.bytes = fields.Bytes("bytes");
            if (!fields.Failed() && step.bytes.empty())
                fields.Fail("a chunk received holds at least one byte");
            if (fields.Has("intake")) step.intake = fields.Count("intake");
            return;
        case Kind::StreamStart:
            fields.OnlyThese({"file", "file_size", "file_sha256", "lines", "bytes", "sha256", "head_sha256"});
            step.file = {fields.Text("file"), fields.Count("file_size"), fields.Digest("file_sha256")};
            step.lines = fields.Count("lines");
            step.count = fields.Count("bytes");
            step.sha256 = fields.Digest("sha256");
            step.headSha256 = fields.Digest("head_sha256");
            return;
        case Kind::Intake:
            fields.OnlyThese({"bytes"});
            step.count = fields.Count("bytes");
            return;
        case Kind::Stream:
            fields.OnlyThese({"lines", "bytes"});
            step.lines = fields.Count("lines");
            step.count = fields.Count("bytes");
            return;
        case Kind::End: {
            fields.OnlyThese({"by", "reset", "why"});
            const std::string by = fields.Text("by");
            if (!fields.Failed() && by != "host" && by != "unit")
                fields.Fail("\"by\" must be \"host\" or \"unit\", not \"" + by + "\"");
            step.byHost = by == "host";
            step.reset = fields.Flag("reset");
            if (fields.Has("why")) step.bytes = fields.Text("why");
            return;
        }
    }
}

}  // namespace

RecordingReader::RecordingReader(QIODevice& device, std::string name)
    : device_(device), name_(std::move(name)) {}

std::string RecordingReader::Where(const std::string& what) const {
    return name_ + ":" + std::to_string(line_) + ": " + what;
}

std::optional<ReplayStep> RecordingReader::Next(std::string& error) {
    if (device_.atEnd()) return std::nullopt;
    ++line_;
    // Into one buffer for every line: a line's own allocation of the longest size costs more than its
    // reading.
    buffer_.resize(static_cast<std::size_t>(kLongestLine) + 2);
    const qint64 read = device_.readLine(buffer_.data(), static_cast<qint64>(buffer_.size()));
    const QByteArrayView line(buffer_.data(), std::max<qint64>(read, 0));
    if (line.size() > kLongestLine + 1 || (line.size() == kLongestLine + 1 && !line.endsWith('\n'))) {
        error =
            Where("a line longer than " + std::to_string(kLongestLine) + " bytes, which no recording has");
        return std::nullopt;
    }
    const QByteArrayView text = line.endsWith('\n') ? line.chopped(1) : line;
    if (text.trimmed().isEmpty()) {
        error = Where("an empty line, which no recording has");
        return std::nullopt;
    }
    QJsonParseError parsed{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toByteArray(), &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject()) {
        error = Where("not a JSON object" + (parsed.error != QJsonParseError::NoError
                                                 ? " (" + parsed.errorString().toStdString() + ")"
                                                 : std::string()));
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const QJsonValue event = object.value(QLatin1String("event"));
    if (!event.isString()) {
        error = Where(event.isUndefined() ? "no \"event\"" : "\"event\" must be text, not " + Shown(event));
        return std::nullopt;
    }
    const auto kind = Kinds().find(event.toString());
    if (kind == Kinds().end()) {
        error = Where("no event is called \"" + event.toString().toStdString() + "\"");
        return std::nullopt;
    }
    ReplayStep step;
    step.number = line_;
    step.kind = kind->second;
    Fields fields(object, event.toString().toStdString());
    ReadFields(fields, object, step);
    step.at = static_cast<std::int64_t>(fields.Count("t", static_cast<double>(kLatest)));
    if (fields.Failed()) {
        error = Where(fields.Error());
        return std::nullopt;
    }
    return step;
}

}  // namespace sim
