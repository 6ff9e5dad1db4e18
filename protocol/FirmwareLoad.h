#pragma once
// A firmware file read piece by piece, its lines made and checked as they come: a large file is read in
// steps of bounded time, so that a window's one thread stays free for its events between them. Memory: the
// file's lines as they go on the wire, 4 bytes a line, and one piece.

#include <QCryptographicHash>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/FirmwareCheck.h"
#include "protocol/FirmwareFile.h"
#include "protocol/FirmwareLines.h"

class FirmwareLoad {
public:
    // Opens the file; throws FirmwareFileRefused when it cannot be had.
    FirmwareLoad(const std::string& path, FirmwarePipes pipes, RecordCheck records = RecordCheck::IntelHex);

    // Also takes the SHA-256 of the file's bytes as they are read (for a recording that names the file).
    // Asked before the first Step.
    void KeepDigest() { digest_.emplace(QCryptographicHash::Sha256); }
    // Reads on for about `budget`; true once the file is read whole, or refused (a damaged record ends the
    // reading where it was found). Throws FirmwareFileRefused when a read fails.
    bool Step(std::chrono::milliseconds budget);
    // Once Step said so: why the file may not be sent, or nothing when it may.
    const std::optional<FirmwareRefusal>& Refusal() const { return refusal_; }
    // Once Step said so: the lines, handed over.
    FirmwareLines TakeLines() { return std::move(lines_); }
    // What was read so far: its size, and with KeepDigest() its SHA-256 in lower-case hex.
    std::uint64_t BytesRead() const { return bytesRead_; }
    std::string Sha256() const;

private:
    FirmwareReader reader_;
    FirmwareLines lines_;
    FirmwareCheck check_;
    std::optional<FirmwareRefusal> refusal_;
    std::unique_ptr<char[]> piece_;
    std::uint64_t bytesRead_ = 0;
    std::optional<QCryptographicHash> digest_;
};
