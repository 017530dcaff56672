/*
 * Accepts HTTP connections, reads their requests on a few I/O threads, has a worker thread get
 * each answer from the site, and writes it back on the connection's strand. A connection handles
 * one request at a time: WaitForRequest, ReadHeader, ReadBody, OnRead, the worker, Write, then
 * WaitForRequest again or Linger and Close. Its pending operation or queued task holds the
 * shared_ptr that keeps it alive, while Shared keeps bare pointers through which shutdown finds
 * it. Impl::Stop depends on its order: sweeper, acceptor, connections, workers, I/O threads,
 * sessions.
 */
#include "platform/web/server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <latch>
#include <list>
#include <optional>
#include <set>
#include <thread>

#include "platform/rtl/exception.h"
#include "platform/web/forwarded.h"
#include "platform/web/site.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Worker threads: each complete request runs on one of them from start to end.
// The pool grows while every worker is busy, up to its cap; workers stay until Stop.
class WorkerPool {
  public:
    // A cap of 0 becomes 1, since with no worker at all a posted task would wait forever.
    explicit WorkerPool(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}
    ~WorkerPool() { Stop(); }

    // Once Stop has begun the task is dropped without running, and whatever it captured is
    // released.
    void Post(std::function<void()> task) {
        std::unique_lock guard(lock_);
        if (stopping_)
            return;
        queue_.push_back(std::move(task));
        // Compares tasks with waiting workers rather than asking whether one is idle, because a
        // notified worker still counts as idle until it gets the lock. With one idle worker, the
        // first task makes 1 > 1 false and wakes it; a second task posted before it wakes makes 2
        // > 1 true and starts another thread. At the cap the task stays queued until a worker
        // comes back for it.
        if (queue_.size() > idle_ && threads_.size() < max_) {
            threads_.emplace_back([this] { Run(); });
        } else {
            wake_.notify_one();
        }
    }

    // Drops queued tasks, lets running ones finish, joins every worker.
    void Stop() noexcept {
        std::list<std::thread> threads;
        {
            std::unique_lock guard(lock_);
            stopping_ = true;
            queue_.clear();
            // The threads are taken out under the lock but joined without it, because a worker
            // needs the lock to see stopping_ and return. A later Stop finds the list empty and
            // joins nothing.
            threads.swap(threads_);
        }
        wake_.notify_all();
        for (auto& t : threads) {
            if (t.joinable())
                t.join();
        }
    }

  private:
    // The lock is held except while a task runs, so idle_ and the queue change together as Post
    // sees them.
    void Run() {
        std::unique_lock guard(lock_);
        for (;;) {
            ++idle_;
            wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (stopping_)
                return;
            auto task = std::move(queue_.front());
            queue_.pop_front();
            guard.unlock();
            task();
            // Destroys the task's captures before the lock is taken again. They may include the
            // last owner of a connection, whose destructor closes a socket and takes another lock.
            task = nullptr;
            guard.lock();
        }
    }

    const std::size_t max_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::list<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

class Connection;

// State that the connections share with Impl, which owns it and outlives them. The pointers lead
// to Impl's own members, so Impl must stay where it was built.
struct Shared {
    TSite* site = nullptr;
    WorkerPool* workers = nullptr;
    const TServerOptions* options = nullptr;
    TServerLimits limits;
    std::atomic<std::size_t> connections{0};
    std::atomic<bool> stopping{false};
    std::mutex liveLock;
    // Bare pointers, so that being listed keeps no connection alive. Constructor and destructor
    // add and remove them under liveLock.
    std::set<Connection*> live;
};

// Headers are added with insert, not set, so repeated names such as two Set-Cookie fields all
// survive. prepare_payload comes last because it derives the length from the body already in
// place.
http::response<http::string_body> ToBeast(TResponse&& r, unsigned version, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(r.Status), version};
    if (!r.ContentType.empty())
        res.set(http::field::content_type, r.ContentType);
    for (auto& [name, value] : r.Headers) res.insert(name, value);
    res.body() = std::move(r.Body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    return res;
}

// One client connection. Its handlers run on the strand of its socket, so its fields need no lock;
// the worker's task touches none but stream_'s executor and shared_.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, Shared& shared) : stream_(std::move(socket)), shared_(shared) {
        beast::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        // If the client has already gone, the address cannot be read and peer_ stays empty.
        if (!ec)
            peer_ = ep.address().to_string();
        ++shared_.connections;
        const std::scoped_lock guard(shared_.liveLock);
        shared_.live.insert(this);
    }
    ~Connection() {
        --shared_.connections;
        const std::scoped_lock guard(shared_.liveLock);
        shared_.live.erase(this);
    }

    // Kept apart from the constructor because shared_from_this works only once a shared_ptr owns
    // the object.
    void Start() { WaitForRequest(); }

    // From any thread: closes the socket on the connection's strand, then counts done down.
    void Abort(std::latch& done) {
        // The latch is captured by reference, so the caller must keep it until it has been counted
        // down; Stop does so by waiting on it. self keeps the connection alive until the close has
        // run.
        asio::post(stream_.get_executor(), [self = shared_from_this(), &done] {
            beast::error_code ec;
            self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
            self->stream_.socket().close(ec);
            done.count_down();
        });
    }

  private:
    void WaitForRequest() {
        // A parser serves a single message, so each request gets a new one, with its limits set
        // again.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(shared_.limits.HeaderLimit));
        parser_->body_limit(shared_.limits.BodyLimit);
        // Bytes left from the previous read are the start of a pipelined request. They are parsed
        // at once, as waiting for more input could stall a client that has already sent
        // everything.
        if (buffer_.size() > 0) {
            ReadRequest();
            return;
        }
        // An idle keep-alive connection waits for the first byte of its next request.
        stream_.expires_after(shared_.limits.IdleKeepAlive);
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec)
                                        return self->Close();
                                    self->buffer_.commit(n);
                                    self->ReadRequest();
                                });
    }

    void ReadRequest() {
        // Set once for header and body together, so a client that sends slowly cannot extend the
        // time with each piece.
        stream_.expires_after(shared_.limits.RequestReadTime);
        headerBytes_ = 0;
        ReadHeader();
    }

    // The header is fed to the parser here, counting what it takes: the
    // parser's own limit applies to the part it holds at one time, not to
    // fields it has already taken, so a header of many short fields would
    // otherwise have no bound.
    void ReadHeader() {
        while (buffer_.size() > 0) {
            beast::error_code ec;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            // What the parser took is removed even when it reports an error or wants more; the
            // rest stays in buffer_ for the next round or for the body.
            buffer_.consume(used);
            headerBytes_ += used;
            // Tested before ec, so the size refusal wins over a parse error in the same step. With
            // a limit of 8192 this count lets 8192 bytes through and refuses at 8193.
            if (headerBytes_ > shared_.limits.HeaderLimit)
                return OnRead(http::error::header_limit);
            // Bytes may remain here, but the parser can do nothing with them until more arrive, so
            // looping again would spin.
            if (ec == http::error::need_more)
                break;
            if (ec)
                return OnRead(ec);
            if (parser_->is_header_done())
                return ReadBody();
        }
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](
                                                           beast::error_code ec, std::size_t n) {
            // A close part way through a header is a
            // broken request, before any byte the end.
            if (ec == asio::error::eof) {
                ec = self->parser_->got_some() ? beast::error_code(http::error::partial_message)
                                               : beast::error_code(http::error::end_of_stream);
            }
            if (ec)
                return self->OnRead(ec);
            self->buffer_.commit(n);
            self->ReadHeader();
        });
    }

    void ReadBody() {
        // Starts with the body bytes already in buffer_ and finishes at once when the request has
        // no body.
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    // Every read ends here, whether complete or failed. Limits get their own status, a connection
    // that timed out or went away is closed without an answer, and other errors, a header cut
    // short among them, get 400.
    void OnRead(beast::error_code ec) {
        if (ec == http::error::header_limit) {
            return Refuse(431, "Request Header Fields Too Large",
                          "The request's header is too large.");
        }
        if (ec == http::error::body_limit) {
            return Refuse(413, "Content Too Large", "The request's body is too large.");
        }
        if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
            ec == asio::error::eof || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset) {
            return Close();
        }
        if (ec)
            return Refuse(400, "Bad Request", "The request could not be read.");
        // Reading is over, so its deadline must not count the time the request spends queued or
        // being served.
        stream_.expires_never();
        auto req = parser_->release();
        TRequest request;
        request.Method = std::string(req.method_string());
        request.Target = std::string(req.target());
        std::vector<std::string> forwardedFor;
        std::vector<std::string> forwardedProto;
        for (const auto& field : req) {
            if (field.name() == http::field::cookie) {
                // Cookie fields sent separately are joined into one: "a=1" and "b=2" become "a=1;
                // b=2".
                if (!request.Cookie.empty())
                    request.Cookie += "; ";
                request.Cookie += std::string(field.value());
            } else if (beast::iequals(field.name_string(), "X-Forwarded-For")) {
                // Repeated fields are kept apart and in the order received, for ClientAddress to
                // weigh against the peer and the trusted proxies.
                forwardedFor.emplace_back(field.value());
            } else if (beast::iequals(field.name_string(), "X-Forwarded-Proto")) {
                forwardedProto.emplace_back(field.value());
            }
        }
        request.Body = std::move(req.body());
        const TCidrList& trusted = shared_.options->TrustedProxies;
        request.PeerIp = ClientAddress(peer_, forwardedFor, trusted);
        request.Secure =
            shared_.options->CookieSecure || ForwardedHttps(peer_, forwardedProto, trusted);
        const bool keepAlive = req.keep_alive();
        const unsigned version = req.version();
        // Handle may block, so it runs on a worker instead of an I/O thread. No read is pending
        // meanwhile, and self keeps the connection alive while the task is queued or running.
        shared_.workers->Post([self = shared_from_this(), request = std::move(request), keepAlive,
                               version]() mutable {
            TResponse r = self->shared_.site->Handle(request);
            // Copied now because r is moved from in the next statement.
            const bool noBody = r.NoBody;
            auto res = std::make_shared<http::response<http::string_body>>(
                ToBeast(std::move(r), version, keepAlive));
            if (noBody)
                res->body().clear();  // the header keeps the length GET would have
            // Back to the strand, since the worker's thread must not use the stream itself.
            asio::post(self->stream_.get_executor(),
                       [self, res] { self->Write(res, res->keep_alive()); });
        });
    }

    // Answers without a worker or the site. The connection cannot be kept, because reading stopped
    // part way and the start of a next request is unknown; 11 is Beast's number for HTTP/1.1.
    void Refuse(int status, std::string_view title, std::string_view text) {
        auto res = std::make_shared<http::response<http::string_body>>(
            ToBeast(ErrorResponse(status, title, text), 11, false));
        Write(res, false);
    }

    void Write(std::shared_ptr<http::response<http::string_body>> res, bool keepAlive) {
        // An answer that becomes ready after Stop has begun is discarded and the connection
        // closed.
        if (shared_.stopping)
            return Close();
        stream_.expires_after(shared_.limits.RequestReadTime);
        http::async_write(
            stream_, *res,
            [self = shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
                if (ec)
                    return self->Close();
                if (keepAlive)
                    return self->WaitForRequest();
                // Reached by every answer that does not keep the connection, not just refusals.
                self->Linger();
            });
    }

    // After a refusal: stop sending and read what the client still sends for a
    // moment, so that it sees the answer rather than a reset.
    void Linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        // Set once for the whole drain; DrainSome does not renew it, so lingering ends after about
        // a second however steadily data arrives.
        stream_.expires_after(std::chrono::seconds(1));
        DrainSome();
    }
    void DrainSome() {
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(16384),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    // Each read counts as a full 16384 bytes whatever it brought.
                                    // 64 reads make exactly 1 MiB, which is still allowed, and the
                                    // 65th closes.
                                    if (ec || (self->drained_ += 16384) > 1024 * 1024)
                                        return self->Close();
                                    self->DrainSome();
                                });
    }

    // Errors are ignored, as the socket may already be closed or the client gone.
    void Close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    Shared& shared_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string peer_;
    std::size_t drained_ = 0;
    std::size_t headerBytes_ = 0;
};

}  // namespace

// Owns all parts of a running server. Members are built in declaration order and destroyed in
// reverse, and both directions matter here.
struct TWebServer::Impl {
    Impl(TIWServerControllerBase& controller, TServerOptions opts)
        : options(std::move(opts)),
          site(controller, options),
          workers(options.Limits.MaxWorkers),
          acceptor(asio::make_strand(ioc)),
          keepRunning(asio::make_work_guard(ioc)) {
        shared.site = &site;
        shared.workers = &workers;
        shared.options = &options;
        shared.limits = options.Limits;
        // A negative port takes the controller's setting; 0 lets the system pick one, which is
        // read back after listen.
        port = options.Port < 0 ? controller.Settings.Port : options.Port;
        beast::error_code ec;
        const auto address = asio::ip::make_address(options.Address, ec);
        if (ec)
            throw rtl::Exception("Invalid listening address " + options.Address);
        const tcp::endpoint ep(address, static_cast<unsigned short>(port));
        acceptor.open(ep.protocol(), ec);
        // Each step runs only if the one before it succeeded, so ec still holds the first failure
        // when it is tested below.
        if (!ec)
            acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(ep, ec);
        if (ec == asio::error::address_in_use) {
            throw rtl::Exception("Could not bind socket. Address and port already in use.");
        }
        if (!ec)
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        // The checks that throw come before any thread is started; a constructor that failed with
        // a running std::thread in io would end the program.
        if (ec)
            throw rtl::Exception("Could not listen on port " + std::to_string(port) + ": " +
                                 ec.message());
        port = acceptor.local_endpoint(ec).port();
        Accept();
        const int n = std::max(1, options.Limits.IoThreads);
        for (int i = 0; i < n; ++i) io.emplace_back([this] { ioc.run(); });
        sweeper = std::jthread([this](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            while (!stop.stop_requested()) {
                // Used as a sleep that a stop request can cut short: the predicate never holds, so
                // the wait lasts the full interval unless stop is requested.
                cv.wait_for(lock, stop, options.SweepInterval, [] { return false; });
                if (!stop.stop_requested())
                    site.SweepIdleSessions();
            }
        });
    }

    // Keeps one accept pending, each handler starting the next. Handlers run on the acceptor's
    // strand, while each accepted socket gets a strand of its own.
    void Accept() {
        acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open())
                return;
            if (!ec) {
                // Only this handler creates connections, one at a time, so the count cannot pass
                // the limit between test and creation. At the limit the socket is closed with no
                // answer.
                if (shared.connections.load() >= options.Limits.MaxConnections) {
                    beast::error_code ignored;
                    s.close(ignored);
                } else {
                    std::make_shared<Connection>(std::move(s), shared)->Start();
                }
            }
            Accept();
        });
    }

    void Stop() noexcept {
        // A second call returns at once, even if the first is still at work on another thread.
        if (stopped.exchange(true))
            return;
        // Set before the connections are collected, so that an answer finished from now on closes
        // its connection in Write.
        shared.stopping = true;
        sweeper.request_stop();
        if (sweeper.joinable())
            sweeper.join();
        // On the acceptor's strand, after any accept handler in progress: a
        // connection accepted before the close is in the live set below.
        std::promise<void> closed;
        asio::post(acceptor.get_executor(), [this, &closed] {
            beast::error_code ec;
            acceptor.close(ec);
            closed.set_value();
        });
        closed.get_future().wait();
        // Owners are taken under the lock but dropped after it: the last owner's
        // destructor takes the same lock.
        std::vector<std::shared_ptr<Connection>> open;
        {
            const std::scoped_lock guard(shared.liveLock);
            for (Connection* c : shared.live) {
                // lock() gives null for a connection whose destructor has begun. The pointer
                // itself is still valid, because that destructor cannot finish before it gets
                // liveLock.
                if (auto self = c->weak_from_this().lock())
                    open.push_back(std::move(self));
            }
        }
        // Every close has run before the I/O threads stop, or a socket would stay
        // open until the server object is destroyed.
        std::latch aborted(static_cast<std::ptrdiff_t>(open.size()));
        for (auto& c : open) c->Abort(aborted);
        open.clear();
        aborted.wait();
        keepRunning.reset();
        // Waits for running requests and drops queued ones. Only after this can no worker post to
        // the I/O context.
        workers.Stop();
        ioc.stop();
        for (auto& t : io) {
            if (t.joinable())
                t.join();
        }
        // Last, when the workers and I/O threads have ended and no request can still be using a
        // session.
        site.EndAllSessions();
    }

    TServerOptions options;
    TSite site;
    // Declared before ioc so that it outlives it: handlers left in ioc may own connections, whose
    // destructors still use shared.
    Shared shared;
    WorkerPool workers;
    std::atomic<bool> stopped{false};
    // Written only during construction, so Port() reads it without a lock.
    int port = 0;
    asio::io_context ioc;  // after the members its handlers use, so it goes first
    tcp::acceptor acceptor;
    // The I/O threads run until Stop ends them, even while no operation is
    // pending, so that the closes Stop posts always run.
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning;
    std::vector<std::thread> io;
    std::jthread sweeper;
};

TWebServer::TWebServer(TIWServerControllerBase& controller, TServerOptions options)
    : impl_(std::make_unique<Impl>(controller, std::move(options))) {}

// Stop must come before impl_ is destroyed, as the I/O threads have to be joined by then.
TWebServer::~TWebServer() {
    Stop();
}

void TWebServer::Stop() noexcept {
    impl_->Stop();
}

int TWebServer::Port() const {
    return impl_->port;
}

std::size_t TWebServer::SessionCount() const {
    return impl_->site.SessionCount();
}

// Runs on the caller's thread and may overlap a sweep by the sweeper thread.
std::size_t TWebServer::SweepIdleSessions() {
    return impl_->site.SweepIdleSessions();
}

}  // namespace web
