#include "engine/Recording.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <algorithm>

#include "platform/Version.h"

namespace {

// Held back for redaction at most this much: a unit that never answers all its details, or talks
// without end before it does, is written with what is known by then.
constexpr std::size_t kLongestWait = 64 * 1024;
// Once the identities are known, a chunk waits for its line's end, at most this much, so that a value
// split across chunks is still seen whole.
constexpr std::size_t kLongestLine = 4 * 1024;

// Bytes as JSON text keeps them: each byte one character of the same code (Latin-1), so that any byte,
// CR, LF and NUL included, comes back exactly.
QString Bytes(std::string_view bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

QJsonObject Header(const RecordingOrigin& origin, const std::string& address,
                   const std::optional<FirmwareIdentity>& firmware) {
    QJsonArray command;
    for (const std::string& word : origin.command) command.append(Text(word));
    const QDateTime local = QDateTime::currentDateTime();
    const QDateTime now = local.toOffsetFromUtc(local.offsetFromUtc());  // written with its offset
    QJsonObject header{{QStringLiteral("event"), QStringLiteral("recording")},
                       {QStringLiteral("format"), Recording::kFormat},
                       {QStringLiteral("address"), Text(address)},
                       {QStringLiteral("program"), Text(origin.program)},
                       {QStringLiteral("version"), QString::fromLatin1(VarnelVersion())},
                       {QStringLiteral("command"), command},
                       {QStringLiteral("time"), now.toString(Qt::ISODateWithMs)},
                       {QStringLiteral("time_zone"), QString::fromLatin1(QTimeZone::systemTimeZoneId())}};
    if (!origin.environment.empty()) {
        QJsonObject environment;
        for (const auto& [name, value] : origin.environment) environment.insert(Text(name), Text(value));
        header.insert(QStringLiteral("environment"), environment);
    }
    if (firmware)
        header.insert(QStringLiteral("firmware"),
                      QJsonObject{{QStringLiteral("name"), Text(firmware->name)},
                                  {QStringLiteral("size"), static_cast<qint64>(firmware->size)},
                                  {QStringLiteral("sha256"), Text(firmware->sha256)}});
    return header;
}

}  // namespace

Recording::Recording(const std::string& path, const RecordingOrigin& origin, const std::string& address,
                     const QElapsedTimer& clock, std::shared_ptr<Redactor> redactor,
                     const std::optional<FirmwareIdentity>& firmware,
                     std::shared_ptr<RecordingProblems> problems)
    : path_(path), problems_(std::move(problems)), clock_(clock), redactor_(std::move(redactor)) {
    // A name that is taken by what is no file says what took it, rather than that it is taken.
    const std::string kind = NotWritableKind(path);
    const std::string problem =
        kind.empty() ? file_.Open(path, OutputMode::Fresh) : "it is " + kind + ", not a regular file";
    if (!problem.empty()) {
        problems_->Report(path_ + ": " + problem);
        return;
    }
    Write(Header(origin, address, firmware), Now());
}

Recording::~Recording() {
    Flush();
    if (!file_.IsOpen()) return;
    if (const std::string problem = file_.Close(); !problem.empty())
        problems_->Report(path_ + ": " + problem);
}

void Recording::Write(QJsonObject object, std::int64_t at) {
    if (!file_.IsOpen()) return;
    // A sample of the intake may be written a moment after a later event: a recording's times never go back.
    lastAt_ = std::max(lastAt_, at);
    object.insert(QStringLiteral("t"), static_cast<qint64>(lastAt_));
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    // Each line goes to the system at once: a run that dies leaves every line it wrote.
    if (const std::string problem =
            file_.WriteAll(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
        !problem.empty()) {
        problems_->Report(path_ + ": " + problem);
        file_.Close();
    }
}

bool Recording::KnowsAll() const {
    return learned_ == (Redactor::Kind::Serial | Redactor::Kind::Mac | Redactor::Kind::Name);
}

void Recording::LearnFrom(std::string_view bytes) {
    for (const char c : bytes) {
        if (c != '\r' && c != '\n') {
            // No answer is this long: what went before it is not one.
            if (answerLine_.size() >= kLongestLine) answerLine_.clear();
            answerLine_ += c;
            continue;
        }
        LearnRest();
    }
}

void Recording::LearnRest() {
    learned_ = learned_ | redactor_->Learn(answerLine_);
    answerLine_.clear();
}

void Recording::Hold(Held held) {
    if (!redactor_) {
        held_.push_back(std::move(held));
        Flush();
        return;
    }
    const bool chunk = held.type == Held::Type::Receive;
    const bool lineEnded =
        chunk && !held.bytes.empty() && (held.bytes.back() == '\r' || held.bytes.back() == '\n');
    heldBytes_ += held.bytes.size();
    held_.push_back(std::move(held));
    if (waiting_) {
        if (KnowsAll() || heldBytes_ > kLongestWait) {
            waiting_ = false;
            Flush();
        }
        return;
    }
    if (!chunk || lineEnded || heldBytes_ > kLongestLine) Flush();
}

void Recording::Flush() {
    auto run = held_.begin();
    while (run != held_.end()) {
        if (run->type == Held::Type::Receive) {
            auto end =
                std::find_if(run, held_.end(), [](const Held& h) { return h.type != Held::Type::Receive; });
            FlushChunks(run, end);
            run = end;
            continue;
        }
        if (run->type == Held::Type::Send)
            Write({{QStringLiteral("event"), QStringLiteral("send")},
                   {QStringLiteral("line"), Bytes(redactor_ ? redactor_->Redacted(run->bytes) : run->bytes)}},
                  run->at);
        else
            Write(*run->other, run->at);
        ++run;
    }
    held_.clear();
    heldBytes_ = 0;
}

void Recording::FlushChunks(std::vector<Held>::iterator first, std::vector<Held>::iterator last) {
    std::vector<Redactor::Replacement> found;
    if (redactor_) {
        std::string whole;
        for (auto chunk = first; chunk != last; ++chunk) whole += chunk->bytes;
        found = redactor_->Find(whole);
    }
    // A value's placeholder goes where the value began; the value's later pieces go.
    std::size_t offset = 0;
    auto replacement = found.begin();
    for (auto chunk = first; chunk != last; ++chunk) {
        std::string text;
        for (std::size_t i = 0; i < chunk->bytes.size(); ++i) {
            const std::size_t at = offset + i;
            while (replacement != found.end() && at >= replacement->start + replacement->length)
                ++replacement;
            if (replacement != found.end() && at >= replacement->start) {
                if (at == replacement->start) text += replacement->placeholder;
                continue;
            }
            text += chunk->bytes[i];
        }
        offset += chunk->bytes.size();
        QJsonObject object{{QStringLiteral("event"), QStringLiteral("receive")},
                           {QStringLiteral("bytes"), Bytes(text)}};
        if (chunk->intake) object.insert(QStringLiteral("intake"), static_cast<qint64>(*chunk->intake));
        Write(object, chunk->at);
    }
}

void Recording::Discovery(std::string_view query, std::string_view bytes) {
    Flush();
    std::string answer(bytes);
    if (redactor_) {
        LearnFrom(bytes);
        LearnRest();
        answer = redactor_->Redacted(answer);
    }
    Write({{QStringLiteral("event"), QStringLiteral("discovery")},
           {QStringLiteral("query"), Bytes(query)},
           {QStringLiteral("bytes"), Bytes(answer)}},
          Now());
}

void Recording::Opened() {
    Flush();
    Write({{QStringLiteral("event"), QStringLiteral("open")}}, Now());
    answerLine_.clear();
    waiting_ = redactor_ && !KnowsAll();
}

void Recording::Connected() {
    Hold(
        {Held::Type::Other,
         Now(),
         {},
         {},
         std::make_shared<QJsonObject>(QJsonObject{{QStringLiteral("event"), QStringLiteral("connected")}})});
}

void Recording::Sent(std::string_view line) {
    Hold({Held::Type::Send, Now(), std::string(line), {}, {}});
}

void Recording::Received(std::string_view bytes, std::optional<std::uint64_t> intake) {
    const std::int64_t at = Now();
    if (redactor_) LearnFrom(bytes);
    do {
        const std::string_view piece = bytes.substr(0, kLongestChunk);
        bytes.remove_prefix(piece.size());
        Hold({Held::Type::Receive, at, std::string(piece), intake, {}});
    } while (!bytes.empty());
}

void Recording::StreamStarted(const FirmwareIdentity& firmware) {
    // The details are over: what they left unknown stays so.
    waiting_ = false;
    Flush();
    Write({{QStringLiteral("event"), QStringLiteral("stream-start")},
           {QStringLiteral("file"), Text(firmware.name)},
           {QStringLiteral("file_size"), static_cast<qint64>(firmware.size)},
           {QStringLiteral("file_sha256"), Text(firmware.sha256)},
           {QStringLiteral("lines"), static_cast<qint64>(firmware.lines)},
           {QStringLiteral("bytes"), static_cast<qint64>(firmware.streamBytes)},
           {QStringLiteral("sha256"), Text(firmware.streamSha256)},
           {QStringLiteral("head_sha256"), Text(firmware.headSha256)}},
          Now());
}

void Recording::Intake(std::uint64_t bytes, std::int64_t at) {
    Flush();
    Write({{QStringLiteral("event"), QStringLiteral("intake")},
           {QStringLiteral("bytes"), static_cast<qint64>(bytes)}},
          at);
}

void Recording::StreamTaken(std::uint64_t lines, std::uint64_t bytes) {
    Flush();
    Write({{QStringLiteral("event"), QStringLiteral("stream")},
           {QStringLiteral("lines"), static_cast<qint64>(lines)},
           {QStringLiteral("bytes"), static_cast<qint64>(bytes)}},
          Now());
}

void Recording::Ended(bool byHost, bool reset, std::string_view why) {
    if (redactor_) LearnRest();
    waiting_ = false;
    Flush();
    QJsonObject object{{QStringLiteral("event"), QStringLiteral("end")},
                       {QStringLiteral("by"), byHost ? QStringLiteral("host") : QStringLiteral("unit")},
                       {QStringLiteral("reset"), reset}};
    if (!why.empty()) object.insert(QStringLiteral("why"), QString::fromStdString(std::string(why)));
    Write(object, Now());
}
