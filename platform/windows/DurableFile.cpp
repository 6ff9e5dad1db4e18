#include "platform/DurableFile.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/SystemText.h"

namespace {

HANDLE Native(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

DurableFile::~DurableFile() {
    if (handle_ != -1) ::CloseHandle(Native(handle_));
}

std::string DurableFile::Open(const std::string& path) {
    // Others may read it meanwhile; nobody else writes it.
    const HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Reason(::GetLastError());
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return {};
}

std::string DurableFile::CutTo(std::uint64_t size) {
    LARGE_INTEGER now{};
    if (!::GetFileSizeEx(Native(handle_), &now) || static_cast<std::uint64_t>(now.QuadPart) <= size)
        return {};
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(Native(handle_), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(Native(handle_)))
        return Reason(::GetLastError());
    return {};
}

std::int64_t DurableFile::Append(const char* data, std::size_t size, std::string& problem) {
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

std::string DurableFile::Sync() {
    if (!::FlushFileBuffers(Native(handle_))) return Reason(::GetLastError());
    return {};
}
