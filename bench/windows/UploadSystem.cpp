#include "bench/UploadSystem.h"

// winsock2.h before windows.h, and psapi.h after both.
#include <winsock2.h>

#include <windows.h>

#include <psapi.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <cstdio>
#include <cstdlib>

namespace {

PROCESS_MEMORY_COUNTERS Memory() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) counters = {};
    return counters;
}

// The Linux path of a file that a Windows program under Wine names; empty where there is no Wine.
QString UnixPath(const QString& file) {
    using UnixFileName = char*(CDECL*)(const WCHAR*);
    const auto unixFileName = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixFileName) return {};
    char* path = unixFileName(reinterpret_cast<const WCHAR*>(QDir::toNativeSeparators(file).utf16()));
    if (!path) return {};
    const QString unix = QString::fromUtf8(path);
    ::HeapFree(::GetProcessHeap(), 0, path);
    return unix;
}

}  // namespace

long bench::ResidentKib() {
    return static_cast<long>(Memory().WorkingSetSize / 1024);
}

long bench::PeakResidentKib() {
    return static_cast<long>(Memory().PeakWorkingSetSize / 1024);
}

bool bench::ResetPeakResident() {
    return false;
}

bench::Socket bench::Listen(std::uint32_t address, std::uint16_t port) {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = ::htons(port);
    where.sin_addr.s_addr = ::htonl(address);
    if (fd == INVALID_SOCKET || ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(fd, 4) != 0) {
        std::fprintf(stderr, "bench_upload: listen: error %d\n", ::WSAGetLastError());
        std::exit(2);
    }
    return static_cast<Socket>(fd);
}

bench::Socket bench::Accept(Socket listener) {
    return static_cast<Socket>(::accept(static_cast<SOCKET>(listener), nullptr, nullptr));
}

long bench::Receive(Socket socket, char* buffer, std::size_t size) {
    return ::recv(static_cast<SOCKET>(socket), buffer, static_cast<int>(size), 0);
}

void bench::Send(Socket socket, std::string_view bytes) {
    ::send(static_cast<SOCKET>(socket), bytes.data(), static_cast<int>(bytes.size()), 0);
}

void bench::Close(Socket socket) {
    ::closesocket(static_cast<SOCKET>(socket));
}

// Wine starts a Linux program that a Windows one names by its path on drive Z:, but hands back no handle
// that can be waited for.
bool bench::SendWithNc(const QString& address, std::uint16_t port, const QString& file) {
    const QString unixFile = UnixPath(file);
    if (unixFile.isEmpty() || !QFile::exists(QStringLiteral("Z:/bin/sh")) ||
        !QFile::exists(QStringLiteral("Z:/bin/nc"))) {
        std::fprintf(stderr,
                     "bench_upload: no Linux nc here (is this Wine, with netcat-openbsd installed?)\n");
        return false;
    }
    const QString command = QStringLiteral("exec nc -N %1 %2 < '%3'").arg(address).arg(port).arg(unixFile);
    if (QProcess::startDetached(QStringLiteral("Z:\\bin\\sh"), {QStringLiteral("-c"), command})) return true;
    std::fprintf(stderr, "bench_upload: nc did not start\n");
    return false;
}

std::vector<const char*> bench::OutsideEndings() {
    return {};
}

void bench::EndFromOutside(const char*, std::int64_t) {}
