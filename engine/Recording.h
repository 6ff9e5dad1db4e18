#pragma once
// One unit's recording: what crossed the wire with that unit, one JSON object per line, each with the
// milliseconds since the run began ("t"). The file is written as things happen, so a run that dies
// leaves what it saw. Events:
//   {"event":"recording","address":A}                     the file's first line
//   {"event":"discovery","query":Q,"bytes":B}             the unit's answer B to the discovery query Q
//   {"event":"open"}  {"event":"connected"}               an attempt, and its connection made
//   {"event":"send","line":L}                             a command line, without its line end
//   {"event":"receive","bytes":B[,"intake":N]}            a chunk as it arrived (during a stream: what the
//                                                          unit had taken of the stream by then)
//   {"event":"stream-start"}                              the first byte of a firmware stream went out
//   {"event":"intake","bytes":N}                          the unit had taken N bytes of the stream
//   {"event":"stream","lines":L,"bytes":N,"sha256":H,"head_sha256":H2}
//                                                          what the stream handed on was, by count and hash
//                                                          (H2: of its first kHeadBytes bytes)
//   {"event":"end","by":"host"|"unit","reset":R[,"why":W]} the connection's end; a failed attempt is an
//                                                          end by the unit without "connected"

#include <QElapsedTimer>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QJsonObject;
class Redactor;

class Recording {
public:
    // Bytes of the stream's start that are hashed apart, so a replay tells another file at once.
    static constexpr std::size_t kHeadBytes = 1024;

    // Writes to `path` (created or replaced). `clock`: the run's, started at its beginning. `redactor`:
    // null to keep identities.
    Recording(const std::string& path, const std::string& address, const QElapsedTimer& clock,
              std::shared_ptr<Redactor> redactor);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    bool IsOpen() const { return file_ != nullptr; }

    void Discovery(std::string_view query, std::string_view bytes);
    void Opened();
    void Connected();
    void Sent(std::string_view line);
    void Received(std::string_view bytes, std::optional<std::uint64_t> intake);
    void StreamStarted();
    void Intake(std::uint64_t bytes, std::int64_t at);
    void Stream(std::uint64_t lines, std::uint64_t bytes, const std::string& sha256, const std::string& head);
    void Ended(bool byHost, bool reset, std::string_view why);

    std::int64_t Now() const { return clock_.elapsed(); }

private:
    struct Chunk {
        std::int64_t at;
        std::string bytes;
        std::optional<std::uint64_t> intake;
    };

    void Write(QJsonObject object, std::int64_t at);
    // Writes the chunks held back for redaction: a value split across chunks is only seen whole.
    void FlushChunks();

    std::FILE* file_ = nullptr;
    const QElapsedTimer& clock_;
    std::shared_ptr<Redactor> redactor_;
    std::vector<Chunk> held_;
};
