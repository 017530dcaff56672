/*
 * Makes blocking calls with a time limit out of Beast's asynchronous operations. A call sets an
 * expiry on the stream, starts one operation whose handler stores the error code, and runs the
 * io_context until that operation ends. The code then becomes an exception or, in WaitClosed, the
 * answer. The read buffer belongs to the connection, not to one call, because a read can take in
 * bytes of the following response. Once Close has dropped the stream, it is not opened again, and
 * Write and ReadResponse throw.
 */
#include "tests/support/http_connection.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <stdexcept>

#include "tests/support/beast_response.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

THttpResponse FromBeastResponse(http::response<http::string_body> res) {
    THttpResponse out;
    out.Status = static_cast<int>(res.result_int());
    // Each field gets an entry of its own, so repeated ones such as Set-Cookie are all kept.
    for (const auto& f : res)
        out.Headers.emplace_back(
            Lower(std::string_view(f.name_string().data(), f.name_string().size())),
            std::string(f.value()));
    out.Body = std::move(res.body());
    out.KeepAlive = res.keep_alive();
    return out;
}

std::string THttpResponse::Header(std::string_view name) const {
    for (const auto& [n, v] : Headers) {
        if (n == name)
            return v;
    }
    return {};
}

struct THttpConnection::Impl {
    asio::io_context ioc;
    std::optional<beast::tcp_stream> stream;
    beast::flat_buffer buffer;

    // Runs the queued operation until it completes.
    void Run() {
        // An io_context that ran out of work stays stopped; without the restart, the next run
        // would return at once with its operation unfinished.
        ioc.restart();
        ioc.run();
    }
};

THttpConnection::THttpConnection(const std::string& host, int port, const std::string& source)
    : impl_(std::make_unique<Impl>()) {
    impl_->stream.emplace(impl_->ioc);
    beast::error_code ec;
    // make_address takes numeric addresses only; a host name is not resolved and ends in the
    // exception below.
    const tcp::endpoint ep(asio::ip::make_address(host, ec), static_cast<unsigned short>(port));
    if (ec)
        throw std::runtime_error("bad address " + host);
    if (!source.empty()) {
        // Port 0 lets the system pick a free one. The socket has to be opened by hand here,
        // because bind comes before the connect that would otherwise open it.
        const tcp::endpoint local(asio::ip::make_address(source, ec), 0);
        if (!ec)
            impl_->stream->socket().open(local.protocol(), ec);
        if (!ec)
            impl_->stream->socket().bind(local, ec);
        if (ec)
            throw std::runtime_error("bind to " + source + ": " + ec.message());
    }
    // The expiry acts on asynchronous operations only, which is why even a blocking connect goes
    // through async_connect.
    impl_->stream->expires_after(std::chrono::seconds(10));
    // The handler writes to a local variable by reference, which works because Run does not return
    // before the handler has been called.
    impl_->stream->async_connect(ep, [&](beast::error_code e) { ec = e; });
    impl_->Run();
    if (ec)
        throw std::runtime_error("connect to " + host + ":" + std::to_string(port) + ": " +
                                 ec.message());
}

THttpConnection::~THttpConnection() {
    Close();
}

void THttpConnection::Write(std::string_view bytes) {
    if (!IsOpen())
        throw std::runtime_error("connection closed");
    beast::error_code ec;
    impl_->stream->expires_after(std::chrono::seconds(10));
    asio::async_write(*impl_->stream, asio::buffer(bytes.data(), bytes.size()),
                      [&](beast::error_code e, std::size_t) { ec = e; });
    impl_->Run();
    if (ec)
        throw std::runtime_error("write: " + ec.message());
}

THttpResponse THttpConnection::ReadResponse(std::chrono::milliseconds wait, bool toHead) {
    if (!IsOpen())
        throw std::runtime_error("connection closed");
    http::response_parser<http::string_body> parser;
    // Beast's default limit for a response body is lower; this one lets bodies of up to 64 MiB
    // through.
    parser.body_limit(64 * 1024 * 1024);
    // Must be set before reading starts. Without it, the answer to a HEAD request would leave the
    // parser waiting for the body its Content-Length announces.
    parser.skip(toHead);
    beast::error_code ec;
    impl_->stream->expires_after(wait);
    http::async_read(*impl_->stream, impl_->buffer, parser,
                     [&](beast::error_code e, std::size_t) { ec = e; });
    impl_->Run();
    // Tested before the general case, so that a caller can tell a silent server from a broken
    // connection by the exception's type.
    if (ec == beast::error::timeout)
        throw THttpTimeout("read: no answer in time");
    if (ec)
        throw std::runtime_error("read: " + ec.message());
    return FromBeastResponse(parser.release());
}

bool THttpConnection::WaitClosed(std::chrono::milliseconds wait) {
    if (!IsOpen())
        return true;
    // One deadline covers all the reads, so a server that keeps sending bytes cannot stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0))
            return false;
        beast::error_code ec;
        char scratch[4096];
        impl_->stream->expires_after(left);
        impl_->stream->async_read_some(asio::buffer(scratch),
                                       [&](beast::error_code e, std::size_t) { ec = e; });
        impl_->Run();
        if (ec == beast::error::timeout)
            return false;
        // Any error other than the timeout counts as closed, be it end of stream or a reset.
        if (ec) {
            Close();
            return true;
        }
    }
}

// A second call finds no stream and returns. Errors from shutdown are dropped, since the peer may
// already be gone.
void THttpConnection::Close() noexcept {
    if (!impl_ || !impl_->stream)
        return;
    beast::error_code ec;
    impl_->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    impl_->stream->socket().close(ec);
    impl_->stream.reset();
}

// Knows this end only: a close by the server shows up in a later read or write.
bool THttpConnection::IsOpen() const {
    return impl_ && impl_->stream && impl_->stream->socket().is_open();
}

}  // namespace web
