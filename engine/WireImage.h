#pragma once
// A firmware file's lines as they go on the wire to every unit: each line followed by CR LF, one after
// another, in one image that the connections send from without a copy of their own.

#include <cstdint>
#include <memory>

class FirmwareLines;
class SharedBytes;

std::shared_ptr<const SharedBytes> WireImageOf(const FirmwareLines& lines);

// Where line `line` begins in that image.
std::uint64_t WireStart(const FirmwareLines& lines, std::int32_t line);
