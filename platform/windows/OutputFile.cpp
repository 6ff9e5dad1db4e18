#include "platform/OutputFile.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/DeviceNames.h"
#include "platform/windows/SystemText.h"

namespace {

HANDLE Native(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// What an open handle is, as NotWritableKind says it; empty for a regular file.
std::string KindOf(HANDLE file) {
    switch (::GetFileType(file)) {
        case FILE_TYPE_DISK:
            break;
        case FILE_TYPE_PIPE:
            return "a named pipe";
        case FILE_TYPE_CHAR:
            return "a device";
        default:
            return "not a regular file";
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file, &information)) return "not a regular file";
    if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a symbolic link";
    if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "a directory";
    return {};
}

}  // namespace

std::string NotWritableKind(const std::string& path) {
    switch (DeviceNamed(path)) {
        case DeviceName::Pipe:
            return "a named pipe";
        case DeviceName::Device:
            return "a device";
        case DeviceName::None:
            break;
    }
    const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return {};  // free, or the open says why
    // A link or a junction, whatever it points at.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a symbolic link";
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "a directory";
    if (attributes & FILE_ATTRIBUTE_DEVICE) return "a device";
    return {};
}

OutputFile::~OutputFile() {
    Close();
}

std::string OutputFile::Open(const std::string& path, OutputMode mode) {
    Close();
    if (DeviceNamed(path) != DeviceName::None) return NotRegularFile(NotWritableKind(path));
    // Others may read it meanwhile; nobody else writes it. A link at the final name is opened as itself,
    // never followed, and then refused.
    const DWORD disposition = mode == OutputMode::Fresh ? CREATE_NEW : OPEN_ALWAYS;
    const HANDLE file =
        ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                      disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (const std::string kind = NotWritableKind(path); !kind.empty()) return NotRegularFile(kind);
        return error == ERROR_FILE_EXISTS && mode == OutputMode::Fresh ? kNameTaken : Reason(error);
    }
    if (const std::string kind = KindOf(file); !kind.empty()) {
        ::CloseHandle(file);
        return NotRegularFile(kind);
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    if (mode == OutputMode::Replace) return CutTo(0);
    return {};
}

std::string OutputFile::CutTo(std::uint64_t size) {
    LARGE_INTEGER now{};
    if (!::GetFileSizeEx(Native(handle_), &now) || static_cast<std::uint64_t>(now.QuadPart) <= size)
        return {};
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(Native(handle_), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(Native(handle_)))
        return Reason(::GetLastError());
    return {};
}

std::int64_t OutputFile::Append(const char* data, std::size_t size, std::string& problem) {
    const LARGE_INTEGER none{};
    DWORD written = 0;
    if (!::SetFilePointerEx(Native(handle_), none, nullptr, FILE_END) ||
        !::WriteFile(Native(handle_), data, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)),
                     &written, nullptr)) {
        problem = Reason(::GetLastError());
        return written > 0 ? written : -1;
    }
    return written;
}

std::string OutputFile::Sync() {
    if (!::FlushFileBuffers(Native(handle_))) return Reason(::GetLastError());
    return {};
}

std::string OutputFile::Close() {
    if (handle_ == kClosed) return {};
    const HANDLE file = Native(handle_);
    handle_ = kClosed;
    if (!::CloseHandle(file)) return Reason(::GetLastError());
    return {};
}

std::string MoveOver(const std::string& from, const std::string& to) {
    if (!::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Reason(::GetLastError());
    return {};
}

void RemoveFile(const std::string& path) {
    ::DeleteFileW(Wide(path).c_str());
}
