#pragma once
// One unit's recording: what crossed the wire with that unit, one JSON object per line, each with the
// milliseconds since the run began ("t"). The file is written as things happen, so a run that dies
// leaves what it saw. Events (format 2):
//   {"event":"recording","format":2,"address":A,"program":P,"version":V,"command":[...],
//    ["environment":{...},]["firmware":{"name","size","sha256"},]"time":ISO,"time_zone":Z}
//                                                          the file's first line: what made it, and when
//   {"event":"discovery","query":Q,"bytes":B}             the unit's answer B to the discovery query Q
//   {"event":"open"}  {"event":"connected"}               an attempt, and its connection made
//   {"event":"send","line":L}                             a command line, without its line end
//   {"event":"receive","bytes":B[,"intake":N]}            a chunk as it arrived (during a stream: the
//                                                          bytes of it the unit had taken by then)
//   {"event":"stream-start","file":F,"file_size":S,"file_sha256":H,"lines":L,"bytes":N,"sha256":H1,
//    "head_sha256":H2}                                     a firmware stream begins: the file, and the
//                                                          stream it makes (each line with CR LF)
//   {"event":"intake","bytes":N}                          the unit had taken N bytes of the stream
//   {"event":"stream","lines":L,"bytes":N}                what the unit took of the stream, in all
//   {"event":"end","by":"host"|"unit","reset":R[,"why":W]} the connection's end; a failed attempt is an
//                                                          end by the unit without "connected"

#include <QElapsedTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/Redactor.h"
#include "platform/OutputFile.h"
#include "protocol/FirmwareIdentity.h"

class QJsonObject;

// The first recording of a run that could not be written, with the system's reason, told once: what comes
// after it adds nothing the operator needs to act on.
class RecordingProblems {
public:
    void Report(const std::string& problem) {
        if (!first_.empty()) return;
        first_ = problem;
        if (OnFirst) OnFirst(first_);
    }
    const std::string& First() const { return first_; }

    std::function<void(const std::string& problem)> OnFirst;

private:
    std::string first_;
};

// What made a run's recordings, for their headers.
struct RecordingOrigin {
    std::string program;               // "varnel", "varnel-utility"
    std::vector<std::string> command;  // as given, file paths too
    // The environment variables that asked for the recording, for a program without options for it.
    std::vector<std::pair<std::string, std::string>> environment;
};

class Recording {
public:
    static constexpr int kFormat = 2;
    // A chunk longer than this is written as several receive events with the same time, so that no line
    // of a recording grows without bound.
    static constexpr std::size_t kLongestChunk = 16 * 1024;

    // Writes to `path`, a name where nothing is yet: what is there already is left alone, and a link, a
    // device or a pipe is never written through. `clock`: the run's, started at its beginning. `redactor`:
    // null to keep identities. `firmware`: the file the run sends, when it has one from its start.
    // `problems`: told when the file cannot be made or written, after which it is written no more.
    Recording(const std::string& path, const RecordingOrigin& origin, const std::string& address,
              const QElapsedTimer& clock, std::shared_ptr<Redactor> redactor,
              const std::optional<FirmwareIdentity>& firmware, std::shared_ptr<RecordingProblems> problems);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    bool IsOpen() const { return file_.IsOpen(); }

    void Discovery(std::string_view query, std::string_view bytes);
    void Opened();
    void Connected();
    void Sent(std::string_view line);
    void Received(std::string_view bytes, std::optional<std::uint64_t> intake);
    void StreamStarted(const FirmwareIdentity& firmware);
    void Intake(std::uint64_t bytes, std::int64_t at);
    // What the unit took of the stream: its whole lines, and its bytes.
    void StreamTaken(std::uint64_t lines, std::uint64_t bytes);
    void Ended(bool byHost, bool reset, std::string_view why);

    std::int64_t Now() const { return clock_.elapsed(); }

private:
    // An event held back for redaction: a command line, a chunk, or one that needs none.
    struct Held {
        enum class Type { Send, Receive, Other } type;
        std::int64_t at;
        std::string bytes;
        std::optional<std::uint64_t> intake;
        std::shared_ptr<QJsonObject> other;
    };

    void Write(QJsonObject object, std::int64_t at);
    void Hold(Held held);
    // Writes what is held, redacted: a run of chunks is judged as one text, so that a value split across
    // them is found whole, and each chunk keeps its time and place.
    void Flush();
    void FlushChunks(std::vector<Held>::iterator first, std::vector<Held>::iterator last);
    // Learns the identities in the unit's answers as their lines come whole.
    void LearnFrom(std::string_view bytes);
    void LearnRest();
    bool KnowsAll() const;

    std::string path_;
    OutputFile file_;
    std::shared_ptr<RecordingProblems> problems_;
    const QElapsedTimer& clock_;
    std::int64_t lastAt_ = 0;
    std::shared_ptr<Redactor> redactor_;
    std::vector<Held> held_;
    std::size_t heldBytes_ = 0;
    // While a connection's identities are not all known, everything it said waits: a banner may name the
    // unit before its answers do.
    bool waiting_ = false;
    Redactor::Kind learned_ = Redactor::Kind::None;
    std::string answerLine_;  // the unit's text since its last line end
};
