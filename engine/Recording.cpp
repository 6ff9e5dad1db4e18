#include "engine/Recording.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "engine/Redactor.h"

namespace {

// Bytes as JSON text keeps them: each byte one character of the same code (Latin-1), so that any byte,
// CR, LF and NUL included, comes back exactly.
QString Bytes(std::string_view bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

Recording::Recording(const std::string& path, const std::string& address, const QElapsedTimer& clock,
                     std::shared_ptr<Redactor> redactor)
    : file_(std::fopen(path.c_str(), "wb")), clock_(clock), redactor_(std::move(redactor)) {
    Write({{QStringLiteral("event"), QStringLiteral("recording")},
           {QStringLiteral("address"), QString::fromStdString(address)}},
          Now());
}

Recording::~Recording() {
    FlushChunks();
    if (file_) std::fclose(file_);
}

void Recording::Write(QJsonObject object, std::int64_t at) {
    if (!file_) return;
    object.insert(QStringLiteral("t"), static_cast<qint64>(at));
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), file_);
    std::fflush(file_);
}

void Recording::Discovery(std::string_view query, std::string_view bytes) {
    FlushChunks();
    std::string text(bytes);
    if (redactor_) {
        const auto found = redactor_->Find(text);
        for (auto it = found.rbegin(); it != found.rend(); ++it)
            text.replace(it->start, it->length, it->placeholder);
    }
    Write({{QStringLiteral("event"), QStringLiteral("discovery")},
           {QStringLiteral("query"), Bytes(query)},
           {QStringLiteral("bytes"), Bytes(text)}},
          Now());
}

void Recording::Opened() {
    FlushChunks();
    Write({{QStringLiteral("event"), QStringLiteral("open")}}, Now());
}

void Recording::Connected() {
    Write({{QStringLiteral("event"), QStringLiteral("connected")}}, Now());
}

void Recording::Sent(std::string_view line) {
    const std::int64_t at = Now();
    FlushChunks();
    Write({{QStringLiteral("event"), QStringLiteral("send")}, {QStringLiteral("line"), Bytes(line)}}, at);
}

void Recording::Received(std::string_view bytes, std::optional<std::uint64_t> intake) {
    held_.push_back({Now(), std::string(bytes), intake});
    // Without redaction nothing waits; with it, a reply's line is only judged whole.
    if (!redactor_ || bytes.ends_with('\n')) FlushChunks();
}

void Recording::FlushChunks() {
    if (held_.empty()) return;
    std::vector<Redactor::Replacement> found;
    if (redactor_) {
        std::string whole;
        for (const Chunk& chunk : held_) whole += chunk.bytes;
        found = redactor_->Find(whole);
    }
    // Each chunk keeps its time and its place; a value's placeholder goes where the value began, and the
    // value's later pieces go.
    std::size_t offset = 0;
    auto replacement = found.begin();
    for (const Chunk& chunk : held_) {
        std::string text;
        for (std::size_t i = 0; i < chunk.bytes.size(); ++i) {
            const std::size_t at = offset + i;
            while (replacement != found.end() && at >= replacement->start + replacement->length)
                ++replacement;
            if (replacement != found.end() && at >= replacement->start) {
                if (at == replacement->start) text += replacement->placeholder;
                continue;
            }
            text += chunk.bytes[i];
        }
        offset += chunk.bytes.size();
        QJsonObject object{{QStringLiteral("event"), QStringLiteral("receive")},
                           {QStringLiteral("bytes"), Bytes(text)}};
        if (chunk.intake) object.insert(QStringLiteral("intake"), static_cast<qint64>(*chunk.intake));
        Write(object, chunk.at);
    }
    held_.clear();
}

void Recording::StreamStarted() {
    FlushChunks();
    Write({{QStringLiteral("event"), QStringLiteral("stream-start")}}, Now());
}

void Recording::Intake(std::uint64_t bytes, std::int64_t at) {
    FlushChunks();
    Write({{QStringLiteral("event"), QStringLiteral("intake")},
           {QStringLiteral("bytes"), static_cast<qint64>(bytes)}},
          at);
}

void Recording::Stream(std::uint64_t lines, std::uint64_t bytes, const std::string& sha256,
                       const std::string& head) {
    FlushChunks();
    Write({{QStringLiteral("event"), QStringLiteral("stream")},
           {QStringLiteral("lines"), static_cast<qint64>(lines)},
           {QStringLiteral("bytes"), static_cast<qint64>(bytes)},
           {QStringLiteral("sha256"), QString::fromStdString(sha256)},
           {QStringLiteral("head_sha256"), QString::fromStdString(head)}},
          Now());
}

void Recording::Ended(bool byHost, bool reset, std::string_view why) {
    FlushChunks();
    QJsonObject object{{QStringLiteral("event"), QStringLiteral("end")},
                       {QStringLiteral("by"), byHost ? QStringLiteral("host") : QStringLiteral("unit")},
                       {QStringLiteral("reset"), reset}};
    if (!why.empty()) object.insert(QStringLiteral("why"), QString::fromStdString(std::string(why)));
    Write(object, Now());
}
