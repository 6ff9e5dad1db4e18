#include "platform/windows/DeviceNames.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

std::string Upper(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

}  // namespace

DeviceName DeviceNamed(std::string_view path) {
    if (path.starts_with("\\\\.\\") || path.starts_with("//./")) {
        const std::string rest = Upper(path.substr(4));
        return rest.starts_with("PIPE\\") || rest.starts_with("PIPE/") ? DeviceName::Pipe
                                                                       : DeviceName::Device;
    }
    const std::size_t slash = path.find_last_of("\\/:");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    name = name.substr(0, name.find('.'));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    const std::string upper = Upper(name);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$")
        return DeviceName::Device;
    const bool port = upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
                      upper[3] >= '0' && upper[3] <= '9';
    return port ? DeviceName::Device : DeviceName::None;
}
