#include "platform/FileAccess.h"

#include <windows.h>

#include <algorithm>
#include <string_view>

#include "platform/windows/DeviceNames.h"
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

FileLook Regular(std::uint64_t size) {
    return {FileKind::Regular, size, {}};
}

}  // namespace

FileLook LookAt(const std::string& path) {
    // The device namespace (a pipe, \\.\pipe\name, or some device, \\.\COM1) and the names that are a
    // device in every folder: never a file to read.
    switch (DeviceNamed(path)) {
        case DeviceName::Pipe:
            return {FileKind::Pipe, 0, {}};
        case DeviceName::Device:
            return {FileKind::Device, 0, {}};
        case DeviceName::None:
            break;
    }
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
