/*
 * Turns a recording, one JSON object per line, into the ordered steps a replay walks through, and
 * puts steps into words for messages. Load maps each line's event name to a kind and then reads
 * just the keys that kind uses, leaving the other members at their defaults. A missing key or a
 * value of the wrong type is not refused: it comes out as empty text, zero or false. Describe
 * passes recorded bytes through Quoted, so that control bytes stay visible in a message.
 */
#include "sim/ReplayScript.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <map>

namespace sim {

namespace {

// The JSON text holds one character per byte, so Latin-1 gives the bytes back, zero bytes included
// because the length is passed along.
std::string Bytes(const QJsonValue& value) {
    const QByteArray latin = value.toString().toLatin1();
    return {latin.constData(), static_cast<std::size_t>(latin.size())};
}

std::uint64_t Count(const QJsonValue& value) {
    return static_cast<std::uint64_t>(value.toInteger());
}

}  // namespace

std::string Quoted(const std::string& bytes) {
    std::string text = "\"";
    for (const char c : bytes) {
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            // Room for the four characters of an escape such as \x1b and the terminating zero.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            text += escaped;
        } else {
            // Bytes from 0x80 up land here unescaped: the cast above keeps them from counting as
            // negative, and so as control bytes, where char is signed.
            text += c;
        }
    }
    return text + "\"";
}

std::string ReplayStep::Describe() const {
    switch (kind) {
        case Kind::Send:
            return Quoted(bytes);
        case Kind::Receive:
            return "to send " + Quoted(bytes);
        case Kind::Stream:
            return "a stream of " + std::to_string(lines) + " lines, " + std::to_string(count) +
                   " bytes, sha256 " + sha256;
        case Kind::End:
            return std::string(reset ? "a reset" : "an orderly close") + " by the " + (byHost ? "host" : "unit");
        case Kind::Connected:
            return "a connection";
        case Kind::Open:
            return "an attempt to connect";
        case Kind::StreamStart:
            return "a firmware stream";
        case Kind::Intake:
            return "to have taken " + std::to_string(count) + " bytes of the stream";
        case Kind::Discovery:
            if (query) return "the discovery query " + Quoted(*query) + ", to answer " + Quoted(bytes);
            return "to answer discovery with " + Quoted(bytes);
        case Kind::Header:
            break;
    }
    return "the recording's start";
}

std::optional<ReplayScript> ReplayScript::Load(const std::string& path, std::string& error) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    // Built on the first call and shared by later ones. A line without an event key finds no entry
    // and is treated like one that does not parse.
    static const std::map<QString, ReplayStep::Kind> kinds{
        {QStringLiteral("recording"), ReplayStep::Kind::Header},
        {QStringLiteral("discovery"), ReplayStep::Kind::Discovery},
        {QStringLiteral("open"), ReplayStep::Kind::Open},
        {QStringLiteral("connected"), ReplayStep::Kind::Connected},
        {QStringLiteral("send"), ReplayStep::Kind::Send},
        {QStringLiteral("receive"), ReplayStep::Kind::Receive},
        {QStringLiteral("stream-start"), ReplayStep::Kind::StreamStart},
        {QStringLiteral("intake"), ReplayStep::Kind::Intake},
        {QStringLiteral("stream"), ReplayStep::Kind::Stream},
        {QStringLiteral("end"), ReplayStep::Kind::End},
    };
    ReplayScript script;
    int number = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        ++number;
        // Blank lines are skipped but still counted, so a step's number matches its line in the
        // file.
        if (line.trimmed().isEmpty()) continue;
        QJsonParseError parsed{};
        const QJsonObject object = QJsonDocument::fromJson(line, &parsed).object();
        const auto kind = kinds.find(object.value(QStringLiteral("event")).toString());
        if (parsed.error != QJsonParseError::NoError || kind == kinds.end()) {
            // A torn last line, as a run killed mid-write leaves it, ends the recording.
            if (file.atEnd() && !line.endsWith('\n')) break;
            // A bad line that ends in a newline comes here even when it is the last one; only a
            // line cut short is forgiven. An unterminated last line that parses is kept as a step.
            error = path + ":" + std::to_string(number) + ": not a recorded event";
            return std::nullopt;
        }
        ReplayStep step;
        step.number = number;
        step.kind = kind->second;
        step.at = object.value(QStringLiteral("t")).toInteger();
        switch (step.kind) {
            case ReplayStep::Kind::Header:
                // The header still becomes a step of its own, so its time is what the next step's
                // delay is measured from.
                script.address = object.value(QStringLiteral("address")).toString().toStdString();
                break;
            case ReplayStep::Kind::Send:
                step.bytes = Bytes(object.value(QStringLiteral("line")));
                break;
            case ReplayStep::Kind::Receive:
            case ReplayStep::Kind::Discovery:
                step.bytes = Bytes(object.value(QStringLiteral("bytes")));
                // Both are set only when their key is there, since absent and zero differ for the
                // replay: an intake of 0 is a point in the stream, no intake ties the answer to
                // none.
                if (object.contains(QStringLiteral("query")))
                    step.query = Bytes(object.value(QStringLiteral("query")));
                if (object.contains(QStringLiteral("intake")))
                    step.intake = Count(object.value(QStringLiteral("intake")));
                break;
            case ReplayStep::Kind::Intake:
                step.count = Count(object.value(QStringLiteral("bytes")));
                break;
            case ReplayStep::Kind::Stream:
                step.count = Count(object.value(QStringLiteral("bytes")));
                step.lines = Count(object.value(QStringLiteral("lines")));
                step.sha256 = object.value(QStringLiteral("sha256")).toString().toStdString();
                step.headSha256 = object.value(QStringLiteral("head_sha256")).toString().toStdString();
                break;
            case ReplayStep::Kind::End:
                step.byHost = object.value(QStringLiteral("by")).toString() == QStringLiteral("host");
                step.reset = object.value(QStringLiteral("reset")).toBool();
                // For an end, bytes carries the reason as UTF-8 text, not Latin-1 bytes as in the
                // other kinds.
                step.bytes = object.value(QStringLiteral("why")).toString().toStdString();
                break;
            case ReplayStep::Kind::Open:
            case ReplayStep::Kind::Connected:
            case ReplayStep::Kind::StreamStart:
                break;
        }
        script.steps.push_back(std::move(step));
    }
    return script;
}

}  // namespace sim
