#pragma once
// The TCP client through which a user session talks to the back end: one
// connection at a time, opened by Connect and closed by Disconnect, with a
// socket I/O handler that sends text and hands out received bytes one by one
// from a buffer filled in large pieces.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/descriptor.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/suspension.h"
#include "platform/rtl/text.h"

// The base of every error the client raises.
class EIdException : public rtl::Exception {
  public:
    using rtl::Exception::Exception;
};

// The peer has closed the connection and no received byte is left:
// "Connection Closed Gracefully."
class EIdConnClosedGracefully : public EIdException {
  public:
    EIdConnClosedGracefully();
};

// The client has no I/O handler, or its socket was closed by the client: "Not Connected"
class EIdNotConnected : public EIdException {
  public:
    EIdNotConnected();
};

// Connect while a connection is open: "Already connected."
class EIdAlreadyConnected : public EIdException {
  public:
    EIdAlreadyConnected();
};

// Host or Port cannot be connected to: an empty host, a host that is not a
// dotted IPv4 address, or port 0.
class EIdInvalidEndpoint : public EIdException {
  public:
    using EIdException::EIdException;
};

// The operating system refused a socket operation (connection refused, network
// unreachable, connection reset, ...). ErrorCode() is the errno value.
class EIdSocketError : public EIdException {
  public:
    explicit EIdSocketError(int errorCode);
    int ErrorCode() const { return errorCode_; }

  private:
    int errorCode_;
};

// A positive ConnectTimeout or ReadTimeout passed.
class EIdTimeout : public EIdException {
  public:
    using EIdException::EIdException;
};

enum class TIdIPVersion { Id_IPv4 };

class TIdTCPClient;

// The socket I/O handler of a TIdTCPClient: owns the socket of the open
// connection and, while a connection is open, its receive buffer. Made by the
// client's first Connect; it stays with the client across Disconnect (holding
// no buffer then) and is opened again by the next Connect.
//
// A connection opened in a task of an event loop (rtl::TSuspension) waits as
// the task does: its connect, a send that cannot go at once and a read that
// finds nothing suspend the task until the socket is ready, and the thread
// serves other work meanwhile. Opened on a plain thread, they block the thread.
// Either way, what the calls below do and raise is the same; a stopping loop
// ends a wait at once as a failure of the connection (ECONNABORTED).
class TIdSocketHandler {
  public:
    ~TIdSocketHandler();
    TIdSocketHandler(const TIdSocketHandler&) = delete;
    TIdSocketHandler& operator=(const TIdSocketHandler&) = delete;

    // Sends every character of text as one US-ASCII byte (a character outside
    // US-ASCII becomes one substitute byte, see rtl::TextToAscii), waiting for
    // room whenever the socket has none. Throws EIdNotConnected when the socket
    // is closed, EIdSocketError when sending fails.
    void Write(rtl::StringView text);

    // The next received byte. With an empty buffer it waits until the socket
    // delivers bytes (no limit when ReadTimeout is 0 or -1; otherwise
    // EIdTimeout "Read timed out." after ReadTimeout ms) and takes all that
    // have arrived in one call. Throws EIdConnClosedGracefully when the peer has
    // closed and no byte is left, EIdSocketError when the socket failed,
    // EIdNotConnected when the client closed the socket.
    std::uint8_t ReadByte();

    // Waits at most timeout (none when timeout <= 0) until ReadByte can return
    // without waiting: a byte is buffered or arrives, or the connection is over
    // (then ReadByte raises). False when the time passed first. Nothing is
    // consumed.
    bool WaitForData(std::chrono::milliseconds timeout);

    // The room the receive buffer takes: 64 KiB while a connection is open or
    // received bytes wait unread, none otherwise.
    std::size_t ReceiveBufferSize() const;

    // True when received bytes wait unread, so that ReadByte returns one
    // without touching the socket.
    bool Buffered() const { return pos_ < end_; }

    // The received bytes that wait unread, for a reader that takes them in a
    // run: BufferedSize() of them from BufferedData(). Consume(n), with n at
    // most BufferedSize(), takes the first n as n calls of ReadByte would.
    const std::uint8_t* BufferedData() const { return buffer_.get() + pos_; }
    std::size_t BufferedSize() const { return end_ - pos_; }
    void Consume(std::size_t n) { pos_ += n; }

    // True while the socket is open as far as the handler has seen: no close by
    // the peer or failure noticed yet. Asks nothing of the socket.
    bool IsOpen() const { return state_ == State::Open; }

  private:
    friend class TIdTCPClient;
    enum class State { Closed, Open, PeerClosed, Failed };

    TIdSocketHandler() = default;
    // source: the local address the connection leaves from; empty: the system's choice.
    void Open(const std::string& host, std::uint16_t port, int connectTimeoutMs,
              const std::string& source);
    void Close() noexcept;  // drops unread bytes and the buffer; safe twice
    // The connection is over (the peer closed it, or it failed) with the buffer
    // empty: the socket and the buffer go at once.
    void Ended(State state, int error) noexcept;
    // Moves whatever has arrived into the buffer without waiting, noticing a
    // close or a failure (upon which the socket is closed at once).
    void Poll() noexcept;
    // One recv into the empty buffer; flags for recv. False when nothing was
    // there (non-blocking only).
    bool Fill(int flags) noexcept;
    // Opens the connection as a task does: never blocking its thread.
    void ConnectSuspending(int fd, const void* address, unsigned addressSize, int connectTimeoutMs);
    // The task's watch of the socket, made at its first wait.
    rtl::TDescriptorWatch& Watched();
    // A wait of the task on the socket; a stop ends the connection as a failure.
    rtl::TWake AwaitSocket(bool write, std::chrono::milliseconds timeout);
    void CloseDescriptor() noexcept;
    [[noreturn]] void RaiseClosed() const;
    // Takes the socket into, and out of, the list AbortAll shuts down.
    void Register() noexcept;
    void Unregister() noexcept;

    net::FileDescriptor fd_;
    // The task the open connection waits in, and its watch of the socket
    // (which closes the socket); none on a plain thread.
    rtl::TSuspension* suspension_ = nullptr;
    std::unique_ptr<rtl::TDescriptorWatch> watch_;
    State state_ = State::Closed;
    int error_ = 0;
    int readTimeoutMs_ = -1;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    // Its place in the list of open sockets, while fd_ is open; guarded by the list's lock.
    TIdSocketHandler* prev_ = nullptr;
    TIdSocketHandler* next_ = nullptr;
    bool listed_ = false;
};

// A TCP client over IPv4. Closing is safe at any time; the destructor closes.
class TIdTCPClient {
  public:
    TIdTCPClient() = default;
    ~TIdTCPClient();
    TIdTCPClient(const TIdTCPClient&) = delete;
    TIdTCPClient& operator=(const TIdTCPClient&) = delete;

    rtl::String Host;  // a dotted IPv4 address
    std::uint16_t Port = 0;
    int ConnectTimeout = 0;  // ms; 0: as long as the operating system's connect
    TIdIPVersion IPVersion = TIdIPVersion::Id_IPv4;
    int ReadTimeout = -1;  // ms; -1 or 0: ReadByte waits without limit
    // The local IPv4 address (dotted) connections leave from; empty: the
    // system's choice. The port is still the system's, chosen at the connect
    // among those free towards Host:Port, as without it. Each local address
    // has its own ports, so processes on one machine that make many short
    // connections to one server each need an address of their own.
    std::string SourceAddress;

    // Opens a connection to Host:Port, making the I/O handler first when there
    // is none. Throws EIdAlreadyConnected while a connection is open;
    // EIdInvalidEndpoint for an empty or non-IPv4 host or port 0, or a source
    // address that is not dotted IPv4; EIdSocketError when the connect fails
    // (refused, unreachable), the source address is not this machine's, or,
    // on a plain thread, the system refuses the positive ConnectTimeout as the
    // socket's send time-out (the connect is then not tried); EIdTimeout
    // "Connect timed out." after a positive ConnectTimeout. After a failure
    // the client has neither a connection nor an I/O handler. Two socket
    // options may fail without harm and are let pass: the source address's
    // "no port until the connect" (the bind then takes a port of its own),
    // and clearing the send time-out after the connect (a send that times out
    // waits for room, as any send that would block does).
    void Connect();

    // True while the socket is open and no close by the peer has been seen, or
    // while received bytes wait unread; false without an I/O handler. With the
    // buffer empty it polls the socket without waiting: arrived bytes move into
    // the buffer, and a close by the peer (or a failure) is noticed and the
    // socket closed at once. With bytes waiting the answer is true without a
    // system call.
    bool Connected() noexcept;

    // Closes the socket and drops every unread byte; Connected() is false
    // afterwards. The I/O handler stays. Safe when nothing is open.
    void Disconnect() noexcept;

    // With raiseIfDisconnected: throws EIdNotConnected "Not Connected" when there
    // is no I/O handler; EIdConnClosedGracefully when the socket is closed (by
    // the peer or by Disconnect) and no byte is left, or EIdSocketError when it
    // closed through a failure. It polls without waiting first when the buffer
    // is empty, so a close that has arrived is seen. Otherwise it has no effect.
    void CheckForGracefulDisconnect(bool raiseIfDisconnected = true);

    // The I/O handler, or nullptr before the first Connect and after a failed one.
    TIdSocketHandler* Socket() const { return socket_.get(); }

    // For a stopping process, from any thread: every open client connection is
    // shut down at once (a thread waiting on it wakes, and its read sees the
    // connection closed), and from now on Connect fails with EIdSocketError
    // (ECONNABORTED) without trying, so no exchange waits on a back end.
    static void AbortAll() noexcept;
    // Lets Connect try again after AbortAll (tests run many servers in one process).
    static void AllowAll() noexcept;

    // Throws as Connect would for SourceAddress = source: EIdInvalidEndpoint
    // when it is not a dotted IPv4 address, EIdSocketError (EADDRNOTAVAIL) when
    // it is not one of this machine's addresses. Takes no port.
    static void CheckSourceAddress(const std::string& source);

  private:
    std::unique_ptr<TIdSocketHandler> socket_;
};
