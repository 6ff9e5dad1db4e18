#include "platform/FileAccess.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/windows/SystemText.h"

namespace {

std::string Why(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return "no such file";
        case ERROR_ACCESS_DENIED:
            return "permission denied";
        case ERROR_SHARING_VIOLATION:
            return "in use by another program";
        default:
            break;
    }
    return Reason(error);
}

std::string Upper(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

// Names that stand for a device in every folder and with any extension: NUL, CON, COM1, nul.txt.
bool IsDeviceName(std::string_view path) {
    const std::size_t slash = path.find_last_of("\\/:");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    name = name.substr(0, name.find('.'));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    const std::string upper = Upper(name);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$")
        return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
           upper[3] <= '9';
}

FileLook Regular(std::uint64_t size) {
    return {FileKind::Regular, size, {}};
}

}  // namespace

FileLook LookAt(const std::string& path) {
    // The device namespace: a pipe (\\.\pipe\name) or some device (\\.\COM1), never a file to read.
    if (path.starts_with("\\\\.\\") || path.starts_with("//./")) {
        const std::string rest = Upper(std::string_view(path).substr(4));
        return {rest.starts_with("PIPE\\") || rest.starts_with("PIPE/") ? FileKind::Pipe : FileKind::Device,
                0,
                {}};
    }
    if (IsDeviceName(path)) return {FileKind::Device, 0, {}};
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data))
        return {FileKind::Other, 0, Why(::GetLastError())};
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {FileKind::Directory, 0, {}};
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return {FileKind::Device, 0, {}};
    return Regular(std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow);
}

ReadableFile::ReadableFile(const std::string& path, bool /*waitForWriter*/) {
    // Opening a pipe here never waits for its writer: a pipe's server is there, or the open fails.
    const HANDLE file = ::CreateFileW(
        Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        problem_ = Why(::GetLastError());
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

ReadableFile::~ReadableFile() {
    if (handle_ != kClosed) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

FileLook ReadableFile::Look() const {
    const auto file = reinterpret_cast<HANDLE>(handle_);
    switch (::GetFileType(file)) {
        case FILE_TYPE_DISK: {
            BY_HANDLE_FILE_INFORMATION information{};
            if (!::GetFileInformationByHandle(file, &information))
                return {FileKind::Other, 0, Why(::GetLastError())};
            if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {FileKind::Directory, 0, {}};
            return Regular(std::uint64_t{information.nFileSizeHigh} << 32 | information.nFileSizeLow);
        }
        case FILE_TYPE_PIPE:
            return {FileKind::Pipe, 0, {}};
        case FILE_TYPE_CHAR:
            return {FileKind::Device, 0, {}};
        default:
            return {FileKind::Other, 0, {}};
    }
}

std::int64_t ReadableFile::Read(char* into, std::size_t size) {
    DWORD got = 0;
    const auto most = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (::ReadFile(reinterpret_cast<HANDLE>(handle_), into, most, &got, nullptr)) return got;
    const DWORD error = ::GetLastError();
    // A pipe whose writer has gone has ended, as a file does.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    problem_ = Why(error);
    return -1;
}
