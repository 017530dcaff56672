#include "platform/web/http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <latch>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "platform/net/handlermemory.h"
#include "platform/net/looptasks.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/memory.h"
#include "platform/rtl/parse.h"
#include "platform/web/form/notice.h"
#include "platform/web/http/address.h"
#include "platform/web/http/buffers.h"
#include "platform/web/http/forwarded.h"
#include "platform/web/http/responsehead.h"
#include "platform/web/session/hashtable.h"
#include "platform/web/session/site.h"
#include "platform/web/session/store.h"
#include "platform/web/session/workers.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Each connection's operations run on a strand of its own. Its type is named,
// not erased behind any_io_executor, so that starting an operation and
// running its handler cost no type-erased executor calls and copies.
using ConnectionExecutor = asio::strand<asio::io_context::executor_type>;
using ConnectionSocket = tcp::socket::rebind_executor<ConnectionExecutor>::other;
using ConnectionStream = beast::basic_stream<tcp, ConnectionExecutor>;
// A request's fields are kept in a block of its connection's, given back
// at once when the request has been taken (TBurstMemory).
using FieldMemory = net::TBurstMemory<1024>;
using FieldAllocator = net::TMemoryAllocator<char, FieldMemory>;
using RequestParser = http::request_parser<http::string_body, FieldAllocator>;
using ConnectionTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, ConnectionExecutor>;

class Connection;

struct Shared {
    TSite* site = nullptr;
    const TServerOptions* options = nullptr;
    TServerLimits limits;
    std::atomic<std::size_t> connections{0};
    std::atomic<bool> draining{false};  // the stop has begun (BeginDrain)
    std::atomic<bool> closing{false};   // the listener is closed (StopAccepting)
    std::atomic<bool> cut{false};
    std::atomic<bool> stopping{false};
    // Connections made but not yet in the live list (their start is posted to their strand).
    std::atomic<std::size_t> entering{0};
    std::mutex liveLock;
    std::set<Connection*> live;
    // Requests being served, health checks aside, and when one last began or
    // was answered (steady clock, in its ticks): what Quiet reads.
    std::atomic<std::size_t> serving{0};
    std::atomic<std::chrono::steady_clock::rep> lastServed{0};

    void Touch() { lastServed = std::chrono::steady_clock::now().time_since_epoch().count(); }
    // Open connections per client, of the peers that are counted, and
    // requests being served per forwarded client of the trusted proxies.
    std::unordered_map<std::string, std::size_t> perAddress;
    // Connections idle between requests or still sending a header, the one
    // quiet the longest first, linked through the connections themselves so
    // that a request costs no list node; guarded by liveLock.
    Connection* quietFirst = nullptr;
    Connection* quietLast = nullptr;
    std::size_t quietCount = 0;

    // The connection quiet the longest, taken out of the quiet list; null when none is.
    std::shared_ptr<Connection> TakeQuietest();

    // Counts a new connection from peer; false when the peer already has
    // MaxConnectionsPerAddress open. Takes liveLock.
    bool CountPeer(const std::string& peer) {
        const std::scoped_lock guard(liveLock);
        std::size_t& n = perAddress[peer];
        if (n >= limits.MaxConnectionsPerAddress) {
            if (n == 0)
                perAddress.erase(peer);
            return false;
        }
        ++n;
        return true;
    }
    // The caller holds liveLock.
    void UncountPeerLocked(const std::string& peer) {
        auto it = perAddress.find(peer);
        if (it != perAddress.end() && --it->second == 0)
            EraseAndShrink(perAddress, it);
    }
};

// The last coding of the Transfer-Encoding fields, lower case; empty when there is none.
std::string FinalCoding(const RequestParser::value_type& header) {
    std::string last;
    for (const auto& field : header) {
        if (field.name() != http::field::transfer_encoding)
            continue;
        const std::string_view v(field.value().data(), field.value().size());
        std::string_view coding =
            v.substr(v.rfind(',') == std::string_view::npos ? 0 : v.rfind(',') + 1);
        coding = coding.substr(0, coding.find(';'));
        last.assign(rtl::Trimmed(coding));
        std::transform(last.begin(), last.end(), last.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (last.empty())
            last = "?";  // an empty coding is no coding this server knows
    }
    return last;
}

// Health checks say nothing about whether the sessions are still in use.
bool IsProbe(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    return path == "/healthz" || path == "/readyz";
}

bool SameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The target as an origin-form path: an absolute-form target ("http://host/p")
// is served as its path when it names the server the Host field names; nothing
// when it names another one. Any other form is kept as it came.
std::optional<std::string> OriginPath(std::string_view target, std::string_view host) {
    std::size_t scheme = 0;
    for (std::string_view prefix : {"http://", "https://"}) {
        if (target.size() >= prefix.size() && SameLetters(target.substr(0, prefix.size()), prefix))
            scheme = prefix.size();
    }
    if (scheme == 0)
        return std::string(target);
    const std::string_view rest = target.substr(scheme);
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    if (authority.empty() || !SameLetters(authority, host))
        return std::nullopt;
    std::string path(end == std::string_view::npos ? std::string_view() : rest.substr(end));
    if (path.empty() || path.front() != '/')
        path.insert(path.begin(), '/');
    return path;
}

bool HasTransferEncoding(const RequestParser::value_type& header) {
    return header.find(http::field::transfer_encoding) != header.end();
}

// An answer as it is written: its head and its body, sent in one gathered write.
struct TOutgoing {
    std::string Head;
    std::string Body;
    TPageBuffer Page;  // the body instead, when it is a page
    bool KeepAlive = false;
    std::size_t BodySize() const { return Page.empty() ? Body.size() : Page.size(); }
};

TOutgoing Outgoing(TResponse&& r, unsigned version, bool keepAlive) {
    TOutgoing out;
    out.KeepAlive = keepAlive;
    out.Head.reserve(512 + r.ContentType.size());
    AppendResponseHead(out.Head, r, r.BodyBytes().size(), version, keepAlive);
    // The head keeps the length a GET would have had.
    if (!r.NoBody) {
        out.Body = std::move(r.Body);
        out.Page = std::move(r.Page);
    }
    return out;
}

// A request's look at its connection from any thread: once held, a descriptor
// of its own for the connection's socket, so that the connection may close
// meanwhile. Made on the connection's strand; held there too.
class PeerLink final : public TClientLink {
  public:
    explicit PeerLink(int socket) noexcept : socket_(socket) {}
    ~PeerLink() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;
    // Tried once only: a later call may come from another thread, when the
    // connection may have closed and its number gone to another descriptor.
    void Hold() noexcept override {
        if (!tried_)
            fd_ = ::fcntl(socket_, F_DUPFD_CLOEXEC, 0);
        tried_ = true;
    }
    bool Gone() const noexcept override {
        if (fd_ < 0)
            return false;
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

  private:
    const int socket_;
    int fd_ = -1;
    bool tried_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // peer: the peer's address; countedAs: the client it was counted under
    // (CountPeer), or empty when it is not counted.
    Connection(ConnectionSocket socket, Shared& shared, std::string peer, std::string countedAs)
        : stream_(std::move(socket)),
          deadlineTimer_(stream_.get_executor()),
          shared_(shared),
          peer_(std::move(peer)),
          peerAddress_(CanonicalAddress(peer_).ValueOr(peer_)),
          countedAs_(std::move(countedAs)) {
        ++shared_.connections;
    }
    ~Connection() {
        EndServing();
        --shared_.connections;
        const std::scoped_lock guard(shared_.liveLock);
        shared_.live.erase(this);
        LeaveQuietLocked();
        if (!countedAs_.empty())
            shared_.UncountPeerLocked(countedAs_);
    }

    // From any thread: closes a quiet connection to make room for a new one.
    void Evict() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
    }

    // The caller holds liveLock.
    void LeaveQuietLocked() {
        if (!quiet_)
            return;
        (quietPrev_ != nullptr ? quietPrev_->quietNext_ : shared_.quietFirst) = quietNext_;
        (quietNext_ != nullptr ? quietNext_->quietPrev_ : shared_.quietLast) = quietPrev_;
        quietPrev_ = quietNext_ = nullptr;
        --shared_.quietCount;
        quiet_ = false;
    }

    // The connection enters the live list from its own strand, once it is
    // whole and owned: a drain or stop that walks the list meanwhile either
    // finds it there or has already said so in the flags it reads here.
    void Start() {
        bool stopping = false;
        {
            // With the stop's flag under the same lock: either the stop waits
            // for this connection to enter, or the connection sees the stop.
            const std::scoped_lock guard(shared_.liveLock);
            stopping = shared_.stopping.load();
            if (!stopping)
                ++shared_.entering;
        }
        if (stopping)
            return Close();
        try {
            asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
                bool stopping = false;
                {
                    const std::scoped_lock guard(self->shared_.liveLock);
                    stopping = self->shared_.stopping.load();
                    if (!stopping)
                        self->shared_.live.insert(self.get());
                }
                --self->shared_.entering;
                if (stopping)
                    return self->Close();
                self->WaitForRequest();
            });
        } catch (...) {
            --shared_.entering;
            throw;
        }
    }

    // From any thread: ends the wait of a connection waiting for a next request.
    // The wait is cancelled rather than the socket closed: a read that has
    // already taken the first bytes of a request completes, and it is served.
    void CloseIfIdle() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            if (self->idle_)
                self->stream_.socket().cancel(ec);
        });
    }

    // From any thread: closes the socket on the connection's strand, then counts done down.
    void Abort(std::latch& done) {
        asio::post(stream_.get_executor(), [self = shared_from_this(), &done] {
            beast::error_code ec;
            self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
            self->stream_.socket().close(ec);
            self->StopDeadline();
            done.count_down();
        });
    }

  private:
    void WaitForRequest() {
        EnterQuiet();
        parser_.emplace(std::piecewise_construct, std::make_tuple(),
                        std::make_tuple(FieldAllocator(fieldMemory_)));
        parser_->header_limit(static_cast<std::uint32_t>(shared_.limits.HeaderLimit));
        parser_->body_limit(shared_.limits.BodyLimit);
        if (buffer_.size() > 0) {
            ReadRequest();
            return;
        }
        // Once the listener is closed, a connection with no request on its way is closed.
        beast::error_code ec;
        if (shared_.closing && stream_.socket().available(ec) == 0)
            return Close();
        // An idle keep-alive connection waits for the first byte of its next request.
        idle_ = true;
        SetDeadline(shared_.limits.IdleKeepAlive);
        stream_.async_read_some(
            buffer_.prepare(4096),
            Bound([self = shared_from_this()](beast::error_code ec, std::size_t n) {
                self->idle_ = false;
                // A drain's cancel can come before the read
                // took bytes that had already arrived.
                beast::error_code ignored;
                if (ec == asio::error::operation_aborted && self->shared_.closing &&
                    !self->shared_.stopping && self->stream_.socket().available(ignored) > 0)
                    return self->ReadRequest();
                if (ec)
                    return self->Close();
                self->buffer_.commit(n);
                self->ReadRequest();
            }));
    }

    // Quiet: waiting for a request, or for the rest of its header. On the strand.
    void EnterQuiet() {
        const std::scoped_lock guard(shared_.liveLock);
        if (quiet_)
            return;
        quietPrev_ = shared_.quietLast;
        quietNext_ = nullptr;
        (quietPrev_ != nullptr ? quietPrev_->quietNext_ : shared_.quietFirst) = this;
        shared_.quietLast = this;
        ++shared_.quietCount;
        quiet_ = true;
    }
    void LeaveQuiet() {
        const std::scoped_lock guard(shared_.liveLock);
        LeaveQuietLocked();
    }

    void ReadRequest() {
        SetDeadline(shared_.limits.RequestReadTime);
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
            buffer_.consume(used);
            headerBytes_ += used;
            if (headerBytes_ > shared_.limits.HeaderLimit)
                return OnRead(http::error::header_limit);
            if (ec == http::error::need_more)
                break;
            if (ec)
                return OnRead(ec);
            if (parser_->is_header_done()) {
                LeaveQuiet();
                if (!HeaderIsSound()) {
                    return Refuse("framing", 400, "Bad Request",
                                  "The request's header is not valid.");
                }
                return ReadBody();
            }
        }
        stream_.async_read_some(
            buffer_.prepare(4096),
            Bound([self = shared_from_this()](beast::error_code ec, std::size_t n) {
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
            }));
    }

    // Beast takes a body framed by a Transfer-Encoding whose last coding is not
    // chunked by its Content-Length, and the rest as a next request; an HTTP/1.1
    // request names exactly one Host.
    bool HeaderIsSound() const {
        const auto& header = parser_->get();
        if (HasTransferEncoding(header) && FinalCoding(header) != "chunked")
            return false;
        if (header.version() >= 11) {
            const auto hosts = header.equal_range(http::field::host);
            if (std::distance(hosts.first, hosts.second) != 1)
                return false;
        }
        return true;
    }

    void ReadBody() {
        http::async_read(stream_, buffer_, *parser_,
                         Bound([self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->OnRead(ec);
                         }));
    }

    void OnRead(beast::error_code ec) {
        if (ec == http::error::header_limit) {
            return Refuse("header_too_large", 431, "Request Header Fields Too Large",
                          "The request's header is too large.");
        }
        if (ec == http::error::body_limit) {
            return Refuse("body_too_large", 413, "Content Too Large",
                          "The request's body is too large.");
        }
        if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
            ec == asio::error::eof || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset) {
            return Close();
        }
        if (ec)
            return Refuse("malformed", 400, "Bad Request", "The request could not be read.");
        ClearDeadline();
        TRequest request;
        bool keepAlive = false;
        bool head = false;
        unsigned version = 11;
        try {
            auto req = parser_->release();
            request.Method = std::string(req.method_string());
            head = req.method() == http::verb::head;
            const auto host = req.find(http::field::host);
            const std::optional<std::string> path = OriginPath(
                std::string_view(req.target().data(), req.target().size()),
                host == req.end() ? std::string_view()
                                  : std::string_view(host->value().data(), host->value().size()));
            if (!path) {
                return Refuse("other_server", 400, "Bad Request",
                              "The request's target names another server.");
            }
            request.Target = *path;
            std::vector<std::string> forwardedFor;
            std::vector<std::string> forwardedProto;
            for (const auto& field : req) {
                if (field.name() == http::field::cookie) {
                    if (!request.Cookie.empty())
                        request.Cookie += "; ";
                    request.Cookie.append(field.value().data(), field.value().size());
                } else if (beast::iequals(field.name_string(), "X-Forwarded-For")) {
                    forwardedFor.emplace_back(field.value());
                } else if (beast::iequals(field.name_string(), "X-Forwarded-Proto")) {
                    forwardedProto.emplace_back(field.value());
                }
            }
            request.Body = std::move(req.body());
            const TCidrList& trusted = shared_.options->TrustedProxies;
            request.PeerIp =
                forwardedFor.empty() ? peerAddress_ : ClientAddress(peer_, forwardedFor, trusted);
            request.Secure =
                shared_.options->CookieSecure || ForwardedHttps(peer_, forwardedProto, trusted);
            keepAlive = req.keep_alive();
            version = req.version();
        } catch (const std::exception&) {
            return Refuse("no_room", 500, "Something went wrong",
                          "The request could not be taken.");
        }
        // An event may wait for its session's earlier requests: should its
        // browser close the connection meanwhile, it is not run. The site
        // holds the link only when the event waits.
        try {
            if (request.Method == "POST")
                request.Client = std::make_shared<PeerLink>(stream_.socket().native_handle());
        } catch (const std::exception&) {
            // Not looked at: it runs whatever its browser does.
        }
        TReply reply;
        bool tooMany = false;
        try {
            // What the access log and the metrics hear of, when they listen.
            std::shared_ptr<const TRequest> heard;
            if (shared_.options->OnAnswer) {
                auto copy = std::make_shared<TRequest>();
                copy->Method = request.Method;
                copy->Target = request.Target.substr(0, request.Target.find('?'));
                copy->PeerIp = request.PeerIp;
                heard = std::move(copy);
            }
            // Behind a trusted proxy the connections are the proxy's: what one
            // browser holds is counted in its requests being served instead.
            std::shared_ptr<const std::string> forwarded;
            if (countedAs_.empty() && request.PeerIp != peerAddress_) {
                auto client = std::make_shared<const std::string>(
                    ClientOf(request.PeerIp, shared_.limits.ClientPrefixV6));
                if (shared_.CountPeer(*client)) {
                    forwarded = std::shared_ptr<const std::string>(
                        client.get(), [client, &shared = shared_](const std::string*) {
                            const std::scoped_lock guard(shared.liveLock);
                            shared.UncountPeerLocked(*client);
                        });
                } else {
                    tooMany = true;
                }
            }
            reply = [self = shared_from_this(), keepAlive, version, heard, head, forwarded,
                     arrived = std::chrono::steady_clock::now()](TResponse&& r) {
                try {
                    // A request still running when the stop cut it short:
                    // whatever its handler made of the cut exchange, the
                    // browser learns it was not served.
                    const bool cut = self->shared_.cut;
                    if (cut) {
                        r = ErrorResponse(503, "Server stopped",
                                          "The server stopped before this request was finished. "
                                          "Please try again.");
                    }
                    const int status = r.Status;
                    if (r.Dropped) {
                        if (heard) {
                            self->shared_.options->OnAnswer(TAnswerRecord{
                                heard->Method, heard->Target, heard->PeerIp, status, 0,
                                std::chrono::steady_clock::now() - arrived, false});
                        }
                        asio::dispatch(self->stream_.get_executor(), [self] { self->Close(); });
                        return;
                    }
                    // No answer to HEAD carries a body, whoever made it.
                    if (head)
                        r.NoBody = true;
                    TOutgoing out =
                        Outgoing(std::move(r), version, keepAlive && !self->shared_.closing);
                    if (heard) {
                        self->shared_.options->OnAnswer(TAnswerRecord{
                            heard->Method, heard->Target, heard->PeerIp, status, out.BodySize(),
                            std::chrono::steady_clock::now() - arrived, status == 503 && !cut});
                    }
                    asio::dispatch(
                        self->stream_.get_executor(),
                        [self, out = std::move(out)]() mutable { self->Write(std::move(out)); });
                } catch (...) {
                    // Boundary: the answer, given from whichever thread served
                    // the request, never throws back into the site. No room
                    // even for it (or the program's OnAnswer failed): the
                    // connection is closed instead.
                    try {
                        asio::post(self->stream_.get_executor(), [self] { self->Close(); });
                    } catch (const std::bad_alloc&) {
                        // Not even that: the connection ends with the server.
                    }
                }
            };
        } catch (const std::exception&) {
            return Refuse("no_room", 500, "Something went wrong",
                          "The request could not be taken.");
        }
        if (!IsProbe(request.Target))
            BeginServing();
        if (tooMany) {
            TResponse busy = ErrorResponse(503, "Server busy",
                                           "Too many requests from your address are being served. "
                                           "Please try again in a moment.");
            busy.Headers.emplace_back("Retry-After", "10");
            return reply(std::move(busy));
        }
        shared_.site->Submit(std::move(request), std::move(reply));
    }

    // On the strand: from a complete request to its answer written (or the
    // connection's end).
    void BeginServing() {
        serving_ = true;
        shared_.Touch();
        ++shared_.serving;
    }
    void EndServing() {
        if (!serving_)
            return;
        serving_ = false;
        shared_.Touch();
        --shared_.serving;
    }

    // A request refused before it reaches the site; reason is a word for the
    // log and metrics.
    void Refuse(std::string_view reason, int status, std::string_view title,
                std::string_view text) {
        try {
            if (shared_.options->OnRefusal)
                shared_.options->OnRefusal(reason, status, peerAddress_);
        } catch (const std::exception&) {
            // The program's count of it failed: the refusal is written all the same.
        }
        try {
            Write(Outgoing(ErrorResponse(status, title, text), 11, false));
        } catch (const std::exception&) {
            Close();
        }
    }

    // The answer's head and body go in one write; the next request is read
    // only once it is written.
    void Write(TOutgoing&& out) {
        if (shared_.stopping)
            return Close();
        out_ = std::move(out);
        SetDeadline(shared_.limits.RequestReadTime);
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(out_.Head), out_.Page.empty()
                                         ? asio::buffer(out_.Body)
                                         : asio::buffer(out_.Page.data(), out_.Page.size())};
        asio::async_write(stream_, buffers,
                          Bound([self = shared_from_this()](beast::error_code ec, std::size_t) {
                              const bool keepAlive = self->out_.KeepAlive;
                              // A page's buffer goes back to this thread's spares.
                              self->out_ = TOutgoing();
                              self->EndServing();
                              if (ec)
                                  return self->Close();
                              if (keepAlive)
                                  return self->WaitForRequest();
                              self->Linger();
                          }));
    }

    // After a refusal: stop sending and read what the client still sends for a
    // moment, so that it sees the answer rather than a reset.
    void Linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        SetDeadline(std::chrono::seconds(1));
        DrainSome();
    }
    void DrainSome() {
        buffer_.clear();
        stream_.async_read_some(
            buffer_.prepare(16384),
            Bound([self = shared_from_this()](beast::error_code ec, std::size_t n) {
                // Counted in the bytes read, not the reads.
                if (ec || (self->drained_ += n) > 1024 * 1024)
                    return self->Close();
                self->DrainSome();
            }));
    }

    void Close() {
        LeaveQuiet();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
        StopDeadline();
    }

    // The time limit of the read or write under way, kept by the connection
    // itself rather than per operation: setting it is a clock reading, and
    // the one timer, armed at the earliest deadline, moves on when it fires
    // early. At the deadline the connection is closed, which ends the
    // operation under way as a failure. On the strand.
    void SetDeadline(std::chrono::steady_clock::duration limit) {
        deadline_ = std::chrono::steady_clock::now() + limit;
        if (!timerArmed_ || armedFor_ > deadline_)
            ArmDeadline();
    }
    // No limit until the next SetDeadline (the request is with the site).
    void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
    void StopDeadline() {
        ClearDeadline();
        if (timerArmed_) {
            ++timerRound_;  // the cancelled wait's end changes nothing
            timerArmed_ = false;
            deadlineTimer_.cancel();
        }
    }
    void ArmDeadline() {
        const std::uint64_t round = ++timerRound_;
        timerArmed_ = true;
        armedFor_ = deadline_;
        deadlineTimer_.expires_at(deadline_);
        deadlineTimer_.async_wait([weak = weak_from_this(), round](const beast::error_code&) {
            const auto self = weak.lock();
            if (!self || round != self->timerRound_)
                return;  // a wait since replaced or stopped, or the connection gone
            self->timerArmed_ = false;
            if (self->deadline_ == std::chrono::steady_clock::time_point::max())
                return;  // nothing under way has a limit
            if (std::chrono::steady_clock::now() < self->deadline_)
                return self->ArmDeadline();  // the limit moved on meanwhile
            self->Close();
        });
    }

    // The state of the read or write under way: one at a time, with at most
    // the hand-over of its end to the strand beside it. Before the stream, so
    // that it goes after any operation the stream still holds.
    using HandlerMemory = net::THandlerMemory<2, 512>;
    HandlerMemory handlerMemory_;
    // A handler of a read or write, its state kept in the connection's blocks:
    // it holds the connection, so the blocks outlive its operation.
    template <class Handler>
    net::TMemoryHandler<HandlerMemory, Handler> Bound(Handler handler) {
        return net::BindMemory(handlerMemory_, std::move(handler));
    }

    ConnectionStream stream_;
    // The limit of the read or write under way (SetDeadline); on the strand.
    ConnectionTimer deadlineTimer_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point armedFor_{};
    std::uint64_t timerRound_ = 0;
    bool timerArmed_ = false;
    Shared& shared_;
    beast::flat_buffer buffer_;
    TOutgoing out_;            // the answer being written, on the strand
    FieldMemory fieldMemory_;  // before the parser, which holds fields in it
    std::optional<RequestParser> parser_;
    std::string peer_;
    // The peer in canonical form: the browser's address when nothing is forwarded.
    const std::string peerAddress_;
    const std::string countedAs_;
    // In the quiet list, between its neighbours there; guarded by liveLock
    // (read on the strand).
    bool quiet_ = false;
    Connection* quietPrev_ = nullptr;
    Connection* quietNext_ = nullptr;
    std::size_t drained_ = 0;
    std::size_t headerBytes_ = 0;
    bool idle_ = false;     // waiting for the first byte of a next request; on the strand
    bool serving_ = false;  // counted in Shared::serving; on the strand
};

std::shared_ptr<Connection> Shared::TakeQuietest() {
    const std::scoped_lock guard(liveLock);
    while (quietFirst != nullptr) {
        Connection* c = quietFirst;
        c->LeaveQuietLocked();
        if (auto owner = c->weak_from_this().lock())
            return owner;
    }
    return nullptr;
}

thread_local bool onIoThread = false;

// Asio's strands share a fixed pool of mutexes, each made the first time a
// strand picks it and kept until the server ends. Made one by one by later
// connections, each would sit between the blocks of sessions, on an I/O
// thread's heap, and keep a page resident after those sessions have gone; made
// here, at start-up, they sit with the server's own memory. The pool takes a
// strand's mutex by a hash, and this many strands reach every mutex of it.
void MakeStrandMutexes(asio::io_context& ioc) {
    constexpr int kStrands = 1024;
    for (int i = 0; i < kStrands; ++i) (void)asio::make_strand(ioc);
}

}  // namespace

struct TWebServer::Impl {
    Impl(TIWServerControllerBase& controller, TServerOptions opts)
        : options(std::move(opts)),
          workers(options.Limits.MaxEventsRunning),
          site(controller, options, &workers, options.EventsOnWorkers ? nullptr : &tasks),
          acceptor(asio::make_strand(ioc)),
          keepRunning(asio::make_work_guard(ioc)) {
        // Sessions come and go by the thousand; what they freed must be able to
        // leave the process (see Sweep).
        rtl::SetMemoryPolicy(options.Memory);
        shared.site = &site;
        shared.options = &options;
        shared.limits = options.Limits;
        port = options.Port < 0 ? controller.Settings.Port : options.Port;
        beast::error_code ec;
        const auto address = asio::ip::make_address(options.Address, ec);
        if (ec)
            throw rtl::Exception("Invalid listening address " + options.Address);
        const tcp::endpoint ep(address, static_cast<unsigned short>(port));
        acceptor.open(ep.protocol(), ec);
        if (!ec)
            acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(ep, ec);
        if (ec == asio::error::address_in_use) {
            throw rtl::Exception("Could not bind socket. Address and port already in use.");
        }
        if (!ec)
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            throw rtl::Exception("Could not listen on port " + std::to_string(port) + ": " +
                                 ec.message());
        port = acceptor.local_endpoint(ec).port();
        MakeStrandMutexes(ioc);
        Accept();
        const int n = std::max(1, options.Limits.IoThreads);
        for (int i = 0; i < n; ++i) io.emplace_back([this] { RunIo(); });
        // The store's connections are served by the I/O threads from now on,
        // so that a change is stored and answered with no hop between threads;
        // connected before the constructor returns.
        if (options.SessionStore)
            options.SessionStore->RunOn(ioc, std::chrono::seconds(2));
        sweeper = std::jthread([this](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            while (!stop.stop_requested()) {
                cv.wait_for(lock, stop, options.SweepInterval, [] { return false; });
                if (!stop.stop_requested())
                    Sweep();
            }
        });
    }

    // Ends the idle sessions. After a sweep that ended many, their memory goes
    // back to the system (rtl/memory.h): first the threads give back the blocks
    // each keeps for itself (the allocator's cache, Asio's cache of handler
    // memory), which lie among the freed sessions' blocks and would keep their
    // pages resident: the idle workers end, the I/O threads are renewed.
    std::size_t Sweep() {
        const std::size_t ended = site.SweepIdleSessions();
        if (ended >= rtl::MemoryPolicy().ManySessionsEnded) {
            workers.EndIdleWorkers();
            RenewIoThreads();
            rtl::GiveBackFreedMemory();
        }
        return ended;
    }

    // The new threads are made first, so that a failure leaves the old ones
    // serving. Then the old ones finish the handlers they are in and end, and
    // the new ones take the queue over; a handler waits meanwhile for well
    // under a millisecond. Not on an I/O thread: it would wait for itself.
    void RenewIoThreads() noexcept {
        if (onIoThread)
            return;
        const std::scoped_lock guard(ioLock);
        if (stopped)
            return;
        // Outlives this call: the new threads read it after it returns.
        struct Start {
            std::latch open{1};
            bool run = false;  // written before open
        };
        auto start = std::make_shared<Start>();
        std::vector<std::thread> fresh;
        try {
            for (std::size_t i = 0; i < io.size(); ++i) {
                fresh.emplace_back([this, start] {
                    start->open.wait();
                    if (start->run)
                        RunIo();
                });
            }
        } catch (const std::exception&) {
            // A thread could not be started: the running ones go on.
            start->open.count_down();
            for (auto& t : fresh) t.join();
            return;
        }
        ioc.stop();
        for (auto& t : io) t.join();
        ioc.restart();
        start->run = true;
        start->open.count_down();
        io.swap(fresh);
    }

    // An exception that leaves a handler on an I/O thread ends only that handler;
    // the thread goes on serving.
    void RunIo() {
        onIoThread = true;
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (...) {
                // Boundary: an I/O thread's top. A handler's failure is logged
                // and the thread goes back to the loop.
                try {
                    if (options.Log)
                        options.Log("event=io_handler_failed");
                    else
                        std::fputs("event=io_handler_failed\n", stderr);
                } catch (...) {
                    // Still the thread's top: the program's log sink let nothing through.
                }
            }
        }
    }

    void Accept() {
        const ConnectionExecutor strand = asio::make_strand(ioc.get_executor());
        acceptor.async_accept(strand, [this](beast::error_code ec, ConnectionSocket s) {
            if (ec == asio::error::operation_aborted)
                return;
            // A connection taken just before a drain closed the acceptor is
            // served like those the drain takes itself; after Stop it is not.
            if (!acceptor.is_open() && (ec || shared.stopping))
                return;
            if (!ec) {
                acceptPause = std::chrono::milliseconds(0);
                try {
                    Admit(std::move(s));
                } catch (const std::exception&) {
                    // No room for the connection: its socket is closed as it goes.
                }
            }
            if (!acceptor.is_open())
                return;
            if (ec)
                return PauseThenAccept();
            Accept();
        });
    }

    // After a failed accept (out of file descriptors, most often, and the
    // connection still waiting) the next try waits a moment, longer each time
    // up to a second, instead of failing again at once in a loop.
    void PauseThenAccept() {
        acceptPause = std::clamp(acceptPause * 2, std::chrono::milliseconds(10),
                                 std::chrono::milliseconds(1'000));
        acceptTimer.expires_after(acceptPause);
        acceptTimer.async_wait([this](beast::error_code ec) {
            if (!ec && acceptor.is_open())
                Accept();
        });
    }

    void Admit(ConnectionSocket s) {
        beast::error_code ec;
        std::string peer;
        const auto ep = s.remote_endpoint(ec);
        if (!ec)
            peer = ep.address().to_string();
        const bool counted = !peer.empty() && !options.TrustedProxies.Contains(peer) &&
                             !(options.UncountedPeer && options.UncountedPeer(peer));
        // Counted per client: the address, or its IPv6 network.
        const std::string client = counted ? ClientOf(peer, options.Limits.ClientPrefixV6) : "";
        if (counted && !shared.CountPeer(client)) {
            s.close(ec);
            return;
        }
        auto uncount = [&] {
            if (counted) {
                const std::scoped_lock guard(shared.liveLock);
                shared.UncountPeerLocked(client);
            }
        };
        // At the cap, the connection quiet the longest makes room.
        if (shared.connections.load() >= options.Limits.MaxConnections) {
            std::shared_ptr<Connection> quietest = shared.TakeQuietest();
            if (!quietest) {
                uncount();
                s.close(ec);
                return;
            }
            quietest->Evict();
        }
        try {
            std::make_shared<Connection>(std::move(s), shared, peer, client)->Start();
        } catch (...) {
            uncount();
            throw;
        }
    }

    // On the acceptor's strand, after any accept handler in progress: a
    // connection accepted before the close is in the live set afterwards.
    // takeWaiting: the connections the system has completed but not yet handed
    // over are taken first and served, instead of being reset by the close.
    void CloseAcceptor(bool takeWaiting) noexcept {
        if (acceptorClosed.exchange(true))
            return;
        std::promise<void> closed;
        asio::post(acceptor.get_executor(), [this, &closed, takeWaiting] {
            beast::error_code ec;
            if (takeWaiting)
                acceptor.non_blocking(true, ec);
            for (std::size_t i = 0; takeWaiting && !ec && i < options.Limits.MaxConnections; ++i) {
                ConnectionSocket s(asio::make_strand(ioc.get_executor()));
                acceptor.accept(s, ec);
                if (!ec) {
                    try {
                        Admit(std::move(s));
                    } catch (const std::exception&) {
                        // No room for the connection: its socket is closed as it goes.
                    }
                }
            }
            acceptTimer.cancel();
            acceptor.close(ec);
            closed.set_value();
        });
        closed.get_future().wait();
    }

    // Owners are taken under the lock but dropped after it: the last owner's
    // destructor takes the same lock.
    std::vector<std::shared_ptr<Connection>> OpenConnections() {
        std::vector<std::shared_ptr<Connection>> open;
        const std::scoped_lock guard(shared.liveLock);
        for (Connection* c : shared.live) {
            if (auto self = c->weak_from_this().lock())
                open.push_back(std::move(self));
        }
        return open;
    }

    void BeginDrain() noexcept {
        if (shared.draining.exchange(true))
            return;
        site.SetDraining(options.HandOverOnDrain ? THealth::Leaving : THealth::Draining);
    }

    void Leave() noexcept {
        BeginDrain();
        site.SetDraining(THealth::Leaving);
    }

    void StopAccepting() noexcept {
        BeginDrain();
        if (shared.closing.exchange(true))
            return;
        CloseAcceptor(true);
        for (auto& c : OpenConnections()) c->CloseIfIdle();
    }

    bool Quiet(std::chrono::milliseconds quietFor) const noexcept {
        if (shared.serving.load() > 0)
            return false;
        const std::chrono::steady_clock::time_point last(
            std::chrono::steady_clock::duration(shared.lastServed.load()));
        return std::chrono::steady_clock::now() - last >= quietFor;
    }

    void Cut(std::chrono::milliseconds grace) noexcept {
        StopAccepting();
        if (shared.cut.exchange(true))
            return;
        if (options.OnCut)
            options.OnCut();
        const auto until = std::chrono::steady_clock::now() + grace;
        while (shared.connections.load() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    void Stop() noexcept {
        if (stopped.exchange(true))
            return;
        {
            const std::scoped_lock guard(shared.liveLock);
            shared.stopping = true;
        }
        sweeper.request_stop();
        if (sweeper.joinable())
            sweeper.join();
        CloseAcceptor(false);
        // A connection still on its way into the live list closes itself
        // there, as stopping is set; those already in it are closed below.
        for (int i = 0; i < 2000 && shared.entering.load() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<std::shared_ptr<Connection>> open = OpenConnections();
        // Every close has run before the I/O threads stop, or a socket would stay
        // open until the server object is destroyed.
        std::latch aborted(static_cast<std::ptrdiff_t>(open.size()));
        for (auto& c : open) c->Abort(aborted);
        open.clear();
        aborted.wait();
        site.Stop();
        // Each event waiting in a task ends its waits at once and runs to its
        // end on the I/O threads, which are still running.
        tasks.Stop();
        keepRunning.reset();
        workers.Stop();
        {
            const std::scoped_lock guard(ioLock);
            ioc.stop();
            for (auto& t : io) {
                if (t.joinable())
                    t.join();
            }
            // What was ready to run when the threads stopped (an accept that
            // completed as the acceptor closed, say) runs now, so that no
            // socket it holds stays open until the server is destroyed: with
            // stopping set, each closes its connection.
            try {
                ioc.restart();
                ioc.poll();
            } catch (...) {
                // Boundary: the stop's last handlers run here as on an I/O
                // thread's top, and the stop goes on whatever one of them throws.
            }
        }
        site.EndAllSessions();
    }

    TServerOptions options;
    TWorkerPool workers;
    TSite site;
    Shared shared;
    std::atomic<bool> stopped{false};
    std::atomic<bool> acceptorClosed{false};
    // When the I/O threads last ran a beat that IoThreadsAnswering posted.
    std::atomic<std::chrono::steady_clock::rep> ioBeat{
        std::chrono::steady_clock::now().time_since_epoch().count()};
    int port = 0;
    asio::io_context ioc;        // after the members its handlers use, so it goes first
    net::TLoopTasks tasks{ioc};  // the events' tasks, on ioc: gone before it
    tcp::acceptor acceptor;
    asio::steady_timer acceptTimer{acceptor.get_executor()};  // on the acceptor's strand
    std::chrono::milliseconds acceptPause{0};
    // The I/O threads run until Stop ends them, even while no operation is
    // pending, so that the closes Stop posts always run.
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning;
    std::mutex ioLock;  // over io, and over the stopping and restarting of ioc
    std::vector<std::thread> io;
    std::jthread sweeper;
};

TWebServer::TWebServer(TIWServerControllerBase& controller, TServerOptions options)
    : impl_(std::make_unique<Impl>(controller, std::move(options))) {}

TWebServer::~TWebServer() {
    Stop();
}

void TWebServer::BeginDrain() noexcept {
    impl_->BeginDrain();
}

void TWebServer::Leave() noexcept {
    impl_->Leave();
}

void TWebServer::StopAccepting() noexcept {
    impl_->StopAccepting();
}

bool TWebServer::Quiet(std::chrono::milliseconds quietFor) const noexcept {
    return impl_->Quiet(quietFor);
}

bool TWebServer::Drained() const noexcept {
    return impl_->shared.connections.load() == 0;
}

void TWebServer::Cut(std::chrono::milliseconds grace) noexcept {
    impl_->Cut(grace);
}

void TWebServer::Stop() noexcept {
    impl_->Stop();
}

void TWebServer::WriteUnstored() noexcept {
    impl_->site.WriteUnstored();
}

std::size_t TWebServer::Unstored() const {
    return impl_->site.Unstored();
}

int TWebServer::Port() const {
    return impl_->port;
}

std::size_t TWebServer::SessionCount() const {
    return impl_->site.SessionCount();
}

std::size_t TWebServer::QuietConnections() const {
    const std::scoped_lock guard(impl_->shared.liveLock);
    return impl_->shared.quietCount;
}

std::size_t TWebServer::WaitingRequests() const {
    return impl_->site.WaitingRequests();
}

std::size_t TWebServer::EventsRunning() const {
    return impl_->site.EventsRunning();
}

bool TWebServer::IoThreadsAnswering(std::chrono::milliseconds within) noexcept {
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::duration last(impl_->ioBeat.load());
    try {
        asio::post(impl_->ioc, [impl = impl_.get()] {
            impl->ioBeat.store(std::chrono::steady_clock::now().time_since_epoch().count());
        });
    } catch (const std::bad_alloc&) {
        // Out of memory: the beat is not posted, and a later call says so.
    }
    return now - std::chrono::steady_clock::time_point(last) <= within;
}

std::size_t TWebServer::SweepIdleSessions() {
    return impl_->Sweep();
}

}  // namespace web
