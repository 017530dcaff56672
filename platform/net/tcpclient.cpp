#include "platform/net/tcpclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// One recv takes up to this much, so that a reply costs a few system calls.
constexpr std::size_t kReceiveChunk = 64 * 1024;

std::string SocketErrorText(int errorCode) {
    return "Socket Error # " + std::to_string(errorCode) + "\n" + std::strerror(errorCode);
}

// Waits for events on fd; timeoutMs < 0 waits without limit. Restarts after a
// signal with the time that is left. Returns the revents, 0 on time-out.
short PollFor(int fd, short events, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, timeoutMs);
        if (n > 0)
            return p.revents;
        if (n == 0)
            return 0;
        if (errno != EINTR)
            return POLLERR;
        if (timeoutMs > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
    }
}

int PendingSocketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

}  // namespace

EIdConnClosedGracefully::EIdConnClosedGracefully()
    : EIdException("Connection Closed Gracefully.") {}
EIdNotConnected::EIdNotConnected() : EIdException("Not Connected") {}
EIdAlreadyConnected::EIdAlreadyConnected() : EIdException("Already connected.") {}
EIdSocketError::EIdSocketError(int errorCode)
    : EIdException(SocketErrorText(errorCode)), errorCode_(errorCode) {}

// ---- TIdSocketHandler ----

TIdSocketHandler::~TIdSocketHandler() {
    Close();
}

void TIdSocketHandler::Open(const std::string& host, std::uint16_t port, int connectTimeoutMs) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (host.empty())
        throw EIdInvalidEndpoint("A host is required to connect.");
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw EIdInvalidEndpoint("'" + host + "' is not an IPv4 address.");
    if (port == 0)
        throw EIdInvalidEndpoint("Port 0 cannot be connected to.");

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw EIdSocketError(errno);
    fd_ = fd;  // owned from here on: Close() releases it on every way out

    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connectTimeoutMs > 0) {
        // Linux bounds a blocking connect by the send time-out.
        timeval tv{connectTimeoutMs / 1000, (connectTimeoutMs % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        if (err == EINTR) {
            // The connect goes on in the background; wait for its end.
            const short ev = PollFor(fd_, POLLOUT, connectTimeoutMs > 0 ? connectTimeoutMs : -1);
            err = ev == 0 ? ETIMEDOUT : PendingSocketError(fd_);
        }
        if (err != 0) {
            Close();
            if (connectTimeoutMs > 0 && (err == EINPROGRESS || err == EAGAIN || err == ETIMEDOUT))
                throw EIdTimeout("Connect timed out.");
            throw EIdSocketError(err);
        }
    }
    if (connectTimeoutMs > 0) {
        timeval none{0, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    }
    if (buffer_.size() != kReceiveChunk)
        buffer_.resize(kReceiveChunk);
    pos_ = end_ = 0;
    error_ = 0;
    state_ = State::Open;
}

void TIdSocketHandler::Close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    state_ = State::Closed;
    error_ = 0;
    pos_ = end_ = 0;
}

bool TIdSocketHandler::Fill(int flags) noexcept {
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), flags);
        if (n > 0) {
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            ::close(fd_);
            fd_ = -1;
            state_ = State::PeerClosed;
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        error_ = errno;
        ::close(fd_);
        fd_ = -1;
        state_ = State::Failed;
        return true;
    }
}

void TIdSocketHandler::Poll() noexcept {
    if (IsOpen() && !Buffered())
        Fill(MSG_DONTWAIT);
}

void TIdSocketHandler::RaiseClosed() const {
    switch (state_) {
        case State::PeerClosed:
            throw EIdConnClosedGracefully();
        case State::Failed:
            throw EIdSocketError(error_);
        default:
            throw EIdNotConnected();
    }
}

void TIdSocketHandler::Write(rtl::StringView text) {
    if (!IsOpen())
        throw EIdNotConnected();
    out_.clear();
    rtl::AppendAscii(out_, text);
    std::size_t sent = 0;
    while (sent < out_.size()) {
        const ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            throw EIdSocketError(errno);
        }
    }
}

std::uint8_t TIdSocketHandler::ReadByte() {
    while (!Buffered()) {
        if (!IsOpen())
            RaiseClosed();
        if (readTimeoutMs_ > 0 && PollFor(fd_, POLLIN, readTimeoutMs_) == 0)
            throw EIdTimeout("Read timed out.");
        Fill(0);
    }
    return buffer_[pos_++];
}

bool TIdSocketHandler::WaitForData(std::chrono::milliseconds timeout) {
    if (Buffered() || !IsOpen())
        return true;
    const auto ms = timeout.count();
    const int waitMs = ms <= 0 ? 0 : ms > 86'400'000 ? 86'400'000 : static_cast<int>(ms);
    return PollFor(fd_, POLLIN, waitMs) != 0;
}

// ---- TIdTCPClient ----

TIdTCPClient::~TIdTCPClient() {
    Disconnect();
}

void TIdTCPClient::Connect() {
    if (socket_ && socket_->IsOpen())
        throw EIdAlreadyConnected();
    if (!socket_)
        socket_.reset(new TIdSocketHandler());
    try {
        socket_->readTimeoutMs_ = ReadTimeout;
        socket_->Open(rtl::TextToAscii(Host), Port, ConnectTimeout);
    } catch (...) {
        socket_.reset();
        throw;
    }
}

bool TIdTCPClient::Connected() noexcept {
    if (!socket_)
        return false;
    socket_->Poll();
    return socket_->Buffered() || socket_->IsOpen();
}

void TIdTCPClient::Disconnect() noexcept {
    if (socket_)
        socket_->Close();
}

void TIdTCPClient::CheckForGracefulDisconnect(bool raiseIfDisconnected) {
    if (!socket_) {
        if (raiseIfDisconnected)
            throw EIdNotConnected();
        return;
    }
    socket_->Poll();
    if (raiseIfDisconnected && !socket_->Buffered() && !socket_->IsOpen()) {
        if (socket_->state_ == TIdSocketHandler::State::Failed)
            throw EIdSocketError(socket_->error_);
        throw EIdConnClosedGracefully();
    }
}
