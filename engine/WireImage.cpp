#include "engine/WireImage.h"

#include "platform/SharedBytes.h"
#include "protocol/FirmwareLines.h"

std::shared_ptr<const SharedBytes> WireImageOf(const FirmwareLines& lines) {
    return SharedBytes::Make(lines.Wire());
}
