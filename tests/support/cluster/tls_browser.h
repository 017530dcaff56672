#pragma once
// A browser stand-in that reaches Velmora through a TLS balancer, from a
// loopback source address of its own (so that each browser is a client address
// of its own to the balancer and, through X-Forwarded-For, to Velmora). It
// keeps every cookie the answers set, posts events as the page script does and
// follows the redirect after a post.
//
// Failures: a connection that cannot be made, a TLS handshake that fails, or
// no answer within the wait throws TransportError. As browsers do, a request
// on a reused keep-alive connection that closes before any byte of the answer
// is sent once more on a new connection (the balancer closes a browser's
// connection so when the instance's connection broke before answering); one
// that got part of an answer, or none within the wait, is never sent again.
// The first connection opened ignores SIGPIPE for the process: a write to a
// closed connection is an error to report.
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/http_client.h"
#include "tests/support/http_connection.h"

namespace clustertest {

using web::THttpResponse;

class TransportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The trust shared by the browsers of one test: the balancer's certificate.
class TlsTrust {
  public:
    // caFile: the PEM certificate the balancer presents (self-signed).
    explicit TlsTrust(const std::string& caFile);
    ~TlsTrust();
    TlsTrust(const TlsTrust&) = delete;
    TlsTrust& operator=(const TlsTrust&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

class TlsBrowser {
  public:
    // trust null: plain HTTP (for figures taken around the balancer's TLS).
    TlsBrowser(TlsTrust* trust, std::string sourceAddress, std::string host, int port);
    ~TlsBrowser();
    TlsBrowser(const TlsBrowser&) = delete;
    TlsBrowser& operator=(const TlsBrowser&) = delete;

    THttpResponse Get(const std::string& target);
    THttpResponse Post(const std::string& target, const std::string& formBody);

    // GET "/" and keep the page.
    THttpResponse Open();
    // Posts an event with the last page's token and the given edits; on 303
    // follows to the page and keeps it. Returns the post's answer (the page's
    // answer is in LastPageAnswer()).
    THttpResponse Event(const std::string& event, const std::map<std::string, std::string>& edits);

    const testsupport::HtmlPage& Page() const { return page_; }
    const THttpResponse& LastPageAnswer() const { return lastPage_; }
    // A cookie's value as last set ("" when none), and the whole Set-Cookie
    // line that set it.
    std::string Cookie(const std::string& name) const;
    std::string CookieLine(const std::string& name) const;
    void ForgetCookies() { cookies_.clear(); }
    const std::string& SourceAddress() const { return source_; }
    // Requests sent again after a reused connection closed before any answer.
    int Resent() const { return resent_; }

    // How long each read of an answer may wait.
    std::chrono::milliseconds Wait{20'000};

  private:
    THttpResponse Exchange(const std::string& request);
    std::string Request(const std::string& method, const std::string& target,
                        const std::string& body);
    void KeepCookies(const THttpResponse& r);

    struct Connection;
    TlsTrust* trust_;
    std::string source_;
    std::string host_;
    int port_;
    std::unique_ptr<Connection> connection_;
    int resent_ = 0;
    // name -> (value, whole Set-Cookie line)
    std::map<std::string, std::pair<std::string, std::string>> cookies_;
    testsupport::HtmlPage page_;
    THttpResponse lastPage_;
};

}  // namespace clustertest
