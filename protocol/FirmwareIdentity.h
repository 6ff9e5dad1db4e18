#pragma once
// What a firmware file is, for a recording and its replay: the file as it lies on the disk (its name as
// given, size and SHA-256) and the stream it makes (every line followed by CR LF: its lines, bytes and
// SHA-256, and the SHA-256 of its first kHeadBytes bytes, so that a replay tells another file at once).

#include <cstdint>
#include <string>
#include <string_view>

class FirmwareLines;

struct FirmwareIdentity {
    static constexpr std::uint64_t kHeadBytes = 1024;

    std::string name;  // the path as given
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex, of the file's bytes
    std::uint64_t lines = 0;
    std::uint64_t streamBytes = 0;
    std::string streamSha256;
    std::string headSha256;
};

// `fileSha256`: the digest of the file's bytes, which the lines no longer hold.
FirmwareIdentity IdentifyFirmware(std::string name, std::uint64_t size, std::string fileSha256,
                                  const FirmwareLines& lines);

// The lower-case hex SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);
