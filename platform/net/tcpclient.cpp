#include "platform/net/tcpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

namespace {

using net::RetryOnSignal;

// The open client sockets, so that AbortAll can shut them down from another
// thread: a list through the handlers themselves, so that opening and closing
// allocate nothing. A socket leaves the list before it is closed, so a shutdown
// under the list's lock never reaches a descriptor number the system has given
// out again.
struct OpenSockets {
    std::mutex lock;
    TIdSocketHandler* first = nullptr;
    std::atomic<bool> aborted{false};
};
OpenSockets& Registry() {
    static OpenSockets registry;
    return registry;
}

// One recv takes up to this much, so that a reply costs a few system calls.
constexpr std::size_t kReceiveChunk = 64 * 1024;

std::string SocketErrorText(int errorCode) {
    return "Socket Error # " + std::to_string(errorCode) + "\n" + std::strerror(errorCode);
}

// Waits for events on fd; timeoutMs < 0 waits without limit. After a signal it
// waits again for the time that is left. Returns the revents, 0 on time-out.
short PollFor(int fd, short events, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd p{fd, events, 0};
    const int n = RetryOnSignal([&] {
        int wait = timeoutMs;
        if (timeoutMs > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        return ::poll(&p, 1, wait);
    });
    if (n < 0)
        return POLLERR;
    return n == 0 ? 0 : p.revents;
}

sockaddr_in SourceEndpoint(const std::string& source) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    if (::inet_pton(AF_INET, source.c_str(), &addr.sin_addr) != 1)
        throw EIdInvalidEndpoint("'" + source + "' is not an IPv4 address to connect from.");
    return addr;
}

// Binds fd to the source address without taking a port: the connect chooses
// one as it would without the bind (any port not in use towards the same
// server, a closed connection's included), where a bind alone would hold a
// port of its own for every connection. Should the system not know the
// option, the bind takes a port as a plain bind does: the connection works
// the same, only ports run out sooner, so that failure is let pass.
void BindSource(int fd, const sockaddr_in& source) {
    const int one = 1;
    const rtl::Result<void, int> noPort =
        net::SetSocketOption(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, one);
    (void)noPort;  // harmless when it fails, as said above
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
        throw EIdSocketError(errno);
}

// The system calls below that read errno are not inlined into their callers:
// a caller in a task may wait between two of them and resume on another
// thread, whose errno lies elsewhere.

[[gnu::noinline]] int PendingSocketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

// One connect: 0 or the errno value.
[[gnu::noinline]] int ConnectOnce(int fd, const void* address, unsigned size) {
    return ::connect(fd, static_cast<const sockaddr*>(address), size) == 0 ? 0 : errno;
}

// One send: the bytes sent, or minus the errno value.
[[gnu::noinline]] ssize_t SendSome(int fd, const char* data, std::size_t size, int flags) {
    const ssize_t n = RetryOnSignal([&] { return ::send(fd, data, size, flags | MSG_NOSIGNAL); });
    return n < 0 ? -static_cast<ssize_t>(errno) : n;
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

void TIdSocketHandler::Register() noexcept {
    OpenSockets& r = Registry();
    const std::scoped_lock guard(r.lock);
    prev_ = nullptr;
    next_ = r.first;
    if (next_ != nullptr)
        next_->prev_ = this;
    r.first = this;
    listed_ = true;
}

void TIdSocketHandler::Unregister() noexcept {
    OpenSockets& r = Registry();
    const std::scoped_lock guard(r.lock);
    if (!listed_)
        return;
    (prev_ != nullptr ? prev_->next_ : r.first) = next_;
    if (next_ != nullptr)
        next_->prev_ = prev_;
    prev_ = next_ = nullptr;
    listed_ = false;
}

void TIdSocketHandler::Open(const std::string& host, std::uint16_t port, int connectTimeoutMs,
                            const std::string& source) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (host.empty())
        throw EIdInvalidEndpoint("A host is required to connect.");
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw EIdInvalidEndpoint("'" + host + "' is not an IPv4 address.");
    if (port == 0)
        throw EIdInvalidEndpoint("Port 0 cannot be connected to.");
    const std::optional<sockaddr_in> from =
        source.empty() ? std::nullopt : std::optional(SourceEndpoint(source));

    if (Registry().aborted)
        throw EIdSocketError(ECONNABORTED);
    Close();
    rtl::TSuspension* const suspension = rtl::TSuspension::Current();
    fd_ = net::FileDescriptor(::socket(
        AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (suspension != nullptr ? SOCK_NONBLOCK : 0), 0));
    if (!fd_.IsOpen())
        throw EIdSocketError(errno);
    // Owned from here on: every way out of a failed open closes it (and takes
    // it out of the list first).
    struct CloseUnlessOpened {
        TIdSocketHandler& handler;
        bool opened = false;
        ~CloseUnlessOpened() {
            if (!opened)
                handler.Close();
        }
    } undo{*this};
    Register();
    // An abort that came between the test above and the registration.
    if (Registry().aborted)
        throw EIdSocketError(ECONNABORTED);

    const int fd = fd_.Get();
    // A request is one write, answered before the next: Nagle's algorithm never
    // holds it back, so the socket keeps its default.
    if (from)
        BindSource(fd, *from);
    suspension_ = suspension;
    if (suspension != nullptr) {
        ConnectSuspending(fd, &addr, sizeof addr, connectTimeoutMs);
    } else {
        if (connectTimeoutMs > 0) {
            // Linux bounds a blocking connect by the send time-out. Without it
            // the connect would wait as long as the system's: not the bound
            // asked for, so the connect is not tried.
            const timeval tv{connectTimeoutMs / 1000, (connectTimeoutMs % 1000) * 1000};
            if (const auto set = net::SetSocketOption(fd, SOL_SOCKET, SO_SNDTIMEO, tv); !set)
                throw EIdSocketError(set.Error());
        }
        int err = ConnectOnce(fd, &addr, sizeof addr);
        if (err == EINTR) {
            // The connect goes on in the background; wait for its end.
            const short ev = PollFor(fd, POLLOUT, connectTimeoutMs > 0 ? connectTimeoutMs : -1);
            err = ev == 0 ? ETIMEDOUT : PendingSocketError(fd);
        }
        if (err != 0) {
            if (connectTimeoutMs > 0 && (err == EINPROGRESS || err == EAGAIN || err == ETIMEDOUT))
                throw EIdTimeout("Connect timed out.");
            throw EIdSocketError(err);
        }
        if (connectTimeoutMs > 0) {
            // Sends have no time-out again. Should that fail, a send that
            // times out finds no room, and Write waits for room as it does
            // whenever a send would block: the connection is kept.
            const timeval none{0, 0};
            const rtl::Result<void, int> cleared =
                net::SetSocketOption(fd, SOL_SOCKET, SO_SNDTIMEO, none);
            (void)cleared;  // harmless when it fails, as said above
        }
    }
    // The receive buffer belongs to the connection: a session between
    // exchanges holds none.
    buffer_.reset(new std::uint8_t[kReceiveChunk]);
    pos_ = end_ = 0;
    error_ = 0;
    state_ = State::Open;
    undo.opened = true;
}

void TIdSocketHandler::ConnectSuspending(int fd, const void* address, unsigned addressSize,
                                         int connectTimeoutMs) {
    int err = ConnectOnce(fd, address, addressSize);
    // A connect to this machine is mostly done by the time the first call
    // returns; a second tells whether it is, without a wait.
    if (err == EINPROGRESS || err == EINTR)
        err = ConnectOnce(fd, address, addressSize);
    if (err == EISCONN)
        err = 0;
    if (err == EALREADY || err == EINPROGRESS) {
        switch (AwaitSocket(true, std::chrono::milliseconds(std::max(connectTimeoutMs, 0)))) {
            case rtl::TWake::TimedOut:
                throw EIdTimeout("Connect timed out.");
            case rtl::TWake::Stopped:
                err = ECONNABORTED;
                break;
            case rtl::TWake::Ready:
                err = PendingSocketError(fd);
                break;
        }
    }
    if (err != 0)
        throw EIdSocketError(err);
}

rtl::TDescriptorWatch& TIdSocketHandler::Watched() {
    if (!watch_) {
        try {
            watch_ = suspension_->Watch(fd_.Get());
        } catch (const std::system_error& e) {
            throw EIdSocketError(e.code().value());
        }
    }
    return *watch_;
}

rtl::TWake TIdSocketHandler::AwaitSocket(bool write, std::chrono::milliseconds timeout) {
    const rtl::TWake wake = Watched().Wait(write, timeout);
    if (wake == rtl::TWake::Stopped && IsOpen() && !Buffered())
        Ended(State::Failed, ECONNABORTED);
    return wake;
}

void TIdSocketHandler::CloseDescriptor() noexcept {
    if (watch_) {
        watch_->Close();
        watch_.reset();
        fd_.Release();
    }
    fd_.Close();
}

void TIdSocketHandler::Close() noexcept {
    Unregister();
    CloseDescriptor();
    suspension_ = nullptr;
    buffer_.reset();
    state_ = State::Closed;
    error_ = 0;
    pos_ = end_ = 0;
}

void TIdSocketHandler::Ended(State state, int error) noexcept {
    // Only an empty buffer is filled, so nothing unread goes with it.
    Unregister();
    CloseDescriptor();
    buffer_.reset();
    pos_ = end_ = 0;
    state_ = state;
    error_ = error;
}

[[gnu::noinline]] bool TIdSocketHandler::Fill(int flags) noexcept {
    const ssize_t n =
        RetryOnSignal([&] { return ::recv(fd_.Get(), buffer_.get(), kReceiveChunk, flags); });
    if (n > 0) {
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
        return true;
    }
    if (n == 0) {
        Ended(State::PeerClosed, 0);
        return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return false;
    Ended(State::Failed, errno);
    return true;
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
    std::string out;
    rtl::AppendAscii(out, text);
    std::size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = SendSome(fd_.Get(), out.data() + sent, out.size() - sent,
                                   suspension_ != nullptr ? MSG_DONTWAIT : 0);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int err = static_cast<int>(-n);
        if (err != EAGAIN && err != EWOULDBLOCK)
            throw EIdSocketError(err);
        // No room: the send waits for it, as a blocking one would.
        if (suspension_ != nullptr) {
            if (AwaitSocket(true, std::chrono::milliseconds(0)) == rtl::TWake::Stopped)
                throw EIdSocketError(ECONNABORTED);
        } else {
            PollFor(fd_.Get(), POLLOUT, -1);
        }
        if (!IsOpen())
            RaiseClosed();
    }
}

std::uint8_t TIdSocketHandler::ReadByte() {
    while (!Buffered()) {
        if (!IsOpen())
            RaiseClosed();
        if (suspension_ != nullptr) {
            const auto limit = std::chrono::milliseconds(std::max(readTimeoutMs_, 0));
            if (AwaitSocket(false, limit) == rtl::TWake::TimedOut)
                throw EIdTimeout("Read timed out.");
            Poll();
            continue;
        }
        if (readTimeoutMs_ > 0 && PollFor(fd_.Get(), POLLIN, readTimeoutMs_) == 0)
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
    if (suspension_ != nullptr) {
        // The loop says when the socket is ready; nothing is asked of it first.
        if (waitMs == 0) {
            Poll();
            return Buffered() || !IsOpen();
        }
        return AwaitSocket(false, std::chrono::milliseconds(waitMs)) != rtl::TWake::TimedOut;
    }
    return PollFor(fd_.Get(), POLLIN, waitMs) != 0;
}

std::size_t TIdSocketHandler::ReceiveBufferSize() const {
    return buffer_ ? kReceiveChunk : 0;
}

// ---- TIdTCPClient ----

void TIdTCPClient::AbortAll() noexcept {
    OpenSockets& r = Registry();
    const std::scoped_lock guard(r.lock);
    r.aborted = true;
    for (TIdSocketHandler* h = r.first; h != nullptr; h = h->next_)
        ::shutdown(h->fd_.Get(), SHUT_RDWR);
}

void TIdTCPClient::CheckSourceAddress(const std::string& source) {
    const sockaddr_in from = SourceEndpoint(source);
    net::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen())
        throw EIdSocketError(errno);
    BindSource(fd.Get(), from);
}

void TIdTCPClient::AllowAll() noexcept {
    Registry().aborted = false;
}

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
        socket_->Open(rtl::TextToAscii(Host), Port, ConnectTimeout, SourceAddress);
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
