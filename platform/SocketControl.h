#pragma once
// What the program asks of the system's sockets beyond what Qt offers: a second handle of a connection,
// its linger time, what state the kernel has it in, sends that neither wait nor raise a signal, and a
// listening socket with a receive buffer set before it listens. Handles are Qt's socket descriptors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// The classic reading of IPv4 text: one to four parts, each decimal, octal (0...) or hex (0x...), the
// last one filling the remaining bytes ("127.1" is 127.0.0.1). Nothing when the text is no address.
std::optional<std::uint32_t> ParseClassicAddress(const std::string& text);

// A second handle of the same connection, which stays usable after the first is closed; the connection
// ends when both are. kNoSocket when the system refuses one, with the reason in `problem`.
SocketHandle CopySocket(SocketHandle socket, std::string& problem);
void CloseSocket(SocketHandle socket);

// On: the last close drops whatever is queued and resets the connection. Off: it ends in order.
void SetLingerZero(SocketHandle socket, bool on);
// Whether a datagram socket may send to broadcast addresses.
void SetBroadcast(SocketHandle socket, bool allowed);

// Hands bytes to the kernel without waiting and without a signal should the connection be gone: the
// count taken, 0 when none could be (full, or failed: the caller's socket reports a failure its own way).
std::size_t SendNow(SocketHandle socket, const char* data, std::size_t size);
// Ends our direction of the connection (a FIN alone), leaving the other open.
void ShutdownSending(SocketHandle socket);

// How the kernel holds a connection.
enum class ConnectionState {
    Open,             // or any state not below
    Closed,           // gone from the kernel: a reset came, or both ends are closed
    AwaitingPeerEnd,  // our end closed in order, the peer's end not yet come
    Unknown,          // the system cannot say
};
ConnectionState StateOf(SocketHandle socket);

// A TCP socket listening on `address`:`port` (host order), able to take the port over from connections
// still ending, with a kernel receive buffer of `receiveBuffer` bytes for each connection it accepts.
// kNoSocket on failure.
SocketHandle OpenListeningSocket(std::uint32_t address, std::uint16_t port, int receiveBuffer);
