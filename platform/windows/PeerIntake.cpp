#include "platform/PeerIntake.h"

// Windows Sockets first: the other headers build on it.
#include <winsock2.h>

#include <mstcpip.h>

#include <algorithm>

namespace {

constexpr int kSmallSendBuffer = 8 * 1024;
// Beyond its buffer a kernel may take one more send's worth (Linux fills a segment of up to 64 KiB before
// it looks at the buffer again, which is what Wine's sockets are), and counts the buffer twice over.
constexpr std::uint64_t kBeyondBuffer = 64 * 1024;

SOCKET Native(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

bool ReadTcpInfo(SOCKET socket, TCP_INFO_v0& info) {
    DWORD version = 0;
    DWORD size = 0;
    return ::WSAIoctl(socket, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &size, nullptr,
                      nullptr) == 0;
}

// Whether the system answers SIO_TCP_INFO: asked once, of a connection over loopback made for the purpose.
bool HasTcpInfo() {
    static const bool has = [] {
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
        const SOCKET listening = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof at;
        TCP_INFO_v0 info{};
        const bool answered = listening != INVALID_SOCKET && probe != INVALID_SOCKET &&
                              ::bind(listening, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                              ::listen(listening, 1) == 0 &&
                              ::getsockname(listening, reinterpret_cast<sockaddr*>(&at), &length) == 0 &&
                              ::connect(probe, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                              ReadTcpInfo(probe, info);
        if (probe != INVALID_SOCKET) ::closesocket(probe);
        if (listening != INVALID_SOCKET) ::closesocket(listening);
        ::WSACleanup();
        return answered;
    }();
    return has;
}

// Wine names itself in its system library.
bool UnderWine() {
    static const bool wine = [] {
        const HMODULE system = ::GetModuleHandleW(L"ntdll.dll");
        return system && ::GetProcAddress(system, "wine_get_version") != nullptr;
    }();
    return wine;
}

}  // namespace

std::optional<std::uint64_t> PeerIntake::Acknowledged(std::uint64_t given) const {
    if (socket_ == kNoSocket) return std::nullopt;
    if (!HasTcpInfo() && UnderWine()) return 0;  // nothing the sender sees bounds it
    if (HasTcpInfo()) {
        TCP_INFO_v0 info{};
        if (!ReadTcpInfo(Native(socket_), info)) return std::nullopt;
        // Sent once, and no longer in flight. Should the count of bytes sent hold the retransmitted ones
        // too, they are taken off; should it not, the figure is lower than the truth, never higher.
        const std::uint64_t unsent = std::uint64_t{info.BytesInFlight} + info.BytesRetrans;
        const std::uint64_t acknowledged = info.BytesOut > unsent ? info.BytesOut - unsent : 0;
        return std::min(acknowledged, given);
    }
    // What the kernel took but what it may still hold: its send buffer, counted twice over as Linux does,
    // and the one send it may take beyond.
    int buffer = 0;
    int length = sizeof buffer;
    if (::getsockopt(Native(socket_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&buffer), &length) !=
            0 ||
        buffer < 0)
        return std::nullopt;
    const std::uint64_t held = 2 * static_cast<std::uint64_t>(buffer) + kBeyondBuffer;
    return given > held ? given - held : 0;
}

bool PeerIntake::Exact() {
    return HasTcpInfo();
}

int PeerIntake::SendBufferNeeded() {
    return Exact() ? 0 : kSmallSendBuffer;
}

const char* PeerIntake::Method() {
    if (Exact()) return "exact: the system's count of bytes sent and acknowledged (SIO_TCP_INFO)";
    if (UnderWine())
        return "nothing until the unit's answer after the last line: Wine has no SIO_TCP_INFO, takes every "
               "send whole and keeps what the connection cannot take, so no figure of the sender's bounds it";
    return "a bound, as the system has no SIO_TCP_INFO: the bytes it took, less what its small send buffer "
           "may still hold; the unit's answer after the last line vouches for the rest";
}

bool PeerIntake::KeepsUnsentBytes() {
    return !Exact() && UnderWine();
}
