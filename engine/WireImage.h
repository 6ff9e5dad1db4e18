#pragma once
// A firmware file's lines as they go on the wire to every unit, in one image that the connections send
// from without a copy of their own.

#include <memory>

class FirmwareLines;
class SharedBytes;

std::shared_ptr<const SharedBytes> WireImageOf(const FirmwareLines& lines);
