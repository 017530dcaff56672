#pragma once
// The server side of TCP, kept small: a listening socket, the streams it
// accepts (or that connect out), and a stop signal that wakes every wait on
// them. Test support: the tests' and benchmarks' stand-in back ends and the
// load driver build on these; the program itself talks to its back end through
// TIdTCPClient and never links this.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/net/descriptor.h"
#include "platform/net/tcpclient.h"

namespace net {

// A one-way event: once fired, every wait that watches it returns. Thread-safe.
class StopSignal {
  public:
    StopSignal();  // throws EIdSocketError when the event cannot be made

    void Fire() noexcept;
    bool Fired() const noexcept;
    int Handle() const { return fd_.Get(); }

  private:
    FileDescriptor fd_;
};

// One connected TCP stream. Owns its socket; Close is safe twice; the
// destructor closes.
class TcpStream {
  public:
    TcpStream() = default;

    // Connects to a dotted IPv4 address. Throws EIdInvalidEndpoint or EIdSocketError.
    static TcpStream Connect(const std::string& ipv4, std::uint16_t port);

    // Waits until bytes arrive and takes up to size of them. Returns the count,
    // 0 when the peer has closed, and nothing when stop fired first. Throws
    // EIdSocketError when the socket failed.
    std::optional<std::size_t> Read(char* data, std::size_t size, const StopSignal* stop = nullptr);

    // Sends all of bytes. Throws EIdSocketError (EPIPE once the peer has gone).
    void WriteAll(std::string_view bytes);

    // Sends bytes and then the end of the stream in the same segment, so that
    // the peer sees the close together with the last byte; then closes.
    void WriteAndClose(std::string_view bytes);

    // Ends the sending direction (the peer reads 0 after the bytes sent).
    void ShutdownWrite() noexcept;

    // Closes at once with a reset instead of a FIN: the peer's next read fails.
    void Abort() noexcept;

    void Close() noexcept;
    bool IsOpen() const { return fd_.IsOpen(); }

    // The dotted IPv4 address the peer connected from; empty when closed.
    std::string PeerAddress() const;

  private:
    explicit TcpStream(FileDescriptor fd) : fd_(std::move(fd)) {}
    friend class TcpListener;
    FileDescriptor fd_;
};

// A listening socket on a dotted IPv4 address and port.
class TcpListener {
  public:
    // Binds and listens (port 0: a free port the system picks). Throws
    // EIdInvalidEndpoint, or EIdSocketError (EADDRINUSE when something else
    // listens or is bound there).
    TcpListener(const std::string& ipv4, std::uint16_t port);

    // Waits for the next connection; nothing once stop fired.
    std::optional<TcpStream> Accept(const StopSignal& stop);
    // The next connection that has already arrived, without waiting.
    std::optional<TcpStream> TryAccept();

    std::uint16_t Port() const;

  private:
    FileDescriptor fd_;
};

// Binds a dotted IPv4 address and port without listening: a connect there is
// refused, and nothing else can bind or listen there while it lives.
class TcpReservation {
  public:
    TcpReservation(const std::string& ipv4, std::uint16_t port);  // throws as TcpListener

    std::uint16_t Port() const;

  private:
    FileDescriptor fd_;
};

}  // namespace net
