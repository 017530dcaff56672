// The server as a service sees it: the browser's address behind trusted
// proxies (what the session records and the login sends), the Secure cookie,
// and the health and readiness answers, against the real page and a scripted
// back end.
#include <gtest/gtest.h>

#include <mutex>

#include "app/ServerController.h"
#include "app/UserSessionUnit.h"
#include "page/uwfVelmoraSearch.h"
#include "platform/web/http/server.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/http_client.h"

namespace {

std::string Get(int port, const std::string& target, const std::string& headers = "",
                const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
           headers + "\r\n";
}

std::string CookieOf(const web::THttpResponse& r) {
    const std::string set = r.Header("set-cookie");
    const std::size_t eq = set.find('=');
    // For "sid=ab12; HttpOnly" the '=' is at 3 and the ';' at 8, so 4 characters from position 4
    // give "ab12". With no ';' the length is huge and substr stops at the end of the text.
    return eq == std::string::npos ? "" : set.substr(eq + 1, set.find(';') - eq - 1);
}

class Service : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { InitializeVelmoraSearchModule(); }

    Service() : backend_(180) {
        ConfigureBackend(backend_.Address());
        controller_.Activate();
    }

    // An empty trusted list trusts no proxy. With a null probe /readyz answers 200, which the
    // session cap test relies on.
    void Start(const std::string& trusted, bool cookieSecure = false,
               web::TReadiness::Probe probe = nullptr) {
        web::TServerOptions options;
        options.Address = "127.0.0.1";
        options.Port = 0;
        options.TrustedProxies = web::TCidrList::Parse(trusted).Value();
        options.CookieSecure = cookieSecure;
        options.ReadinessProbe = std::move(probe);
        // The server keeps a pointer to the fixture's clock, so clock_ is declared before server_
        // and outlives it.
        options.Clock = &clock_;
        server_ = std::make_unique<web::TWebServer>(controller_, options);
    }

    web::THttpResponse Raw(const std::string& request) {
        web::THttpConnection c("127.0.0.1", server_->Port());
        c.Write(request);
        return c.ReadResponse();
    }

    // Opens a session with the given extra headers on its first request, logs
    // in, and returns the terminal id the back end received.
    std::string TerminalIdAfterLogin(const std::string& headers) {
        const auto first = Raw(Get(server_->Port(), "/", headers));
        EXPECT_EQ(first.Status, 200);
        // Only the first request carried the headers. The login comes without them, so a forwarded
        // address in the result shows that the session kept what it was opened with.
        testsupport::HttpClient browser("127.0.0.1", server_->Port());
        browser.SetSessionCookie(CookieOf(first));
        browser.Open();
        browser.Event("IWButton1.OnClick", "", {{"IWEdit1", "nurse"}, {"IWEdit2", "pw"}});
        return backend_.LastTerminal();
    }

    FixedClock clock_;
    fake::LoginRecordingBackend backend_;
    TIWServerController controller_;
    std::unique_ptr<web::TWebServer> server_;
};

// The test's client connects from 127.0.0.1.
TEST_F(Service, TerminalIdIsTheBrowsersAddress) {
    struct Case {
        const char* what;
        const char* trusted;
        const char* headers;
        const char* terminal;
    } cases[] = {
        {"no proxy trusted: header ignored", "", "X-Forwarded-For: 127.0.0.77\r\n", "127.0.0.1"},
        {"peer not trusted: header ignored", "127.0.0.2/32", "X-Forwarded-For: 127.0.0.77\r\n",
         "127.0.0.1"},
        {"trusted proxy", "127.0.0.1/32", "X-Forwarded-For: 127.0.0.77\r\n", "127.0.0.77"},
        {"spoofed entry left of the proxy's", "127.0.0.1/32",
         "X-Forwarded-For: 10.6.6.6, 127.0.0.77\r\n", "127.0.0.77"},
        {"two headers", "127.0.0.1/32",
         "X-Forwarded-For: 10.6.6.6\r\nx-forwarded-for: 127.0.0.78\r\n", "127.0.0.78"},
        {"IPv6 browser", "127.0.0.0/8", "X-Forwarded-For: 2001:db8::77\r\n", "2001:db8::77"},
        {"garbage", "127.0.0.1/32", "X-Forwarded-For: <none>\r\n", "127.0.0.1"},
        {"no header from a trusted proxy", "127.0.0.1/32", "", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start(c.trusted);
        EXPECT_EQ(TerminalIdAfterLogin(c.headers), c.terminal);
        // Each case needs its own trusted list, so its server goes before the next one is built.
        server_.reset();
    }
}

TEST_F(Service, SessionCookieIsSecureBehindHttpsOrWhenSet) {
    struct Case {
        const char* what;
        const char* trusted;
        bool setting;
        const char* headers;
        bool secure;
    } cases[] = {
        {"plain", "", false, "", false},
        {"https from a trusted proxy", "127.0.0.1/32", false, "X-Forwarded-Proto: https\r\n", true},
        {"http from a trusted proxy", "127.0.0.1/32", false, "X-Forwarded-Proto: http\r\n", false},
        {"https claimed by an untrusted peer", "127.0.0.9/32", false,
         "X-Forwarded-Proto: https\r\n", false},
        {"the setting", "", true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start(c.trusted, c.setting);
        const auto r = Raw(Get(server_->Port(), "/", c.headers));
        const std::string cookie = r.Header("set-cookie");
        EXPECT_NE(cookie.find("HttpOnly; SameSite=Strict; Path=/"), std::string::npos) << cookie;
        // Compares presence with the expected value, so a missing attribute and an unwanted one
        // both fail. The "; " before the word ties the match to an attribute.
        EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << cookie;
        server_.reset();
    }
}

TEST_F(Service, HealthAndReadinessNeverMakeASession) {
    bool up = true;
    std::mutex lock;
    Start("", false, [&]() -> web::TReadiness::TReady {
        // The probe may run on a thread of the server while the test changes the flag.
        const std::scoped_lock guard(lock);
        if (up)
            return {};
        return rtl::Fail(std::string("refused"));
    });
    for (const std::string method : {"GET", "HEAD"}) {
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(method);
            for (const char* target : {"/healthz", "/readyz", "/healthz?x=1"}) {
                // Raw cannot be used here: for HEAD the reader must be told that no body follows,
                // although Content-Length gives the size GET would send.
                web::THttpConnection c("127.0.0.1", server_->Port());
                c.Write(Get(server_->Port(), target, "", method));
                const auto r = c.ReadResponse(std::chrono::seconds(10), method == "HEAD");
                EXPECT_EQ(r.Status, 200) << target;
                EXPECT_EQ(r.Header("set-cookie"), "");
                EXPECT_EQ(r.Header("cache-control"), "no-store");
                // The character after the slash tells the targets apart: 'r' for /readyz, whose
                // "ready\n" has 6 bytes, and 'h' for both /healthz forms, whose "ok\n" has 3.
                EXPECT_EQ(r.Body, method == "HEAD" ? "" : (target[1] == 'r' ? "ready\n" : "ok\n"));
                EXPECT_EQ(r.Header("content-length"), target[1] == 'r' ? "6" : "3");
            }
        }
    }
    // The 120 requests above came without a cookie, so one that opened a session would show here.
    EXPECT_EQ(server_->SessionCount(), 0u);
    EXPECT_EQ(Raw(Get(server_->Port(), "/healthz", "", "POST")).Status, 405);

    // The back end goes down: ready until its last success is 10 s old.
    {
        // The guard must end before the next request: the probe takes the same mutex, and an
        // answer waiting for the probe would never come.
        const std::scoped_lock guard(lock);
        up = false;
    }
    // The last success is now 5 s old, which is within the 10 s; the 6 s added next make it 11 s,
    // and the answer turns to 503.
    clock_.Advance(std::chrono::seconds(5));
    EXPECT_EQ(Raw(Get(server_->Port(), "/readyz")).Status, 200);
    clock_.Advance(std::chrono::seconds(6));
    const auto down = Raw(Get(server_->Port(), "/readyz"));
    EXPECT_EQ(down.Status, 503);
    EXPECT_NE(down.Body.find("refused"), std::string::npos) << down.Body;
    EXPECT_EQ(Raw(Get(server_->Port(), "/healthz")).Status, 200) << "health is this process's own";
    {
        const std::scoped_lock guard(lock);
        up = true;
    }
    clock_.Advance(std::chrono::seconds(5));
    EXPECT_EQ(Raw(Get(server_->Port(), "/readyz")).Status, 200);
    EXPECT_EQ(server_->SessionCount(), 0u);
}

TEST_F(Service, ReadinessTellsWhyOnlyToLoopbackAndTrustedProxies) {
    // 127.0.0.1 is the trusted proxy; what it forwards says who asks.
    Start("127.0.0.1/32", false, [] {
        // The probe has never succeeded, so the first request already gets 503 and the clock need
        // not move.
        return web::TReadiness::TReady(rtl::Fail(std::string("back end 10.9.8.7:24150: refused")));
    });
    struct Case {
        const char* who;
        const char* headers;
        bool told;
    } cases[] = {
        {"loopback itself", "", true},
        {"a browser behind the proxy", "X-Forwarded-For: 203.0.113.9\r\n", false},
        {"an IPv6 browser behind the proxy", "X-Forwarded-For: 2001:db8::9\r\n", false},
        {"another loopback address forwarded", "X-Forwarded-For: 127.0.0.7\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        const auto r = Raw(Get(server_->Port(), "/readyz", c.headers));
        EXPECT_EQ(r.Status, 503);
        EXPECT_EQ(r.Body, c.told
                              ? "not ready: the back end accepted no connection in the last 10 s "
                                "(back end 10.9.8.7:24150: refused)\n"
                              : "not ready\n");
    }
}

TEST_F(Service, RefusalsBeforeTheSiteAreToldWithTheirReason) {
    std::mutex lock;
    std::vector<std::string> told;
    web::TServerOptions options;
    options.Address = "127.0.0.1";
    options.Port = 0;
    options.OnRefusal = [&](std::string_view reason, int status, std::string_view peer) {
        const std::scoped_lock guard(lock);
        // The views are copied into a string of their own, since they need not stay valid after
        // the callback returns.
        told.push_back(std::string(reason) + " " + std::to_string(status) + " " +
                       std::string(peer));
    };
    server_ = std::make_unique<web::TWebServer>(controller_, options);
    struct Case {
        const char* what;
        std::string request;
        const char* reason;
        // The status the client gets and the callback reports. The body case announces 999999
        // bytes and sends none, so the 413 must come from Content-Length alone.
        int status;
    } cases[] = {
        {"header too large",
         "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(9000, 'a') + "\r\n\r\n",
         "header_too_large", 431},
        {"body too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 999999\r\n\r\n",
         "body_too_large", 413},
        {"malformed", "GET / HTTP/7.1\r\nHost: x\r\n\r\n", "malformed", 400},
        {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "framing", 400},
        {"absolute form naming another server",
         "GET http://elsewhere.example/ HTTP/1.1\r\nHost: x\r\n\r\n", "other_server", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Raw(c.request).Status, c.status);
        const std::scoped_lock guard(lock);
        // The callback must have run by the time the client has its answer; a server that reported
        // afterwards could fail here.
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back(),
                  std::string(c.reason) + " " + std::to_string(c.status) + " 127.0.0.1");
        // Emptied so that the next case cannot pass on this one's entry.
        told.clear();
    }
    EXPECT_EQ(Raw(Get(server_->Port(), "/velmora/css/velmora.css")).Status, 200);
    const std::scoped_lock guard(lock);
    EXPECT_TRUE(told.empty()) << "a served request is no refusal";
}

TEST_F(Service, HealthIsAnsweredAtTheSessionCap) {
    web::TServerOptions options;
    options.Address = "127.0.0.1";
    options.Port = 0;
    // The logged-in browser below takes the only place, so a request for the page without a cookie
    // gets 503, while the health paths need no session and still answer.
    options.Limits.MaxSessions = 1;
    server_ = std::make_unique<web::TWebServer>(controller_, options);
    testsupport::HttpClient logged("127.0.0.1", server_->Port());
    logged.Open();
    logged.Event("IWButton1.OnClick", "", {{"IWEdit1", "nurse"}, {"IWEdit2", "pw"}});
    EXPECT_EQ(Raw(Get(server_->Port(), "/")).Status, 503);
    EXPECT_EQ(Raw(Get(server_->Port(), "/healthz")).Status, 200);
    EXPECT_EQ(Raw(Get(server_->Port(), "/readyz")).Status, 200);
}

}  // namespace
