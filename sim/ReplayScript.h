#pragma once
// A unit's recording read back as the steps of its replay, numbered by the recording's lines. The
// recording is data: each step is taken as written, nothing of it is interpreted beyond its kind.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct ReplayStep {
    enum class Kind { Header, Discovery, Open, Connected, Send, Receive, StreamStart, Intake, Stream, End };
    int number = 0;       // the recording's line
    std::int64_t at = 0;  // milliseconds from the recorded run's start
    Kind kind = Kind::Header;
    std::string bytes;                    // Send: the line; Receive, Discovery: the bytes; End: why
    std::optional<std::string> query;     // Discovery: the query it answered, when recorded
    std::optional<std::uint64_t> intake;  // Receive during a stream
    std::uint64_t count = 0;              // Intake, Stream: bytes
    std::uint64_t lines = 0;              // Stream
    std::string sha256;                   // Stream
    std::string headSha256;               // Stream: of its first kHeadBytes
    bool byHost = false;                  // End
    bool reset = false;                   // End

    // The step in words, for a disagreement or an unused step: "\"VER:\"", "an orderly close by the host".
    std::string Describe() const;
};

struct ReplayScript {
    static constexpr std::uint64_t kHeadBytes = 1024;

    std::string address;
    std::vector<ReplayStep> steps;

    // The recording at `path`; nothing, with the reason in `error`, when it cannot be read.
    static std::optional<ReplayScript> Load(const std::string& path, std::string& error);
};

// Bytes as a disagreement shows them: in double quotes, CR, LF and other control bytes escaped.
std::string Quoted(const std::string& bytes);

}  // namespace sim
