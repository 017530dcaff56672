#pragma once
// A scripted stand-in for the back-end results server, for tests: it listens on
// a loopback address of its own at port 24150 (so that tests can run side by
// side) and hands every connection, on a thread of its own, to a script that
// decides what to read, write, close or hold back.
//
//   FakeBackend backend(Replying([](const Request& r) {
//       return Frame({"x", "4", "y", r.Id()});
//   }));
//   ConfigureBackend(backend.Address());
//   ... run exchanges ...
//   backend.Finish();                    // every connection ended; records final
//   EXPECT_EQ(backend.Received().size(), 1u);
#include <cerrno>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/tcp_server.h"

namespace fake {

inline constexpr char kStx = 0x02;
inline constexpr char kFs = 0x1C;
inline constexpr char kEtx = 0x03;

// STX, the fields with FS between them, ETX.
inline std::string Frame(std::initializer_list<std::string_view> fields) {
    std::string out(1, kStx);
    bool first = true;
    for (std::string_view f : fields) {
        if (!first)
            out += kFs;
        out += f;
        first = false;
    }
    out += kEtx;
    return out;
}
inline std::string Frame(const std::vector<std::string>& fields) {
    std::string out(1, kStx);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out += kFs;
        out += fields[i];
    }
    out += kEtx;
    return out;
}

// One request as it arrived: its bytes through ETX, and its fields.
struct Request {
    std::string bytes;
    std::vector<std::string> fields;  // field 0 first; empty when no STX arrived

    const std::string& Id() const {
        static const std::string none;
        return fields.empty() ? none : fields[0];
    }

    static Request Parse(std::string bytes) {
        Request r{std::move(bytes), {}};
        const std::size_t stx = r.bytes.find(kStx);
        if (stx == std::string::npos)
            return r;
        std::string field;
        for (std::size_t i = stx + 1; i < r.bytes.size() && r.bytes[i] != kEtx; ++i) {
            if (r.bytes[i] == kFs) {
                r.fields.push_back(std::move(field));
                field.clear();
            } else {
                field += r.bytes[i];
            }
        }
        r.fields.push_back(std::move(field));
        return r;
    }
};

// What a script has of one connection. Writes to a client that has gone raise
// EIdSocketError; the back end swallows it when the script lets it through.
class Connection {
  public:
    Connection(int index, net::TcpStream stream, const net::StopSignal& stop)
        : index_(index), stream_(std::move(stream)), stop_(stop) {}

    int Index() const { return index_; }  // 0 for the first connection
    std::string PeerAddress() const { return stream_.PeerAddress(); }

    // Reads until the request's ETX; nothing when the client closed (or the back
    // end stopped) first, and then Received() holds what did arrive.
    std::optional<Request> ReadRequest() {
        for (;;) {
            const std::size_t etx = received_.find(kEtx, requestStart_);
            if (etx != std::string::npos) {
                Request r =
                    Request::Parse(received_.substr(requestStart_, etx + 1 - requestStart_));
                requestStart_ = etx + 1;
                return r;
            }
            if (!ReadMore())
                return std::nullopt;
        }
    }

    void Write(std::string_view bytes) { stream_.WriteAll(bytes); }
    // The bytes, and the close riding on their last segment.
    void WriteAndClose(std::string_view bytes) { stream_.WriteAndClose(bytes); }
    void Close() { stream_.Close(); }
    void Abort() { stream_.Abort(); }  // a reset instead of a close

    // Holds the connection open, reading and keeping what arrives, until the
    // client closes it or the back end stops.
    void AwaitClientClose() {
        while (stream_.IsOpen() && ReadMore()) {
        }
    }

    // Every byte the client sent on this connection so far.
    const std::string& Received() const { return received_; }

  private:
    // False at the client's close, on a failure or when the back end stops.
    bool ReadMore() {
        if (!stream_.IsOpen())
            return false;
        char buf[4096];
        try {
            const auto n = stream_.Read(buf, sizeof buf, &stop_);
            if (!n || *n == 0)
                return false;
            received_.append(buf, *n);
            return true;
        } catch (const EIdException&) {
            return false;
        }
    }

    int index_;
    net::TcpStream stream_;
    const net::StopSignal& stop_;
    std::string received_;
    std::size_t requestStart_ = 0;
};

// Runs on each connection's thread (so on several at once: a script that keeps
// state of its own locks it). When it returns with the connection open,
// the back end keeps it open until the client closes it.
using Script = std::function<void(Connection&)>;

// A script that answers the first request with reply(request) and then waits
// for the client to close.
inline Script Replying(std::function<std::string(const Request&)> reply) {
    return [reply = std::move(reply)](Connection& c) {
        if (auto r = c.ReadRequest())
            c.Write(reply(*r));
    };
}

class FakeBackend {
  public:
    // Listens on the first free one of 127.0.0.<firstHost> .. 127.0.0.254, then
    // 127.0.0.2 .. on: a bounded search, so that tests that run side by side
    // each get an address of their own. Throws EIdSocketError when none is free.
    explicit FakeBackend(Script script, int firstHost = 100, std::uint16_t port = 24150)
        : script_(std::move(script)) {
        for (int i = 0; i < 253 && !listener_; ++i) {
            const int host = 2 + (firstHost - 2 + i) % 253;
            const std::string address = "127.0.0." + std::to_string(host);
            try {
                listener_ = std::make_unique<net::TcpListener>(address, port);
                address_ = address;
            } catch (const EIdSocketError&) {
            }
        }
        if (!listener_)
            throw EIdSocketError(EADDRINUSE);
        acceptor_ = std::jthread([this] { AcceptLoop(); });
    }

    ~FakeBackend() {
        stopConnections_.Fire();
        Finish();
    }

    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    const std::string& Address() const { return address_; }

    // Takes the connections that have arrived, stops accepting, and waits until
    // every connection has ended (its script done and its client gone). After
    // it the records below are final. Safe twice.
    void Finish() {
        stopAccepting_.Fire();
        if (acceptor_.joinable())
            acceptor_.join();
        while (listener_) {
            auto s = listener_->TryAccept();
            if (!s)
                break;
            Serve(std::move(*s));
        }
        std::vector<std::jthread> threads;
        {
            std::lock_guard lock(lock_);
            threads.swap(threads_);
        }
        threads.clear();  // joins
    }

    // What the client sent on each connection, in the order they were accepted.
    std::vector<std::string> Received() const {
        std::lock_guard lock(lock_);
        return received_;
    }
    std::vector<Request> Requests() const {
        std::vector<Request> out;
        for (const std::string& r : Received()) out.push_back(Request::Parse(r));
        return out;
    }

  private:
    void AcceptLoop() {
        while (auto s = listener_->Accept(stopAccepting_)) Serve(std::move(*s));
    }

    void Serve(net::TcpStream stream) {
        std::lock_guard lock(lock_);
        const int index = static_cast<int>(received_.size());
        received_.emplace_back();
        threads_.emplace_back([this, index, s = std::move(stream)]() mutable {
            Connection c(index, std::move(s), stopConnections_);
            try {
                script_(c);
            } catch (const EIdException&) {
                // the client went away while the script wrote
            }
            c.AwaitClientClose();
            std::lock_guard inner(lock_);
            received_[static_cast<std::size_t>(index)] = c.Received();
        });
    }

    Script script_;
    std::string address_;
    std::unique_ptr<net::TcpListener> listener_;
    net::StopSignal stopAccepting_;
    net::StopSignal stopConnections_;
    mutable std::mutex lock_;
    std::vector<std::string> received_;
    std::vector<std::jthread> threads_;
    std::jthread acceptor_;
};

// A back end that accepts every login (status "ok", access level "L") and
// keeps the terminal id (request field 5) each login carried.
class LoginRecordingBackend {
  public:
    explicit LoginRecordingBackend(int firstHost)
        : backend_(
              [this](Connection& c) {
                  const auto r = c.ReadRequest();
                  if (!r)
                      return;
                  if (r->fields.size() > 5) {
                      const std::scoped_lock guard(lock_);
                      terminals_.push_back(r->fields[5]);
                  }
                  c.Write(Frame({"", "1", "", "", "ok", "", "", "", "", "", "", "L", r->Id()}));
              },
              firstHost) {}

    const std::string& Address() const { return backend_.Address(); }

    // The terminal id of the latest login, or "<no login>" before any.
    std::string LastTerminal() const {
        const std::scoped_lock guard(lock_);
        return terminals_.empty() ? "<no login>" : terminals_.back();
    }

  private:
    // Before the back end, whose threads use them until it is gone.
    mutable std::mutex lock_;
    std::vector<std::string> terminals_;
    FakeBackend backend_;
};

// A loopback address at port 24150 where nothing listens: every connect is
// refused while it lives. Found as FakeBackend finds its address.
class RefusingBackend {
  public:
    explicit RefusingBackend(int firstHost = 150, std::uint16_t port = 24150) {
        for (int i = 0; i < 253 && !reservation_; ++i) {
            const int host = 2 + (firstHost - 2 + i) % 253;
            const std::string address = "127.0.0." + std::to_string(host);
            try {
                reservation_ = std::make_unique<net::TcpReservation>(address, port);
                address_ = address;
            } catch (const EIdSocketError&) {
            }
        }
        if (!reservation_)
            throw EIdSocketError(EADDRINUSE);
    }
    const std::string& Address() const { return address_; }

  private:
    std::unique_ptr<net::TcpReservation> reservation_;
    std::string address_;
};

}  // namespace fake
