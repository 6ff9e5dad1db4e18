#include "engine/WireImage.h"

#include <string>

#include "platform/SharedBytes.h"
#include "protocol/FirmwareLines.h"
#include "protocol/ReplyText.h"

std::shared_ptr<const SharedBytes> WireImageOf(const FirmwareLines& lines) {
    std::string image;
    image.reserve(static_cast<std::size_t>(WireStart(lines, lines.Count())));
    for (std::int32_t i = 0; i < lines.Count(); ++i) image.append(lines.Line(i)).append(kLineEnd);
    return SharedBytes::Make(image);
}

std::uint64_t WireStart(const FirmwareLines& lines, std::int32_t line) {
    return line <= 0 ? 0 : lines.TextEnd(line - 1) + static_cast<std::uint64_t>(line) * kLineEnd.size();
}
