#include "platform/TcpTransport.h"

#include <utility>

#include "platform/TcpClient.h"

TcpTransport::TcpTransport(int kernelSendBuffer) : client_(std::make_unique<TcpClient>()) {
    client_->KernelSendBuffer = kernelSendBuffer;
    client_->OnConnect = [this] {
        connected_ = true;
        if (OnConnect) OnConnect();
    };
    client_->OnRead = [this] {
        if (OnRead) OnRead();
    };
    client_->OnDisconnect = [this] {
        // The exchange leaves lastError_ empty, so a later end cannot repeat this message.
        if (!ending_ && OnEnded) OnEnded(std::exchange(lastError_, {}));
    };
    // Left unhandled on purpose, so that the connection's own words for the failure reach us. A failed
    // attempt raises no disconnect: it ends here.
    client_->OnUnhandledError = [this](const std::string& message) {
        if (connected_) {
            lastError_ = message;
        } else if (!ending_ && OnEnded) {
            OnEnded(message);
        }
    };
}

TcpTransport::~TcpTransport() {
    // Members are destroyed in reverse order, so lastError_ is gone before client_; a callback
    // raised by the client's destructor would touch it.
    client_->OnDisconnect = nullptr;
    client_->OnUnhandledError = nullptr;
}

void TcpTransport::Open(const std::string& address) {
    // Reset before activating: a stale true would store a failed attempt's error instead of
    // reporting it.
    connected_ = false;
    lastError_.clear();
    client_->Address = address;
    client_->SetActive(true);
}

void TcpTransport::Close() {
    ending_ = true;
    client_->SetActive(false);
    ending_ = false;
}

void TcpTransport::Abort() {
    ending_ = true;
    client_->Abort();
    ending_ = false;
}

int TcpTransport::Send(std::string_view first, std::string_view second) {
    return client_->SendPair(first, second);
}

int TcpTransport::SendShared(const std::shared_ptr<const SharedBytes>& bytes, std::size_t offset,
                             std::size_t size) {
    return client_->SendShared(bytes, offset, size);
}

void TcpTransport::Flush() {
    client_->Flush();
}

void TcpTransport::AbortOnClose(bool on) {
    client_->AbortOnClose(on);
}

std::string TcpTransport::Receive() {
    return client_->ReceiveText();
}

std::uint64_t TcpTransport::BytesSent() const {
    return client_->BytesSent();
}

bool TcpTransport::EndedByReset() const {
    return client_->PeerReset();
}

std::uint64_t TcpTransport::BytesAcknowledged() {
    return client_->BytesAcknowledged();
}

std::uint64_t TcpTransport::BytesAcknowledgedAtMost() {
    return client_->BytesAcknowledgedAtMost();
}
