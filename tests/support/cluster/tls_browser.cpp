/*
 * Sends HTTP/1.1 requests over a single blocking socket, TLS or plain, and keeps the cookies and
 * the last page between them. Get and Post build the request text with Request and hand it to
 * TlsBrowser::Exchange, which opens a Connection when there is none and lets it write the bytes
 * and parse the answer. The type of the exception decides what follows a failure:
 * ClosedBeforeAnswer may lead to one resend, anything else goes to the caller. Event needs a page
 * kept by an earlier Open or Event, since its token comes from there.
 */
#include "tests/support/cluster/tls_browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "tests/support/beast_response.h"

namespace clustertest {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;

// The connection broke before any byte of the answer came: on a reused
// connection, the balancer closed it while idle.
class ClosedBeforeAnswer : public TransportError {
  public:
    using TransportError::TransportError;
};

std::string SystemError(int error) {
    return std::strerror(error);
}

// Takes the oldest entry of the thread's OpenSSL error queue, or errno when the queue is empty
// because the failure came from the socket. Callers clear the queue before the OpenSSL call they
// check, or a stale entry would be reported.
std::string SslError() {
    const unsigned long e = ERR_get_error();
    if (e == 0)
        return SystemError(errno);
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

}  // namespace

struct TlsTrust::Impl {
    ssl::context context{ssl::context::tls_client};
};

TlsTrust::TlsTrust(const std::string& caFile) : impl_(std::make_unique<Impl>()) {
    // Throws Boost's own system_error, not TransportError, when the file cannot be loaded.
    impl_->context.load_verify_file(caFile);
    // Without this the client context would finish the handshake whatever certificate it was
    // shown.
    impl_->context.set_verify_mode(ssl::verify_peer);
}

TlsTrust::~TlsTrust() = default;

// One connection, with blocking reads and writes bounded by the socket's own
// time limits: a browser waits for one answer at a time, so a thread that
// sleeps in recv costs one system call per read, where an event loop of its
// own for each connection costs several.
struct TlsBrowser::Connection {
    // Borrowed from the TlsTrust, which must outlive the browser's use of it.
    SSL_CTX* context;  // null: plain HTTP
    int fd = -1;
    SSL* tls = nullptr;
    // Received bytes not yet parsed; they stay with the connection from one read to the next.
    beast::flat_buffer buffer;
    // Zero matches a new socket, which has no time limit.
    std::chrono::milliseconds limit{0};  // the socket's time limit now
    // Above zero, the connection counts as reused, which is what permits a resend.
    int answered = 0;                    // answers read on this connection

    explicit Connection(SSL_CTX* c) : context(c) {
        // A write to a connection the balancer has closed is an error to
        // report, not the end of the process (OpenSSL writes with write()).
        static std::once_flag ignored;
        std::call_once(ignored, [] { signal(SIGPIPE, SIG_IGN); });
    }
    ~Connection() {
        if (tls != nullptr)
            SSL_free(tls);
        // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it.
        if (fd >= 0)
            ::close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sets both socket limits, skipping the system calls when the limit is unchanged. 1500 ms
    // becomes tv_sec 1 and tv_usec 500 * 1000 = 500000.
    void Limit(std::chrono::milliseconds wait) {
        if (wait == limit)
            return;
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        limit = wait;
    }

    // On a throw the socket and TLS state stay in the members for the destructor to release, so
    // the caller has to drop the connection.
    void Open(const std::string& source, const std::string& host, int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw TransportError("socket: " + SystemError(errno));
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays 0, so the system picks a local port on the source address.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
            throw TransportError("bind to " + source + ": " + SystemError(errno));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        // Takes a numeric IPv4 address; no name is looked up.
        inet_pton(AF_INET, host.c_str(), &to.sin_addr);
        // Bounds the connect and the handshake too.
        Limit(std::chrono::seconds(10));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            throw TransportError("connect to " + host + ":" + std::to_string(port) + ": " +
                                 SystemError(errno));
        // Plain HTTP ends here with tls still null, which is how the reads and writes choose their
        // path.
        if (context == nullptr)
            return;
        tls = SSL_new(context);
        if (tls == nullptr || SSL_set_fd(tls, fd) != 1)
            throw TransportError("TLS: " + SslError());
        ERR_clear_error();
        if (SSL_connect(tls) != 1)
            throw TransportError("TLS handshake: " + SslError());
    }

    // Goes on from `done` after a short write. A failure is thrown as ClosedBeforeAnswer because
    // no part of this request's answer has been read yet.
    void WriteAll(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n;
            if (tls != nullptr) {
                ERR_clear_error();
                n = SSL_write(tls, bytes.data() + done, static_cast<int>(bytes.size() - done));
                if (n <= 0)
                    throw ClosedBeforeAnswer("write: " + SslError());
            } else {
                n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    throw ClosedBeforeAnswer("write: " + SystemError(errno));
            }
            done += static_cast<std::size_t>(n);
        }
    }

    enum class Read { Data, End, TimedOut, Failed };

    // Reads what has come into the buffer, waiting up to the socket's limit.
    Read ReadSome(std::string& why) {
        // The space becomes readable only through commit, so a retry after EINTR can use it again.
        const auto space = buffer.prepare(64 * 1024);
        for (;;) {
            if (tls != nullptr) {
                ERR_clear_error();
                const int n = SSL_read(tls, space.data(), static_cast<int>(space.size()));
                if (n > 0) {
                    buffer.commit(static_cast<std::size_t>(n));
                    return Read::Data;
                }
                const int e = SSL_get_error(tls, n);
                // Copied at once, before a later call can change it.
                const int saved = errno;
                // ZERO_RETURN is the peer's TLS close; SYSCALL with a result of 0 and no errno is
                // a stream that ended without one. Both are an end, and Exchange decides whether
                // the answer was complete.
                if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && n == 0 && saved == 0))
                    return Read::End;
                // The socket blocks, so EAGAIN means its time limit ran out; OpenSSL reports that
                // as a wish to read again.
                if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_SYSCALL) &&
                    (saved == EAGAIN || saved == EWOULDBLOCK))
                    return Read::TimedOut;
                if (e == SSL_ERROR_SYSCALL && saved == EINTR)
                    continue;
                why = e == SSL_ERROR_SYSCALL ? SystemError(saved) : SslError();
                return Read::Failed;
            }
            const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
            if (n > 0) {
                buffer.commit(static_cast<std::size_t>(n));
                return Read::Data;
            }
            if (n == 0)
                return Read::End;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return Read::TimedOut;
            why = SystemError(errno);
            return Read::Failed;
        }
    }

    // Each read waits at most `wait`.
    THttpResponse Exchange(const std::string& request, std::chrono::milliseconds wait) {
        Limit(wait);
        WriteAll(request);
        http::response_parser<http::string_body> parser;
        // A body over 16 MiB makes the parser fail, and the exchange ends in a TransportError.
        parser.body_limit(16 * 1024 * 1024);
        // Without eager, put would stop after the header instead of going on into the body.
        parser.eager(true);
        while (!parser.is_done()) {
            if (buffer.size() > 0) {
                beast::error_code ec;
                const std::size_t used = parser.put(buffer.data(), ec);
                buffer.consume(used);
                // need_more only says that the bytes so far end inside the message.
                if (ec && ec != http::error::need_more)
                    throw TransportError("read: " + ec.message());
                // Parses again without reading only while the parser makes progress. If it took
                // nothing, the buffer holds an unfinished piece, and trying again before more
                // bytes arrive would loop for ever.
                if (parser.is_done() || (used > 0 && buffer.size() > 0))
                    continue;
            }
            std::string why;
            switch (ReadSome(why)) {
                case Read::Data:
                    break;
                case Read::TimedOut:
                    throw TransportError("no answer within " + std::to_string(wait.count()) +
                                         " ms");
                case Read::End: {
                    if (!parser.got_some())
                        throw ClosedBeforeAnswer("read: end of stream");
                    beast::error_code ec;
                    // An answer with neither a length nor chunks ends where the connection does,
                    // and put_eof completes it. One cut short of its stated length gives an error
                    // instead.
                    parser.put_eof(ec);
                    if (ec || !parser.is_done())
                        throw TransportError("read: end of stream within the answer");
                    break;
                }
                case Read::Failed:
                    if (!parser.got_some())
                        throw ClosedBeforeAnswer("read: " + why);
                    throw TransportError("read: " + why);
            }
        }
        ++answered;
        return web::FromBeastResponse(parser.release());
    }
};

TlsBrowser::TlsBrowser(TlsTrust* trust, std::string sourceAddress, std::string host, int port)
    : trust_(trust), source_(std::move(sourceAddress)), host_(std::move(host)), port_(port) {}

TlsBrowser::~TlsBrowser() = default;

// Makes at most two attempts. If a reused connection closes first, attempt 0 drops it and counts a
// resend; attempt 1 opens a new one, where `reused` is false, so a second failure is thrown.
THttpResponse TlsBrowser::Exchange(const std::string& request) {
    for (int attempt = 0;; ++attempt) {
        if (!connection_) {
            connection_ = std::make_unique<Connection>(
                trust_ != nullptr ? trust_->impl().context.native_handle() : nullptr);
            try {
                connection_->Open(source_, host_, port_);
            } catch (...) {
                // A connection that failed to open must not be found by the next request, which
                // would write to it.
                connection_.reset();
                throw;
            }
        }
        // Read before the exchange, which raises the count when it succeeds.
        const bool reused = connection_->answered > 0;
        try {
            THttpResponse r = connection_->Exchange(request, Wait);
            if (!r.KeepAlive)
                connection_.reset();
            KeepCookies(r);
            return r;
        } catch (const ClosedBeforeAnswer&) {
            connection_.reset();
            if (!reused || attempt > 0)
                throw;
            ++resent_;
        } catch (...) {
            // The rest of a late or broken answer could still arrive here and be taken for the
            // answer to the next request.
            connection_.reset();
            throw;
        }
    }
}

// For "sid=abc; Path=/" the '=' is at 3 and the ';' at 7, so the name is "sid" and the value the 3
// characters "abc". A later line for the same name replaces the earlier one; attributes are kept
// in the line but not acted on.
void TlsBrowser::KeepCookies(const THttpResponse& r) {
    for (const auto& [name, line] : r.Headers) {
        if (name != "set-cookie")
            continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::size_t end = line.find(';', eq);
        cookies_[line.substr(0, eq)] = {
            line.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1), line};
    }
}

std::string TlsBrowser::Request(const std::string& method, const std::string& target,
                                const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + ":" +
                      std::to_string(port_) + "\r\n";
    std::string cookie;
    for (const auto& [name, value] : cookies_) {
        // A cookie set to an empty value is not sent, though CookieLine still shows the line that
        // emptied it.
        if (value.first.empty())
            continue;
        cookie += (cookie.empty() ? "" : "; ") + name + "=" + value.first;
    }
    if (!cookie.empty())
        req += "Cookie: " + cookie + "\r\n";
    if (method == "POST") {
        req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
    }
    return req + "\r\n" + body;
}

THttpResponse TlsBrowser::Get(const std::string& target) {
    return Exchange(Request("GET", target, ""));
}

THttpResponse TlsBrowser::Post(const std::string& target, const std::string& formBody) {
    return Exchange(Request("POST", target, formBody));
}

// Keeps whatever answer comes, without looking at its status or following a redirect.
THttpResponse TlsBrowser::Open() {
    lastPage_ = Get("/");
    page_ = testsupport::HtmlPage(lastPage_.Body);
    return lastPage_;
}

THttpResponse TlsBrowser::Event(const std::string& event,
                                const std::map<std::string, std::string>& edits) {
    using testsupport::HttpClient;
    std::string body = "_token=" + HttpClient::UrlEncode(page_.Token()) +
                       "&_event=" + HttpClient::UrlEncode(event) + "&_args=";
    for (const auto& [name, value] : edits)
        body += "&" + HttpClient::UrlEncode(name) + "=" + HttpClient::UrlEncode(value);
    THttpResponse r = Post("/", body);
    if (r.Status == 303) {
        // The location goes into the request line unchanged, and only this one redirect is
        // followed.
        lastPage_ = Get(r.Header("location"));
        page_ = testsupport::HtmlPage(lastPage_.Body);
    } else {
        lastPage_ = r;
        page_ = testsupport::HtmlPage(r.Body);
    }
    return r;
}

// An unknown cookie and one with an empty value both give ""; CookieLine tells them apart.
std::string TlsBrowser::Cookie(const std::string& name) const {
    const auto it = cookies_.find(name);
    return it == cookies_.end() ? std::string() : it->second.first;
}

std::string TlsBrowser::CookieLine(const std::string& name) const {
    const auto it = cookies_.find(name);
    return it == cookies_.end() ? std::string() : it->second.second;
}

}  // namespace clustertest
