#include "tests/support/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace net {
namespace {

sockaddr_in Address(const std::string& ipv4, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1)
        throw EIdInvalidEndpoint("'" + ipv4 + "' is not an IPv4 address.");
    return addr;
}

int BoundSocket(const std::string& ipv4, std::uint16_t port, bool reuseAddress) {
    const sockaddr_in addr = Address(ipv4, port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw EIdSocketError(errno);
    if (reuseAddress) {
        // Lets a listener come back while connections it closed wait out TIME_WAIT;
        // a second listener on the same address is still refused.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        throw EIdSocketError(err);
    }
    return fd;
}

// Waits until fd shows events or stop fires. False when stop fired first.
bool WaitFor(int fd, short events, const StopSignal* stop) {
    pollfd p[2] = {{fd, events, 0}, {stop ? stop->Handle() : -1, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(p, stop ? 2 : 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw EIdSocketError(errno);
        if (stop && p[1].revents != 0)
            return false;
        return true;
    }
}

std::uint16_t LocalPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw EIdSocketError(errno);
    return ntohs(addr.sin_port);
}

}  // namespace

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0)
        throw EIdSocketError(errno);
}

StopSignal::~StopSignal() {
    ::close(fd_);
}

void StopSignal::Fire() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

bool StopSignal::Fired() const noexcept {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

TcpStream::~TcpStream() {
    Close();
}

TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TcpStream TcpStream::Connect(const std::string& ipv4, std::uint16_t port) {
    const sockaddr_in addr = Address(ipv4, port);
    TcpStream s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.IsOpen())
        throw EIdSocketError(errno);
    const int one = 1;
    ::setsockopt(s.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    while (::connect(s.fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) {
            WaitFor(s.fd_, POLLOUT, nullptr);
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0)
                break;
            throw EIdSocketError(err);
        }
        throw EIdSocketError(errno);
    }
    return s;
}

std::optional<std::size_t> TcpStream::Read(char* data, std::size_t size, const StopSignal* stop) {
    if (!IsOpen())
        throw EIdNotConnected();
    for (;;) {
        if (stop && !WaitFor(fd_, POLLIN, stop))
            return std::nullopt;
        const ssize_t n = ::recv(fd_, data, size, 0);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throw EIdSocketError(errno);
    }
}

void TcpStream::WriteAll(std::string_view bytes) {
    if (!IsOpen())
        throw EIdNotConnected();
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0)
            bytes.remove_prefix(static_cast<std::size_t>(n));
        else if (errno != EINTR)
            throw EIdSocketError(errno);
    }
}

void TcpStream::WriteAndClose(std::string_view bytes) {
    if (!IsOpen())
        throw EIdNotConnected();
    // Corked, the bytes wait in the send queue, and the FIN of the shutdown rides
    // on their last segment.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
    WriteAll(bytes);
    ShutdownWrite();
    Close();
}

void TcpStream::ShutdownWrite() noexcept {
    if (IsOpen())
        ::shutdown(fd_, SHUT_WR);
}

void TcpStream::Abort() noexcept {
    if (IsOpen()) {
        const linger now{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        Close();
    }
}

void TcpStream::Close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

TcpListener::TcpListener(const std::string& ipv4, std::uint16_t port)
    : fd_(BoundSocket(ipv4, port, true)) {
    if (::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0 || ::listen(fd_, 128) != 0) {
        const int err = errno;
        ::close(fd_);
        throw EIdSocketError(err);
    }
}

TcpListener::~TcpListener() {
    ::close(fd_);
}

std::optional<TcpStream> TcpListener::Accept(const StopSignal& stop) {
    for (;;) {
        if (!WaitFor(fd_, POLLIN, &stop))
            return std::nullopt;
        if (auto s = TryAccept())
            return s;
    }
}

std::optional<TcpStream> TcpListener::TryAccept() {
    for (;;) {
        // The listening socket does not block; the accepted stream does.
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return TcpStream(fd);
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::nullopt;
        throw EIdSocketError(errno);
    }
}

std::uint16_t TcpListener::Port() const {
    return LocalPort(fd_);
}

TcpReservation::TcpReservation(const std::string& ipv4, std::uint16_t port)
    : fd_(BoundSocket(ipv4, port, false)) {}

std::uint16_t TcpReservation::Port() const {
    return LocalPort(fd_);
}

TcpReservation::~TcpReservation() {
    ::close(fd_);
}

}  // namespace net
