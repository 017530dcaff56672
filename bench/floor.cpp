// velmora_floor: what a search costs this machine when a server does its system
// work and nothing else. `make bench` runs it beside Velmora and nginx on the
// same cores with the same wrk scripts (scripts/bench_http.py), and states
// Velmora's figures over its figures.
//
//   velmora_floor serve ADDRESS PORT THREADS BACKEND-HOST BACKEND-PORT REQUEST REDIRECT PAGE
//   velmora_floor backend ADDRESS PORT THREADS ROWS
//   velmora_floor --self-check
//
// serve: reads a request; for a POST, one exchange with the back end on a
// connection of its own (socket, non-blocking connect, send the bytes of the
// file REQUEST, read to ETX, close), then answers with the bytes of the file
// REDIRECT; for any other request it answers with the bytes of the file PAGE.
// REQUEST, REDIRECT and PAGE are captured from Velmora by the bench script (the
// request Velmora sends for a search, its 303 answer to the search's post and
// the page it shows then), so the floor sends the same bytes; it only puts the
// request's session cookie in place of the captured one in Set-Cookie, as wrk's
// scripts tell a session's answers by it (nginx is told to do the same). It
// reads no field and renders nothing.
//
// backend: a scripted results server for the large-grid figures: answers a
// login request as the demo back end does and every patient list request with
// ROWS patients (the demo back end's made-up ones), whatever was asked for.
//
// Threads: THREADS event loops (two for the two server cores), each with an
// epoll instance and a listening socket of its own on the same port
// (SO_REUSEPORT), so that the kernel shares the connections out and the floor
// can keep both cores busy as nginx's two workers do, while no loop ever
// hands work to another or takes a lock. A connection's exchange runs in the
// loop that reads its post.
//
// Prints "listening PORT" once every loop serves; runs until its standard
// input ends. --self-check starts both roles on loopback ports of its own,
// sends a post and a get, checks the bytes answered and exits 0 when they are
// right (a ctest case).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "demo-backend/responder.h"
#include "demo-backend/synthetic_patients.h"
#include "platform/net/descriptor.h"

namespace {

constexpr char kStx = '\x02';
constexpr char kEtx = '\x03';
constexpr char kFs = '\x1c';

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

using Fd = net::FileDescriptor;

sockaddr_in Address(const std::string& host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + host);
    return a;
}

Fd Listen(const sockaddr_in& at) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.IsOpen())
        Fail("socket");
    const int one = 1;
    ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (::bind(s.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
        Fail("bind");
    if (::listen(s.Get(), 1024) != 0)
        Fail("listen");
    return s;
}

int BoundPort(const Fd& s) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
        Fail("getsockname");
    return ntohs(a.sin_port);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value of header `name` in an HTTP head (from its first line up to the
// blank line), empty when it is not there.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end - start);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return value;
        }
        at = end;
    }
    return {};
}

// The session id in a Cookie or Set-Cookie value ("sid=..."), empty when none.
std::string_view SessionId(std::string_view cookies) {
    std::size_t at = 0;
    while ((at = cookies.find("sid=", at)) != std::string_view::npos) {
        if (at == 0 || cookies[at - 1] == ' ' || cookies[at - 1] == ';') {
            const std::size_t start = at + 4;
            const std::size_t end = cookies.find(';', start);
            return cookies.substr(start, end == std::string_view::npos ? end : end - start);
        }
        at += 4;
    }
    return {};
}

// A response captured from Velmora, to be sent again with the request's session
// id in place of the captured one: before + id + after.
struct Response {
    std::string before;
    std::string after;

    static Response From(std::string bytes) {
        const std::size_t headEnd = bytes.find("\r\n\r\n");
        const std::string_view head(bytes.data(), headEnd == std::string::npos ? 0 : headEnd + 2);
        const std::string_view value = HeaderValue(head, "Set-Cookie");
        const std::string_view id = SessionId(value);
        if (id.empty())
            return {std::move(bytes), {}};
        const std::size_t at = static_cast<std::size_t>(id.data() - bytes.data());
        return {bytes.substr(0, at), bytes.substr(at + id.size())};
    }

    std::string With(std::string_view id) const {
        return before + std::string(after.empty() ? std::string_view() : id) + after;
    }
};

// A complete request at the start of `in`: its length, whether it is a post and
// its session id; length 0 while it is incomplete.
struct Request {
    std::size_t length = 0;
    bool post = false;
    std::string_view sessionId;
};

Request ParseRequest(std::string_view in) {
    const std::size_t headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string_view::npos)
        return {};
    const std::string_view head = in.substr(0, headEnd + 2);
    std::size_t body = 0;
    const std::string_view length = HeaderValue(head, "Content-Length");
    for (const char c : length) {
        if (c < '0' || c > '9')
            break;
        body = body * 10 + static_cast<std::size_t>(c - '0');
    }
    if (in.size() < headEnd + 4 + body)
        return {};
    return {headEnd + 4 + body, in.substr(0, 5) == "POST ", SessionId(HeaderValue(head, "Cookie"))};
}

// What an epoll event names: the owner and which of its descriptors.
struct Handle {
    enum Kind { kListener, kStop, kClient, kBackend, kPeer } kind;
    void* owner;
};

struct ServeConfig {
    sockaddr_in backend{};
    std::string request;
    Response redirect;
    Response page;
};

// What both roles' loops share: the epoll instance, the listener and the stop
// signal; Accepted and Event are the role's.
class Loop {
  public:
    explicit Loop(Fd listener)
        : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
          listener_(std::move(listener)),
          stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (!epoll_.IsOpen() || !stop_.IsOpen())
            Fail("epoll_create1 / eventfd");
        Add(listener_.Get(), EPOLLIN, &listenerHandle_);
        Add(stop_.Get(), EPOLLIN, &stopHandle_);
    }
    virtual ~Loop() = default;
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    void Run() {
        epoll_event events[256];
        for (;;) {
            const int n = ::epoll_wait(epoll_.Get(), events, 256, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                Fail("epoll_wait");
            }
            for (int i = 0; i < n; ++i) {
                auto* h = static_cast<Handle*>(events[i].data.ptr);
                if (h->kind == Handle::kStop)
                    return;
                if (h->kind == Handle::kListener) {
                    AcceptAll();
                } else {
                    Event(*h, events[i].events);
                }
            }
            Reap();
        }
    }

    void Stop() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_.Get(), &one, sizeof one);
    }

  protected:
    void Add(int fd, std::uint32_t events, Handle* h) {
        epoll_event e{};
        e.events = events;
        e.data.ptr = h;
        if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &e) != 0)
            Fail("epoll_ctl");
    }
    virtual void Accepted(Fd fd) = 0;
    virtual void Event(Handle& h, std::uint32_t events) = 0;
    // Ends the objects closed during the last batch of events, after it: a later
    // event of the same batch may still name them.
    virtual void Reap() = 0;

    enum class ReadEnd { kDrained, kStopped, kClosed };
    // Reads what the socket holds, a chunk at a time, handing each to
    // take(data, size) until take returns false (kStopped), the socket is
    // drained (kDrained), or the peer closed or the read failed (kClosed). A
    // read shorter than the buffer took all that a stream socket held, so no
    // read is spent on EAGAIN after it: bytes that come later raise a new edge.
    // When the event said the peer has closed (toEnd), reads go on to the end.
    template <typename Take>
    ReadEnd ReadAvailable(int fd, Take take, bool toEnd) {
        for (;;) {
            const ssize_t n = ::read(fd, scratch_, sizeof scratch_);
            if (n > 0) {
                if (!take(scratch_, static_cast<std::size_t>(n)))
                    return ReadEnd::kStopped;
                if (!toEnd && static_cast<std::size_t>(n) < sizeof scratch_)
                    return ReadEnd::kDrained;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return n < 0 && errno == EAGAIN ? ReadEnd::kDrained : ReadEnd::kClosed;
        }
    }

  private:
    void AcceptAll() {
        for (;;) {
            const int fd =
                ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;  // EAGAIN, or a connection that went before it was taken
            Accepted(Fd(fd));
        }
    }

    Fd epoll_;
    Fd listener_;
    Fd stop_;
    Handle listenerHandle_{Handle::kListener, nullptr};
    Handle stopHandle_{Handle::kStop, nullptr};
    char scratch_[64 * 1024];
};

// A loop of connections of type T (with members handle, fd, in and closed, and
// Shut(), which closes its descriptors): it owns them, and one that closes is
// ended after the batch of events, since a later event of the batch may name it.
template <typename T>
class ConnectionLoop : public Loop {
  protected:
    using Loop::Loop;

    void Accepted(Fd fd) override {
        auto item = std::make_unique<T>();
        item->fd = std::move(fd);
        T* raw = item.get();
        live_.emplace(raw, std::move(item));
        Add(raw->fd.Get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, &raw->handle);
    }

    void Reap() override { dead_.clear(); }

    // Appends what the item's socket holds to its input when the event says it
    // is readable; false when the peer closed (the item is then closed).
    bool TakeInput(T& item, std::uint32_t events) {
        if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            return true;
        const ReadEnd end = ReadAvailable(
            item.fd.Get(),
            [&item](const char* data, std::size_t size) {
                item.in.append(data, size);
                return true;
            },
            (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
        if (end != ReadEnd::kClosed)
            return true;
        Close(item);
        return false;
    }

    void Close(T& item) {
        item.closed = true;
        item.Shut();
        auto it = live_.find(&item);
        if (it == live_.end())
            return;
        dead_.push_back(std::move(it->second));
        live_.erase(it);
    }

  private:
    std::unordered_map<T*, std::unique_ptr<T>> live_;
    std::vector<std::unique_ptr<T>> dead_;
};

// Writes what is left of the three parts from `sent` on; true when all is sent,
// false when the socket would block (sent moves on) or failed (failed set).
bool WriteParts(int fd, const std::string_view (&parts)[3], std::size_t& sent, bool& failed) {
    for (;;) {
        iovec io[3];
        int count = 0;
        std::size_t skip = sent;
        for (const std::string_view& p : parts) {
            if (skip >= p.size()) {
                skip -= p.size();
                continue;
            }
            io[count].iov_base = const_cast<char*>(p.data() + skip);
            io[count].iov_len = p.size() - skip;
            ++count;
            skip = 0;
        }
        if (count == 0)
            return true;
        const ssize_t n = ::writev(fd, io, count);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                failed = true;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
}

// ---- serve ----------------------------------------------------------------------

// A client's connection, and its exchange with the back end while one runs.
struct Connection {
    Handle handle{Handle::kClient, this};
    Handle backend{Handle::kBackend, this};
    Fd fd;
    Fd back;
    std::string in;
    std::string sessionId;
    const Response* out = nullptr;
    std::size_t sent = 0;
    std::size_t requestSent = 0;
    bool closed = false;

    void Shut() {
        back.Close();
        fd.Close();
    }
};

class ServeLoop final : public ConnectionLoop<Connection> {
  public:
    ServeLoop(Fd listener, const ServeConfig& config)
        : ConnectionLoop(std::move(listener)), config_(config) {}

  private:
    void Event(Handle& h, std::uint32_t events) override {
        Connection& c = *static_cast<Connection*>(h.owner);
        if (c.closed)
            return;
        if (h.kind == Handle::kBackend) {
            if (!c.back.IsOpen())
                return;  // an event of an exchange that ended earlier in this batch
            BackendEvent(c, events);
        } else {
            ClientEvent(c, events);
        }
    }

    void ClientEvent(Connection& c, std::uint32_t events) {
        if ((events & EPOLLOUT) && c.out != nullptr && !Write(c))
            return;
        if (!TakeInput(c, events))
            return;
        Next(c);
    }

    // Starts on the next request read, unless one is being answered.
    void Next(Connection& c) {
        while (c.out == nullptr && !c.back.IsOpen()) {
            const Request r = ParseRequest(c.in);
            if (r.length == 0)
                return;
            c.sessionId.assign(r.sessionId);
            const bool post = r.post;
            c.in.erase(0, r.length);
            if (post) {
                StartExchange(c);
                return;
            }
            Answer(c, config_.page);
            if (c.closed)
                return;
        }
    }

    void StartExchange(Connection& c) {
        c.back = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!c.back.IsOpen()) {
            Close(c);
            return;
        }
        c.requestSent = 0;
        const int r = ::connect(c.back.Get(), reinterpret_cast<const sockaddr*>(&config_.backend),
                                sizeof config_.backend);
        if (r != 0 && errno != EINPROGRESS) {
            Close(c);
            return;
        }
        Add(c.back.Get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, &c.backend);
        if (r == 0)
            SendRequest(c);
    }

    void SendRequest(Connection& c) {
        const std::string& request = config_.request;
        while (c.requestSent < request.size()) {
            const ssize_t n = ::send(c.back.Get(), request.data() + c.requestSent,
                                     request.size() - c.requestSent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR)
                    Close(c);
                return;
            }
            c.requestSent += static_cast<std::size_t>(n);
        }
    }

    void BackendEvent(Connection& c, std::uint32_t events) {
        if ((events & EPOLLOUT) && c.requestSent < config_.request.size()) {
            SendRequest(c);
            if (c.closed)
                return;
        }
        if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            return;
        // The reply's bytes are not kept: read to its ETX.
        const ReadEnd end = ReadAvailable(
            c.back.Get(),
            [](const char* data, std::size_t size) {
                return std::memchr(data, kEtx, size) == nullptr;
            },
            (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
        if (end == ReadEnd::kDrained)
            return;
        if (end == ReadEnd::kClosed) {
            Close(c);  // the back end closed or failed before ETX
            return;
        }
        c.back.Close();
        Answer(c, config_.redirect);
        if (!c.closed)
            Next(c);
    }

    void Answer(Connection& c, const Response& response) {
        c.out = &response;
        c.sent = 0;
        Write(c);
    }

    // Goes on writing the answer; false when the connection closed.
    bool Write(Connection& c) {
        const std::string_view id = c.out->after.empty() ? std::string_view() : c.sessionId;
        const std::string_view parts[3] = {c.out->before, id, c.out->after};
        bool failed = false;
        if (WriteParts(c.fd.Get(), parts, c.sent, failed)) {
            c.out = nullptr;
            Next(c);
            return !c.closed;
        }
        if (failed)
            Close(c);
        return !failed;
    }

    const ServeConfig& config_;
};

// ---- the scripted back end --------------------------------------------------------

// The reply fields after the echoed identifier and before its echo, by keyword.
struct Scripted {
    std::string login;
    std::string patients;
    std::string other;

    explicit Scripted(int rows) {
        std::string fs(1, kFs);
        login = std::to_string(demo::kLoginReplyType) + fs + "Demo User" + fs + "DEMO" + fs + "ok";
        for (int i = 4; i < 10; ++i) login += fs;
        login += fs + "5c1a7e0d3b9f2468";
        patients = std::to_string(demo::kPatientListReplyType) + fs + std::to_string(4 * rows + 2) +
                   fs + std::to_string(rows) + fs + "END";
        for (int i = 0; i < rows; ++i) {
            const demo::Patient p = demo::SyntheticPatient(static_cast<std::uint32_t>(i));
            patients += fs + p.ur + fs + p.surname + "," + p.given + fs + p.sex + " " + p.dob + fs +
                        p.address;
        }
        other = std::to_string(demo::kNotServedReplyType) + fs + "request not served";
    }

    // The reply frame to one request frame (STX .. ETX).
    std::string Answer(std::string_view frame) const {
        frame.remove_prefix(1);
        frame.remove_suffix(1);
        const std::size_t first = frame.find(kFs);
        const std::string_view id = frame.substr(0, first);
        std::string_view keyword;
        if (first != std::string_view::npos) {
            const std::size_t second = frame.find(kFs, first + 1);
            keyword =
                frame.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                         : second - first - 1);
        }
        const std::string& body = keyword == "USERIDQ" ? login
                                  : keyword == "PATQ"  ? patients
                                                       : other;
        std::string out;
        out.reserve(body.size() + 2 * id.size() + 4);
        out += kStx;
        out += id;
        out += kFs;
        out += body;
        out += kFs;
        out += id;
        out += kEtx;
        return out;
    }
};

// A client of the scripted back end.
struct Peer {
    Handle handle{Handle::kPeer, this};
    Fd fd;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool closed = false;

    void Shut() { fd.Close(); }
};

class BackendLoop final : public ConnectionLoop<Peer> {
  public:
    BackendLoop(Fd listener, const Scripted& script, std::atomic<long>& answered)
        : ConnectionLoop(std::move(listener)), script_(script), answered_(answered) {}

  private:
    void Event(Handle& h, std::uint32_t events) override {
        Peer& p = *static_cast<Peer*>(h.owner);
        if (p.closed)
            return;
        if (!TakeInput(p, events))
            return;
        for (;;) {
            if (p.sent < p.out.size()) {
                const std::string_view parts[3] = {p.out, {}, {}};
                bool failed = false;
                if (!WriteParts(p.fd.Get(), parts, p.sent, failed)) {
                    if (failed)
                        Close(p);
                    return;
                }
            }
            const std::size_t start = p.in.find(kStx);
            const std::size_t end = start == std::string::npos ? start : p.in.find(kEtx, start);
            if (end == std::string::npos)
                return;
            p.out = script_.Answer(std::string_view(p.in).substr(start, end + 1 - start));
            p.sent = 0;
            p.in.erase(0, end + 1);
            answered_.fetch_add(1, std::memory_order_relaxed);
        }
    }

    const Scripted& script_;
    std::atomic<long>& answered_;
};

// ---- running ----------------------------------------------------------------------

// Loops on threads of their own, all listening on one port; stopped and joined
// when it goes.
class Loops {
  public:
    template <typename Make>
    Loops(const sockaddr_in& at, int threads, Make make) {
        sockaddr_in bind = at;
        for (int i = 0; i < threads; ++i) {
            Fd listener = Listen(bind);
            if (i == 0) {
                port_ = BoundPort(listener);
                bind.sin_port = htons(static_cast<std::uint16_t>(port_));
            }
            loops_.push_back(make(std::move(listener)));
        }
        for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->Run(); });
    }
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;
    ~Loops() {
        for (auto& loop : loops_) loop->Stop();
        for (auto& t : threads_) t.join();
    }
    int Port() const { return port_; }

  private:
    int port_ = 0;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::thread> threads_;
};

Loops StartServe(const sockaddr_in& at, int threads, const ServeConfig& config) {
    return Loops(at, threads, [&config](Fd listener) -> std::unique_ptr<Loop> {
        return std::make_unique<ServeLoop>(std::move(listener), config);
    });
}

Loops StartBackend(const sockaddr_in& at, int threads, const Scripted& script,
                   std::atomic<long>& answered) {
    return Loops(at, threads, [&](Fd listener) -> std::unique_ptr<Loop> {
        return std::make_unique<BackendLoop>(std::move(listener), script, answered);
    });
}

void ServeUntilInputEnds(const Loops& loops) {
    std::printf("listening %d\n", loops.Port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

// ---- the self-check ---------------------------------------------------------------

// A blocking loopback client with a receive limit, so that a fault fails the
// check instead of hanging it.
class Client {
  public:
    explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in at = Address("127.0.0.1", port);
        timeval limit{30, 0};
        ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
            Fail("connect");
    }
    void Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                Fail("send");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Exactly `count` bytes, or fewer when the peer closes or the limit passes.
    std::string Receive(std::size_t count) {
        std::string out;
        char buffer[16 * 1024];
        while (out.size() < count) {
            const ssize_t n =
                ::recv(fd_.Get(), buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Ends what this side sends; true when the peer then closes too, with no
    // byte before its end (false on a byte, or when the receive limit passes).
    bool PeerClosesAfterOurs() {
        ::shutdown(fd_.Get(), SHUT_WR);
        char c = 0;
        return ::recv(fd_.Get(), &c, 1, 0) == 0;
    }
    // Up to and including the first `end` byte.
    std::string ReceiveUntil(char end) {
        std::string out;
        char c = 0;
        while (::recv(fd_.Get(), &c, 1, 0) == 1) {
            out += c;
            if (c == end)
                break;
        }
        return out;
    }

  private:
    Fd fd_;
};

int SelfCheck() {
    constexpr int kRows = 1000;
    const Scripted script(kRows);
    std::atomic<long> answered{0};
    const Loops backend = StartBackend(Address("127.0.0.1", 0), 1, script, answered);

    std::string failures;
    const auto check = [&failures](bool ok, const std::string& what) {
        if (!ok)
            failures += "  " + what + "\n";
    };

    // The scripted back end: a login as the demo back end answers it, and as many
    // patients as it was told to give, whatever the request asked for.
    const std::string fs(1, kFs);
    {
        Client c(backend.Port());
        c.Send(std::string(1, kStx) + "41" + fs + "USERIDQ" + fs + "3" + fs + "demo" + fs + "demo" +
               fs + "T1" + kEtx);
        const std::string login = c.ReceiveUntil(kEtx);
        std::size_t fields = 1;
        for (const char ch : login) fields += ch == kFs ? 1 : 0;
        check(login.rfind(std::string(1, kStx) + "41" + fs + "2" + fs, 0) == 0 &&
                  login.size() > 4 && login.compare(login.size() - 4, 4, fs + "41" + kEtx) == 0 &&
                  fields == 13,
              "a login reply of 13 fields echoing the identifier: " + login);
        c.Send(std::string(1, kStx) + "42" + fs + "PATQ" + fs + "5" + fs + "Smith" + fs + "" + fs +
               "20" + fs + "N" + fs + "level" + kEtx);
        const std::string list = c.ReceiveUntil(kEtx);
        fields = 1;
        for (const char ch : list) fields += ch == kFs ? 1 : 0;
        check(fields == 5 + 4 * kRows + 1, "a patient list of " + std::to_string(kRows) +
                                               " rows (fields: " + std::to_string(fields) + ")");
    }

    // The floor: a post makes one exchange and gets the captured 303, a get the
    // captured page, each with the request's session id in place of the captured one.
    const std::string body(20000, 'x');
    ServeConfig config;
    config.backend = Address("127.0.0.1", backend.Port());
    config.request = std::string(1, kStx) + "43" + fs + "PATQ" + fs + "5" + fs + "Smith" + kEtx;
    config.redirect = Response::From(
        "HTTP/1.1 303 See Other\r\nLocation: /\r\nSet-Cookie: sid=CAPTURED0000; Path=/; "
        "HttpOnly\r\nContent-Length: 0\r\n\r\n");
    config.page = Response::From(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nset-cookie: "
        "sid=CAPTURED0000\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    const Loops floor = StartServe(Address("127.0.0.1", 0), 2, config);

    const long before = answered.load();
    for (const std::string id : {"firstSession", "second"}) {
        Client c(floor.Port());
        const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nCookie: theme=dark; sid=" + id +
                                 "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                 "Content-Length: 11\r\n\r\n_event=Find";
        const std::string redirect = config.redirect.With(id);
        const std::string page = config.page.With(id);
        check(redirect.find("sid=" + id + "; Path") != std::string::npos &&
                  page.find("sid=" + id + "\r\n") != std::string::npos,
              "the captured cookie replaced by " + id);
        // A post, then a get, then both again sent at once, as a client may.
        c.Send(post);
        check(c.Receive(redirect.size()) == redirect, "the 303 after a post (" + id + ")");
        c.Send("GET / HTTP/1.1\r\nHost: x\r\nCookie: sid=" + id + "\r\n\r\n");
        check(c.Receive(page.size()) == page, "the page after a get (" + id + ")");
        c.Send(post + "GET / HTTP/1.1\r\nCookie: sid=" + id + "\r\n\r\n");
        check(c.Receive(redirect.size() + page.size()) == redirect + page,
              "a post and a get sent at once (" + id + ")");
    }
    // A client that goes, with nothing asked or after a page, is let go.
    {
        Client idle(floor.Port());
        check(idle.PeerClosesAfterOurs(), "a connection closed without a request is closed");
        Client done(floor.Port());
        done.Send("GET / HTTP/1.1\r\nCookie: sid=x\r\n\r\n");
        check(done.Receive(config.page.With("x").size()) == config.page.With("x") &&
                  done.PeerClosesAfterOurs(),
              "a connection closed after its page is closed");
    }
    check(answered.load() - before == 4, "one exchange a post (back end answered " +
                                             std::to_string(answered.load() - before) + " of 4)");
    if (!failures.empty()) {
        std::fprintf(stderr, "velmora_floor --self-check failed:\n%s", failures.c_str());
        return 1;
    }
    std::printf("velmora_floor --self-check: ok\n");
    return 0;
}

constexpr const char* kUsage =
    "usage: velmora_floor serve ADDRESS PORT THREADS BACKEND-HOST BACKEND-PORT REQUEST REDIRECT "
    "PAGE\n"
    "       velmora_floor backend ADDRESS PORT THREADS ROWS\n"
    "       velmora_floor --self-check\n";

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 1 && args[0] == "--self-check")
            return SelfCheck();
        if (args.size() == 9 && args[0] == "serve") {
            ServeConfig config;
            config.backend = Address(args[4], std::stoi(args[5]));
            config.request = ReadFile(args[6]);
            config.redirect = Response::From(ReadFile(args[7]));
            config.page = Response::From(ReadFile(args[8]));
            const Loops loops =
                StartServe(Address(args[1], std::stoi(args[2])), std::stoi(args[3]), config);
            ServeUntilInputEnds(loops);
            return 0;
        }
        if (args.size() == 5 && args[0] == "backend") {
            const Scripted script(std::stoi(args[4]));
            std::atomic<long> answered{0};
            const Loops loops = StartBackend(Address(args[1], std::stoi(args[2])),
                                             std::stoi(args[3]), script, answered);
            ServeUntilInputEnds(loops);
            return 0;
        }
        std::fputs(kUsage, stderr);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_floor: %s\n", e.what());
        return 1;
    }
}
