#include "protocol/FirmwareLines.h"

FirmwareLines FirmwareLines::FromBytes(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find('\0'));
    FirmwareLines lines;
    lines.text_.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t end = bytes.find_first_of("\r\n", i);
        const std::size_t stop = end == std::string_view::npos ? bytes.size() : end;
        lines.starts_.push_back(lines.text_.size());
        lines.text_.append(bytes.substr(i, stop - i));
        i = stop;
        if (i < bytes.size() && bytes[i] == '\r') ++i;
        if (i < bytes.size() && bytes[i] == '\n') ++i;
    }
    lines.text_.shrink_to_fit();
    return lines;
}

std::string_view FirmwareLines::Line(std::int32_t i) const {
    const auto index = static_cast<std::size_t>(i);
    const std::size_t begin = starts_[index];
    const std::size_t end = index + 1 < starts_.size() ? starts_[index + 1] : text_.size();
    return std::string_view(text_).substr(begin, end - begin);
}
