/*
 * Wraps blocking IPv4 sockets so that a wait can be ended from another thread. A wait with a stop
 * signal polls two descriptors, the socket and the signal's eventfd, and the socket call follows
 * only if the signal is quiet. A failed bind, read, write or accept is thrown as EIdSocketError
 * with its errno, while a fired stop comes back as an empty optional. Listener and reservation
 * share one bind helper and differ in SO_REUSEADDR and in whether they listen.
 */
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
    // inet_pton takes only the full dotted form and looks nothing up, so localhost or 127.1 ends
    // in the throw.
    if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1)
        throw EIdInvalidEndpoint("'" + ipv4 + "' is not an IPv4 address.");
    return addr;
}

FileDescriptor BoundSocket(const std::string& ipv4, std::uint16_t port, bool reuseAddress) {
    const sockaddr_in addr = Address(ipv4, port);
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen())
        throw EIdSocketError(errno);
    if (reuseAddress) {
        // Lets a listener come back while connections it closed wait out TIME_WAIT;
        // a second listener on the same address is still refused.
        const int one = 1;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw EIdSocketError(errno);
    return fd;
}

// Waits until fd shows events or stop fires. False when stop fired first.
bool WaitFor(int fd, short events, const StopSignal* stop) {
    pollfd p[2] = {{fd, events, 0}, {stop ? stop->Handle() : -1, POLLIN, 0}};
    if (RetryOnSignal([&] { return ::poll(p, stop ? 2 : 1, -1); }) < 0)
        throw EIdSocketError(errno);
    // When both are ready in one poll, stop wins and the arrived data stays unread. An error or
    // hang-up on fd also counts as true, and the caller's next socket call then reports it.
    return !(stop && p[1].revents != 0);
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
    if (!fd_.IsOpen())
        throw EIdSocketError(errno);
}

void StopSignal::Fire() noexcept {
    // The counter is not read back here, so the eventfd stays readable and each later poll returns
    // at once; a second Fire changes nothing for the waiters.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_.Get(), &one, sizeof one);
}

bool StopSignal::Fired() const noexcept {
    pollfd p{fd_.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

TcpStream TcpStream::Connect(const std::string& ipv4, std::uint16_t port) {
    const sockaddr_in addr = Address(ipv4, port);
    TcpStream s(FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    if (!s.IsOpen())
        throw EIdSocketError(errno);
    const int fd = s.fd_.Get();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return s;
    // Only EINTR leaves the connect under way; any other errno here means it failed.
    if (errno != EINTR)
        throw EIdSocketError(errno);
    // The connect goes on in the background; wait for its end.
    WaitFor(fd, POLLOUT, nullptr);
    // Writable means only that the attempt has ended; SO_ERROR tells how, with 0 for connected and
    // otherwise the errno, such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0)
        throw EIdSocketError(err);
    return s;
}

std::optional<std::size_t> TcpStream::Read(char* data, std::size_t size, const StopSignal* stop) {
    if (!IsOpen())
        throw EIdNotConnected();
    if (stop && !WaitFor(fd_.Get(), POLLIN, stop))
        return std::nullopt;
    const ssize_t n = RetryOnSignal([&] { return ::recv(fd_.Get(), data, size, 0); });
    if (n < 0)
        throw EIdSocketError(errno);
    // A size of 0 would also give 0 and look like a closed peer.
    return static_cast<std::size_t>(n);
}

void TcpStream::WriteAll(std::string_view bytes) {
    if (!IsOpen())
        throw EIdNotConnected();
    while (!bytes.empty()) {
        // send may take only part: of 10 bytes it may accept 4, and the next round sends the other
        // 6. MSG_NOSIGNAL turns the SIGPIPE of a gone peer into EPIPE.
        const ssize_t n = RetryOnSignal(
            [&] { return ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
        if (n < 0)
            throw EIdSocketError(errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TcpStream::WriteAndClose(std::string_view bytes) {
    if (!IsOpen())
        throw EIdNotConnected();
    // Corked, the bytes wait in the send queue, and the FIN of the shutdown rides
    // on their last segment.
    const int one = 1;
    ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_CORK, &one, sizeof one);
    WriteAll(bytes);
    ShutdownWrite();
    Close();
}

std::string TcpStream::PeerAddress() const {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    char text[INET_ADDRSTRLEN] = {};
    if (!IsOpen() || ::getpeername(fd_.Get(), reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr)
        return {};
    return text;
}

void TcpStream::ShutdownWrite() noexcept {
    if (IsOpen())
        ::shutdown(fd_.Get(), SHUT_WR);
}

void TcpStream::Abort() noexcept {
    if (IsOpen()) {
        // Linger on with zero seconds makes close drop unsent bytes and send RST.
        const linger now{1, 0};
        ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        Close();
    }
}

void TcpStream::Close() noexcept {
    fd_.Close();
}

TcpListener::TcpListener(const std::string& ipv4, std::uint16_t port)
    : fd_(BoundSocket(ipv4, port, true)) {
    // A connection can vanish between poll and accept; a blocking accept would then hang where no
    // stop signal reaches it.
    if (::fcntl(fd_.Get(), F_SETFL, ::fcntl(fd_.Get(), F_GETFL) | O_NONBLOCK) != 0 ||
        ::listen(fd_.Get(), 128) != 0) {
        throw EIdSocketError(errno);
    }
}

std::optional<TcpStream> TcpListener::Accept(const StopSignal& stop) {
    for (;;) {
        if (!WaitFor(fd_.Get(), POLLIN, &stop))
            return std::nullopt;
        if (auto s = TryAccept())
            return s;
    }
}

std::optional<TcpStream> TcpListener::TryAccept() {
    for (;;) {
        // The listening socket does not block; the accepted stream does.
        FileDescriptor fd(
            RetryOnSignal([&] { return ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC); }));
        if (fd.IsOpen()) {
            const int one = 1;
            ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return TcpStream(std::move(fd));
        }
        if (errno == ECONNABORTED)
            continue;  // that connection is gone; the next may be waiting
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::nullopt;
        throw EIdSocketError(errno);
    }
}

std::uint16_t TcpListener::Port() const {
    return LocalPort(fd_.Get());
}

// Linux lets two sockets share an address only if both set SO_REUSEADDR, so leaving it off here
// keeps a TcpListener from binding the reserved port.
TcpReservation::TcpReservation(const std::string& ipv4, std::uint16_t port)
    : fd_(BoundSocket(ipv4, port, false)) {}

std::uint16_t TcpReservation::Port() const {
    return LocalPort(fd_.Get());
}

}  // namespace net
