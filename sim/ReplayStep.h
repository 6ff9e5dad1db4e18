#pragma once
// One line of a unit's recording as a step of its replay, numbered by the recording's line. The recording
// is data: each step is taken as written, nothing of it is interpreted beyond its kind.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// The recording's first line: what made it, and when.
struct ReplayHeader {
    std::string address;
    std::string program;
    std::string version;
    std::vector<std::string> command;
    std::vector<std::pair<std::string, std::string>> environment;
    struct File {
        std::string name;
        std::uint64_t size = 0;
        std::string sha256;
    };
    std::optional<File> firmware;
    std::string time;
    std::string timeZone;
};

struct ReplayStep {
    enum class Kind { Header, Discovery, Open, Connected, Send, Receive, StreamStart, Intake, Stream, End };
    int number = 0;       // the recording's line
    std::int64_t at = 0;  // milliseconds from the recorded run's start
    Kind kind = Kind::Header;
    std::string bytes;                    // Send: the line; Receive, Discovery: the bytes; End: why
    std::string query;                    // Discovery: the query it answered
    std::optional<std::uint64_t> intake;  // Receive during a stream
    std::uint64_t count = 0;  // Intake: bytes taken; StreamStart: the stream's bytes; Stream: taken
    std::uint64_t lines = 0;  // StreamStart: the file's lines; Stream: the lines taken
    std::string sha256;       // StreamStart: the stream's
    std::string headSha256;   // StreamStart: of its first kHeadBytes
    ReplayHeader::File file;  // StreamStart: the file the stream was made of
    bool byHost = false;      // End
    bool reset = false;       // End
    std::shared_ptr<const ReplayHeader> header;  // Header

    // The step in words, for a disagreement or an unused step: "\"VER:\"", "an orderly close by the host".
    std::string Describe() const;
};

// Bytes as a disagreement shows them: in double quotes, CR, LF and other control bytes escaped.
std::string Quoted(const std::string& bytes);

}  // namespace sim
