#pragma once
// A TCP connection to a unit (the window's one, and each of varnel's): a thin layer over the connection's
// own socket, watched by notifiers of the event loop, with the contract the conversation relies on. Every
// notification is an event of the loop, raised from a queued call, so a handler may run a nested loop (a
// message box, the firmware stream) and still see the notifications that follow.

#include <QObject>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ConnectionTap.h"
#include "platform/SocketControl.h"
#include "platform/StreamSocket.h"
#include "protocol/Commands.h"

class Outbox;
class SharedBytes;
class QSocketNotifier;
class QTimer;

// The step of the conversation that failed.
enum class SocketErrorStep { General, Send, Connect };

class TcpClient : public QObject {
    Q_OBJECT
public:
    // Bytes we hold for the kernel before a send is refused: enough to keep the socket busy between two
    // rounds of the event loop, small enough that a slow unit cannot make us buffer a whole file.
    static constexpr std::int64_t kSendBufferLimit = 256 * 1024;
    // Sends are gathered and handed to the kernel in blocks of this size, or at the next turn of the event
    // loop, whichever comes first: a stream of short lines costs a system call per block, not per line.
    // While a stream fills blocks, a turn leaves the one it is filling to fill too; the turn after the
    // stream stops hands it on.
    static constexpr std::int64_t kSendBlock = 64 * 1024;
    // The block a connection starts with, and goes back to whenever a block's worth waits in the socket for
    // the kernel, or a block goes out before it filled: a connection that waits on a slow unit, or sends a
    // command now and then, keeps no 64 KiB for it. A filled block that the kernel takes gives the
    // connection the large one again.
    static constexpr std::int64_t kSmallBlock = 4 * 1024;
    // Open files a connection holds: its socket, which we close ourselves, when and as we choose.
    static constexpr int kFilesPerConnection = 1;

    explicit TcpClient(QObject* parent = nullptr);
    ~TcpClient() override;

    // Dotted IPv4 text; only the part before the first blank counts, and no name is ever looked up.
    std::string Address;
    std::uint16_t Port = kUnitPort;
    // The kernel's send buffer for each connection, in bytes; 0 leaves it to the system, which may grow it
    // to megabytes. A smaller one keeps what was sent close to what the unit has received: a program that
    // times the unit's answer after the last line must not count megabytes still on their way.
    int KernelSendBuffer = 0;

    // True only from OnConnect until OnDisconnect; false while an attempt is pending.
    bool Active() const { return active_; }
    // True while an attempt is under way: from SetActive(true) until it connects, fails or is given up.
    bool Pending() const { return pending_; }
    // true: gives up any pending attempt, raises OnConnecting and starts a new attempt. Throws
    // std::runtime_error("No address specified") after raising OnDisconnect when Address is empty.
    // false: closes the connection, raising OnDisconnect before it returns; a pending attempt is
    // given up silently.
    void SetActive(bool active);

    // Counts connection attempts; lets a caller tell whether something belongs to the current one.
    std::uint64_t Attempt() const { return attempt_; }

    // Returns the bytes taken (possibly fewer than offered), -1 when the connection cannot take more
    // now, 0 when not connected. A failing connection shows as its end (OnDisconnect) once it is seen.
    int SendBuf(const char* data, int count) {
        return SendPair(std::string_view(data, count > 0 ? count : 0), {});
    }
    int SendText(std::string_view text) { return SendPair(text, {}); }
    // One send of bytes that lie in two places (a line and its line end): `first`, then `second`, as
    // SendBuf would send them joined.
    int SendPair(std::string_view first, std::string_view second) {
        // The common case, inline since a stream makes it once per line: both fit in the block gathered.
        const std::size_t count = first.size() + second.size();
        if (count == 0 || count > blockRoom_) return SendPairSlowly(first, second);
        char* at = block_.get() + blockFill_;
        // An empty view may hold a null pointer, and memcpy from null is undefined even for no bytes.
        if (!first.empty()) std::memcpy(at, first.data(), first.size());
        if (!second.empty()) std::memcpy(at + first.size(), second.data(), second.size());
        blockFill_ += count;
        blockRoom_ -= count;
        if (!handOverPosted_) PostHandOver();
        if (Tap) Tap->Sent(first, second, count, BytesSent() - count);
        return static_cast<int>(count);
    }
    // Offers `size` bytes of `bytes` from `offset` on, after everything sent before, as SendText would,
    // but handed to the kernel from where they lie: a fleet's units all take the same file.
    int SendShared(const std::shared_ptr<const SharedBytes>& bytes, std::size_t offset, std::size_t size);
    // Hands what the sends above gathered to the kernel now rather than at the next turn of the event loop:
    // for a caller that feeds many connections in one turn, so that none of them keeps a block meanwhile.
    void Flush();
    // Every byte that has arrived and was not yet received, as one text.
    std::string ReceiveText();

    // Delivery accounting and the hard stop, for streams that must report what the unit really got.
    //
    // BytesSent(): every byte the sends above took on the current connection (commands included), from
    //   its start; it stays readable after the connection ends, until the next SetActive(true).
    // BytesAcknowledged(): of those, the bytes the peer's TCP has acknowledged: what the unit's side has
    //   taken. Bytes still in our block, in the socket's own buffer or in the kernel's send queue count as
    //   not taken. Read afresh from the kernel on every call (a system call: call it per event, not per
    //   line); a unit's answer usually arrives in the very segment that acknowledges its last bytes, so
    //   read it when the answer is read. Never goes down; once the connection has ended it keeps the
    //   last figure, taken just before the connection was let go.
    // Abort(): drops everything we still hold (block, socket buffer and the kernel's queue) and resets
    //   the connection (RST): the unit receives nothing more and sees an abort, not a clean end. Raises
    //   OnDisconnect before it returns when the connection was active, as SetActive(false) does; a
    //   pending attempt is given up silently. SetActive(false) stays the orderly close for a connection
    //   with nothing in flight. A failure of the connection, the unit closing, and destroying the client
    //   with bytes not yet taken all end the connection as Abort() does.
    // AbortOnClose(true): from now on the connection's last close resets it, as Abort() does, however it
    //   comes: a process that dies in the middle of a stream (a signal, a lost display) cannot run Abort(),
    //   and the kernel would otherwise deliver everything it had queued and then end in order, which the
    //   unit takes for the clean end of a short file. AbortOnClose(false) restores the orderly close, once a
    //   stream has ended well. SetActive(false) closes in order either way; a new connection starts off.
    std::uint64_t BytesSent() const { return handedOver_ + blockFill_; }
    std::uint64_t BytesAcknowledged();
    // BytesAcknowledged() is exact where the system counts the acknowledged bytes; where it tells only a
    // bound, it is the least the peer has taken, and this the most: every byte the kernel took.
    std::uint64_t BytesAcknowledgedAtMost();
    void Abort();
    void AbortOnClose(bool on);
    // Whether the unit ended the connection with a reset rather than in order, once it ended it.
    bool PeerReset() const { return peerReset_; }

    // Told what crosses the connection, for a recording; null: nobody is.
    std::shared_ptr<ConnectionTap> Tap;

    std::function<void()> OnConnecting;
    std::function<void()> OnConnect;
    std::function<void()> OnDisconnect;
    std::function<void()> OnRead;
    // The connection can take more again, after a send was refused for want of room.
    std::function<void()> OnWrite;
    // Setting errorCode to 0 marks the failure handled.
    std::function<void(SocketErrorStep step, int& errorCode)> OnError;
    // Told about a failure that OnError left unhandled.
    std::function<void(const std::string& message)> OnUnhandledError;

private:
    enum class Close { Orderly, Reset };

    void Post(std::function<void()> call);
    // Tells the tap that the attempt or connection ended.
    void TellEnded(bool byHost, bool reset, const std::string& why);
    // Lets the current attempt or connection go: Orderly lets what was handed on still reach the unit;
    // Reset drops it and resets the connection.
    void Abandon(Close how);
    // True while any byte sent is not yet acknowledged, wherever it waits.
    bool Untaken();
    // The socket is writable: the attempt is over, or the kernel can take more of what waits.
    void HandleWritable();
    void FinishConnecting();
    void HandleReadable();
    // The unit ended the connection; `reset`: with a reset.
    void HandleDisconnected(bool reset);
    void Fail(SocketErrorStep step, int code, const std::string& message);
    int SendPairSlowly(std::string_view first, std::string_view second);
    // Hands the gathered block on, after what still waits for the kernel. `filled`: the block is handed on
    // because it could take no further send, not at a turn of the event loop.
    void HandOver(bool filled);
    // So that bytes gathered in a block go out at the next turn of the event loop, however few.
    void PostHandOver();
    // What the block can still take: its own room, within what we may hold for the kernel.
    void MeasureRoom();
    // Bytes handed over that the kernel has not taken yet.
    std::size_t Unsent() const;
    // Hands what waits to the kernel, as much as it takes now.
    void ServeOutbox();

    // The current attempt's or connection's socket. Ours alone: the kernel's count of unacknowledged bytes
    // stays readable until we close it, also after the unit closed or reset its end, and the close can
    // be a reset or the clean end as we choose at that moment.
    SocketHandle socket_ = kNoSocket;
    QSocketNotifier* readable_ = nullptr;  // while connected, until the unit's end was read
    QSocketNotifier* writable_ = nullptr;  // while the attempt is pending, or bytes wait for the kernel
    QTimer* connecting_ = nullptr;         // while the attempt is pending
    std::uint64_t attempt_ = 0;
    bool active_ = false;
    bool pending_ = false;
    bool readPosted_ = false;
    bool handOverPosted_ = false;
    bool filledSinceTurn_ = false;  // the last hand-over was of a filled block, since the last turn
    bool refused_ = false;          // a send was refused for want of room: OnWrite is due once there is some
    std::string received_;
    std::unique_ptr<char[]> block_;  // blockSize_ bytes, when there is one: sent, not yet handed on
    std::size_t blockSize_ = 0;
    std::size_t blockFill_ = 0;
    std::size_t blockRoom_ = 0;     // 0 while not connected: every send then takes the slow path
    std::int64_t socketHolds_ = 0;    // Unsent() when last looked at
    std::unique_ptr<Outbox> outbox_;  // while connected: what waits for the kernel, and what it took
    std::uint64_t handedOver_ = 0;    // bytes moved out of the block: to the kernel or kept unsent
    std::uint64_t kernelGiven_ = 0;   // what the kernel took, as the connection ended
    std::uint64_t acknowledged_ = 0;  // the last figure read
    bool abortOnClose_ = false;       // the connection's linger time is zero
    bool peerReset_ = false;
};
