#pragma once
// A UDP endpoint for discovery, the window's and varnel's: a thin layer over QUdpSocket with the contract
// discovery relies on. It is IPv4 only, bound to all local addresses on its LocalPort, and sends to a
// broadcast address only when made with Broadcast::Allowed. Arriving datagrams are taken off the socket
// as they come, up to kReadsPerWakeUp at a time, and each is raised as its own OnDataReceived event from
// a queued call, so a handler may run a nested loop and still see the datagrams that follow. A datagram
// that is not handed on (too long, or more than the waiting room holds) is still told of, through
// OnDataDiscarded: it did arrive.

#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

class QUdpSocket;

class DatagramEndpoint : public QObject {
    Q_OBJECT
public:
    // The largest datagram handed on; a longer one is dropped, its arrival told only by OnDataDiscarded.
    static constexpr int kMaxDatagram = 2048;
    // A burst of answers from a whole network must fit in the kernel's queue while the window is busy.
    static constexpr int kReceiveBufferRequest = 4 * 1024 * 1024;
    // Datagrams taken off the socket but not yet handled; beyond this they are dropped, as the kernel would.
    static constexpr std::size_t kMaxWaiting = 4096;
    static constexpr int kReadsPerWakeUp = 64;

    enum class Broadcast { Refused, Allowed };

    // Binds at once; a port that cannot be had leaves the endpoint unbound and silent.
    explicit DatagramEndpoint(std::uint16_t localPort, Broadcast broadcast = Broadcast::Refused,
                              QObject* parent = nullptr);
    ~DatagramEndpoint() override;

    // Dotted IPv4 text, read at each send; no name is ever looked up.
    std::string RemoteHost;
    std::uint16_t RemotePort = 0;

    std::uint16_t LocalPort() const { return localPort_; }
    // Closes the socket and binds a new one on `port` at once; whatever the old one held is lost.
    void SetLocalPort(std::uint16_t port);

    bool Bound() const;
    // The port actually held (the system's choice when LocalPort is 0); 0 when unbound.
    std::uint16_t BoundPort() const;
    // What the system granted for the receive queue, in bytes; 0 when unbound.
    int ReceiveBufferSize() const;

    // Sends the bytes as one datagram to RemoteHost:RemotePort. The outcome is not reported: a host text
    // that is no IPv4 address, an unbound endpoint or a refusal by the system send nothing.
    void SendBuffer(const char* data, int length);

    // Raised once per datagram: its size, the sender's dotted address and port.
    std::function<void(DatagramEndpoint* sender, int numberBytes, const std::string& fromIP, int port)>
        OnDataReceived;
    // Copies the datagram being handled into `buffer`, at most `size` bytes, and sets `count` to the number
    // copied. Outside OnDataReceived there is nothing to copy and `count` is 0.
    void ReadBuffer(char* buffer, int size, int& count) const;
    // The same copy as a string: at most `size` bytes (none when `size` is 0 or less), as many as there are.
    std::string ReadBytes(int size) const;
    // Raised, from a queued call, after datagrams arrived that are not handed on. One call may stand for
    // several of them, so that a flood of them costs no more than the flood itself.
    std::function<void(DatagramEndpoint* sender)> OnDataDiscarded;

private:
    struct Datagram {
        std::string bytes;
        std::string fromIP;
        int port = 0;
    };

    void Bind();
    void TakeDatagrams();
    void RaiseNext(std::uint64_t generation);
    void ReportDiscarded();

    QUdpSocket* socket_ = nullptr;
    std::uint16_t localPort_;
    Broadcast broadcast_;
    std::uint64_t generation_ = 0;  // bumped at each re-bind: waiting datagrams of the old socket are lost
    std::deque<Datagram> waiting_;
    std::optional<Datagram> current_;
    bool discardPosted_ = false;
};
