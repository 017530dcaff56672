/*
 * A blocking HTTP/1.1 client over Beast, with or without TLS, that keeps cookies and the current
 * HTML page between calls. Get, Post, Open and Event build their text through Request and send it
 * through Exchange, which opens a connection on demand, reuses it while the server allows and
 * stores cookies from the answer. Asynchronous operations are run to completion one at a time, so
 * that stream timeouts apply while callers see plain calls. Event posts the token of the page held
 * from an earlier Open or Event, so Open comes first.
 */
#include "tests/integration/cluster/tls_browser.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>

#include "tests/support/beast_response.h"

namespace clustertest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The connection broke before any byte of the answer came: on a reused
// connection, the balancer closed it while idle.
class ClosedBeforeAnswer : public TransportError {
  public:
    using TransportError::TransportError;
};

}  // namespace

struct TlsTrust::Impl {
    ssl::context context{ssl::context::tls_client};
};

// Throws if caFile cannot be loaded. With verify_peer, a handshake fails when the server's
// certificate does not verify against the loaded authorities.
TlsTrust::TlsTrust(const std::string& caFile) : impl_(std::make_unique<Impl>()) {
    impl_->context.load_verify_file(caFile);
    impl_->context.set_verify_mode(ssl::verify_peer);
}

TlsTrust::~TlsTrust() = default;

struct TlsBrowser::Connection {
    // Declared before the streams, so it is destroyed after them; they hold its executor.
    asio::io_context ioc;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
    std::optional<beast::tcp_stream> plain;
    // Lives as long as the connection, because a read may take in bytes beyond the current answer,
    // and the next read must start with them.
    beast::flat_buffer buffer;
    int answered = 0;  // answers read on this connection

    explicit Connection(ssl::context* context) {
        if (context != nullptr)
            tls.emplace(ioc, *context);
        else
            plain.emplace(ioc);
    }

    beast::tcp_stream& Tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

    // Blocks until the pending operation has called its handler. A finished run leaves the context
    // stopped, so without restart the next run would return at once. Handlers may capture locals
    // by reference because they finish in here.
    void Run() {
        ioc.restart();
        ioc.run();
    }

    // Both addresses must be IPv4 literals: no name is resolved, and make_address throws on
    // anything else.
    void Open(const std::string& source, const std::string& host, int port) {
        beast::error_code ec;
        auto& socket = Tcp().socket();
        socket.open(tcp::v4(), ec);
        if (!ec)
            socket.set_option(tcp::socket::reuse_address(true), ec);
        // Port 0 lets the system pick a free local port; only the source address is fixed.
        if (!ec)
            socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
        if (ec)
            throw TransportError("bind to " + source + ": " + ec.message());
        const tcp::endpoint to(asio::ip::make_address(host), static_cast<unsigned short>(port));
        // Set once, so connect and handshake share the ten seconds.
        Tcp().expires_after(std::chrono::seconds(10));
        Tcp().async_connect(to, [&](beast::error_code e) { ec = e; });
        Run();
        if (ec)
            throw TransportError("connect to " + host + ":" + std::to_string(port) + ": " +
                                 ec.message());
        if (!tls)
            return;
        tls->async_handshake(ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
        Run();
        if (ec)
            throw TransportError("TLS handshake: " + ec.message());
    }

    THttpResponse Exchange(const std::string& request, std::chrono::milliseconds wait) {
        if (tls)
            return ExchangeOn(*tls, request, wait);
        return ExchangeOn(*plain, request, wait);
    }

    template <typename Stream>
    THttpResponse ExchangeOn(Stream& stream, const std::string& request,
                             std::chrono::milliseconds wait) {
        beast::error_code ec;
        // One deadline covers both the write and the read of the answer.
        Tcp().expires_after(wait);
        asio::async_write(stream, asio::buffer(request),
                          [&](beast::error_code e, std::size_t) { ec = e; });
        Run();
        if (ec)
            throw ClosedBeforeAnswer("write: " + ec.message());
        http::response_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
        Run();
        // Tested before got_some: a timeout with no bytes read would otherwise pass for a closed
        // connection and let Exchange send the request again.
        if (ec == beast::error::timeout)
            throw TransportError("no answer within " + std::to_string(wait.count()) + " ms");
        if (ec && !parser.got_some())
            throw ClosedBeforeAnswer("read: " + ec.message());
        if (ec)
            throw TransportError("read: " + ec.message());
        ++answered;
        return web::FromBeastResponse(parser.release());
    }
};

// Opens nothing; the first Exchange connects. A null trust means plain HTTP, and a non-null one
// must outlive its use by later connections.
TlsBrowser::TlsBrowser(TlsTrust* trust, std::string sourceAddress, std::string host, int port)
    : trust_(trust), source_(std::move(sourceAddress)), host_(std::move(host)), port_(port) {}

TlsBrowser::~TlsBrowser() = default;

THttpResponse TlsBrowser::Exchange(const std::string& request) {
    for (int attempt = 0;; ++attempt) {
        if (!connection_) {
            connection_ =
                std::make_unique<Connection>(trust_ != nullptr ? &trust_->impl().context : nullptr);
            try {
                connection_->Open(source_, host_, port_);
            } catch (...) {
                connection_.reset();
                throw;
            }
        }
        // Read now, since the handlers below drop the connection before testing it.
        const bool reused = connection_->answered > 0;
        try {
            THttpResponse r = connection_->Exchange(request, Wait);
            if (!r.KeepAlive)
                connection_.reset();
            KeepCookies(r);
            return r;
        } catch (const ClosedBeforeAnswer&) {
            connection_.reset();
            // Only a request that failed on a reused connection is sent again, and only once. If
            // attempt 0 fails after earlier answers, attempt 1 gets a new connection with answered
            // at 0, so a second failure is thrown.
            if (!reused || attempt > 0)
                throw;
            ++resent_;
        } catch (...) {
            connection_.reset();
            throw;
        }
    }
}

void TlsBrowser::KeepCookies(const THttpResponse& r) {
    for (const auto& [name, line] : r.Headers) {
        if (name != "set-cookie")
            continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::size_t end = line.find(';', eq);
        // For "sid=abc; Path=/", eq is 3 and end is 7, so three characters from index 4 give
        // "abc". The whole line is kept beside it for CookieLine, and a repeated name replaces the
        // earlier entry.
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
        // A cookie set to an empty value is no longer sent, though its line can still be looked
        // up.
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

THttpResponse TlsBrowser::Open() {
    lastPage_ = Get("/");
    page_ = testsupport::HtmlPage(lastPage_.Body);
    return lastPage_;
}

// Returns the answer to the POST itself, even when a redirect is followed; the page reached goes
// to lastPage_ and page_, so the next event uses its token.
THttpResponse TlsBrowser::Event(const std::string& event,
                                const std::map<std::string, std::string>& edits) {
    using testsupport::HttpClient;
    std::string body = "_token=" + HttpClient::UrlEncode(page_.Token()) +
                       "&_event=" + HttpClient::UrlEncode(event) + "&_args=";
    for (const auto& [name, value] : edits)
        body += "&" + HttpClient::UrlEncode(name) + "=" + HttpClient::UrlEncode(value);
    THttpResponse r = Post("/", body);
    if (r.Status == 303) {
        // The POST's cookies are already stored, so this request carries them. The location is
        // used as the request target unchanged.
        lastPage_ = Get(r.Header("location"));
        page_ = testsupport::HtmlPage(lastPage_.Body);
    } else {
        lastPage_ = r;
        page_ = testsupport::HtmlPage(r.Body);
    }
    return r;
}

std::string TlsBrowser::Cookie(const std::string& name) const {
    const auto it = cookies_.find(name);
    return it == cookies_.end() ? std::string() : it->second.first;
}

std::string TlsBrowser::CookieLine(const std::string& name) const {
    const auto it = cookies_.find(name);
    return it == cookies_.end() ? std::string() : it->second.second;
}

}  // namespace clustertest
