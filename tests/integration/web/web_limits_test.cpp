// Protocol limits and refusals: header and body size, slow and idle
// connections, methods, paths, and the headers every answer carries.
#include <chrono>
#include <latch>
#include <thread>

#include "tests/integration/web/fixture.h"

namespace {

using testsupport::HttpClient;

std::string Request(const std::string& method, const std::string& target,
                    const std::string& extra = "", const std::string& body = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
    if (!body.empty())
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

TEST_F(WebServerTest, RefusalsCarryTheirStatusAndTheStandardHeaders) {
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"header over 8 KiB", Request("GET", "/", "X-Filler: " + std::string(9000, 'a') + "\r\n"),
         431},
        {"body over 64 KiB",
         Request("POST", "/", "Content-Type: application/x-www-form-urlencoded\r\n",
                 std::string(64 * 1024 + 1, 'a')),
         413},
        {"PUT", Request("PUT", "/"), 405},
        {"DELETE", Request("DELETE", "/velmora.js"), 405},
        {"HEAD", Request("HEAD", "/velmora.js"), 405},
        {"POST to a file", Request("POST", "/velmora.js", "", "a=b"), 405},
        {"unknown path", Request("GET", "/etc/passwd"), 404},
        {"dot segments", Request("GET", "/../../etc/passwd"), 404},
        {"encoded dot segments", Request("GET", "/%2e%2e/%2e%2e/etc/passwd"), 404},
        {"below the files URL", Request("GET", "/img/../velmora.js"), 404},
        {"unknown picture", Request("GET", "/img/0000000000000000.gif"), 404},
        {"malformed request line", "GARBAGE\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        web::THttpConnection connection = Connection();
        connection.Write(c.request);
        const auto r =
            connection.ReadResponse(std::chrono::seconds(10), c.request.rfind("HEAD ", 0) == 0);
        EXPECT_EQ(r.Status, c.status);
        EXPECT_EQ(r.Header("cache-control"), "no-store");
        EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
        EXPECT_EQ(r.Header("referrer-policy"), "no-referrer");
        const std::string csp = r.Header("content-security-policy");
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
        EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos) << csp;
    }
    EXPECT_EQ(server_->SessionCount(), 0u) << "no refused request made a session";
}

TEST_F(WebServerTest, BodyJustUnderTheLimitIsServed) {
    HttpClient browser = Client();
    browser.Open();
    // The bulk in a field no control takes: an edit's own text has a smaller limit.
    const std::string prefix =
        "_token=" + browser.Page().Token() + "&_event=IWButton1.OnClick&IWEdit1=x&_pad=";
    const std::string body = prefix + std::string(64 * 1024 - prefix.size(), 'x');
    const auto r = browser.Send("POST", "/", body, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Status, 303);
    EXPECT_EQ(TheProbe().clicks.load(), 1);
}

TEST_F(WebServerTest, SlowRequestAndIdleKeepAliveAreClosedBySeam) {
    // Each limit short on its own, the other an hour, so that only the limit
    // under test can close the connection.
    web::TServerLimits limits;
    limits.RequestReadTime = std::chrono::milliseconds(50);
    limits.IdleKeepAlive = std::chrono::hours(1);
    StartServer(limits);
    web::THttpConnection slow = Connection();
    slow.Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Part: ");
    EXPECT_TRUE(slow.WaitClosed()) << "a request that never ends is closed";

    // The wait for a request starts at the connect, and the test's request
    // must come within it: a second leaves room for a busy machine.
    limits.RequestReadTime = std::chrono::hours(1);
    limits.IdleKeepAlive = std::chrono::seconds(1);
    StartServer(limits);
    web::THttpConnection idle = Connection();
    idle.Write(Request("GET", "/velmora.js"));
    web::THttpConnection silent = Connection();
    EXPECT_EQ(idle.ReadResponse().Status, 200);
    EXPECT_TRUE(idle.WaitClosed()) << "an idle keep-alive connection is closed";
    EXPECT_TRUE(silent.WaitClosed()) << "a connection that never sends is closed";
}

TEST_F(WebServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    web::THttpConnection connection = Connection();
    for (int i = 0; i < 3; ++i) {
        connection.Write(Request("GET", "/velmora.js"));
        const auto r = connection.ReadResponse();
        EXPECT_EQ(r.Status, 200);
        EXPECT_TRUE(r.KeepAlive);
    }
}

TEST_F(WebServerTest, ConnectionsAtTheCapCloseTheQuietestOrAreClosed) {
    web::TServerLimits limits;
    limits.MaxConnections = 2;
    StartServer(limits);
    // The server takes a connection back into its quiet ones just after its
    // answer is written: the steps below wait for that, so that which one is
    // the quietest is as the test says.
    auto quietAre = [&](std::size_t n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server_->QuietConnections() != n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return server_->QuietConnections() == n;
    };
    web::THttpConnection a = Connection();
    web::THttpConnection b = Connection();
    // Both are counted once they have been served a first time; a has been
    // idle the longer.
    a.Write(Request("GET", "/velmora.js"));
    EXPECT_EQ(a.ReadResponse().Status, 200);
    ASSERT_TRUE(quietAre(2));
    b.Write(Request("GET", "/velmora.js"));
    EXPECT_EQ(b.ReadResponse().Status, 200);
    ASSERT_TRUE(quietAre(2));
    web::THttpConnection c = Connection();
    EXPECT_TRUE(a.WaitClosed()) << "the connection idle the longest makes room";
    c.Write(Request("GET", "/velmora.js"));
    EXPECT_EQ(c.ReadResponse().Status, 200);
    b.Write(Request("GET", "/velmora.js"));
    EXPECT_EQ(b.ReadResponse().Status, 200);
    // Both now part way through a body: neither is quiet, and a newcomer is closed.
    for (web::THttpConnection* busy : {&b, &c}) {
        busy->Write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nab");
    }
    // Their headers must have been read before d arrives, or one of them is still quiet.
    ASSERT_TRUE(quietAre(0));
    web::THttpConnection d = Connection();
    EXPECT_TRUE(d.WaitClosed());
    b.Write("cdefghij");
    EXPECT_EQ(b.ReadResponse().Status, 410);
}

}  // namespace

namespace {

// Framing and header rules of HTTP/1.1: a request whose body framing or Host
// cannot be trusted is refused and its connection closed, so nothing after it
// is read as a next request.
TEST_F(WebServerTest, RequestsWithUntrustworthyFramingOrHostAre400AndClosed) {
    const std::string smuggled = "GET /velmora.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    auto te = [&](const std::string& codings) {
        return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + codings +
               "\r\nContent-Length: 3\r\n\r\na=b" + smuggled;
    };
    const Case cases[] = {
        {"last coding not chunked", te("gzip"), 400},
        {"chunked, then gzip", te("chunked, gzip"), 400},
        {"a look-alike of chunked", te("xchunked"), 400},
        {"empty coding", te(""), 400},
        {"split over two fields, gzip last",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\na=b" +
             smuggled,
         400},
        {"no Host", "GET /velmora.js HTTP/1.1\r\n\r\n", 400},
        {"two Hosts", "GET /velmora.js HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"HTTP/1.0 without Host", "GET /velmora.js HTTP/1.0\r\n\r\n", 200},
        {"one Host", "GET /velmora.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        web::THttpConnection connection = Connection();
        connection.Write(c.request);
        const auto r = connection.ReadResponse();
        EXPECT_EQ(r.Status, c.status);
        EXPECT_FALSE(r.KeepAlive);
        EXPECT_TRUE(connection.WaitClosed()) << "nothing after it is read";
    }
    EXPECT_EQ(server_->SessionCount(), 0u);
}

TEST_F(WebServerTest, SeveralSessionCookiesTakeNoSession) {
    HttpClient owner = Client();
    owner.Open();
    owner.Event("IWButton1.OnClick", "", {{"IWEdit1", "owner"}});
    const std::string id = owner.SessionCookie();
    const std::string other(32, 'b');
    struct Case {
        const char* name;
        std::string cookies;  // the Cookie header lines
    };
    const Case cases[] = {
        {"the real one first", "Cookie: sid=" + id + "; sid=" + other + "\r\n"},
        {"the real one last", "Cookie: sid=" + other + "; sid=" + id + "\r\n"},
        {"the same twice", "Cookie: sid=" + id + "; sid=" + id + "\r\n"},
        {"across two headers", "Cookie: sid=" + id + "\r\nCookie: sid=" + other + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        web::THttpConnection connection = Connection();
        connection.Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.cookies + "\r\n");
        const auto r = connection.ReadResponse();
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Header("set-cookie").find(id), std::string::npos) << "a new session instead";
        EXPECT_EQ(r.Body.find("owner|"), std::string::npos);
    }
    EXPECT_EQ(owner.Event("IWButton1.OnClick", "", {{"IWEdit1", "still"}}).Status, 303);
    EXPECT_EQ(owner.Page().ById("IWLabel1")->Text(), "still|");
}

// The limit each edit's input carries (maxlength, so a browser stops typing
// there) is the one a post is refused past; the default and a set one.
TEST_F(WebServerTest, AnEditLongerThanItsLimitIsRefusedAndNothingOfThePostIsKept) {
    for (const std::size_t limit : {web::TServerLimits{}.MaxEditLength, std::size_t{5}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        web::TServerLimits limits;
        limits.MaxEditLength = limit;
        StartServer(limits);
        ResetProbe();
        HttpClient browser = Client();
        browser.Open();
        for (const char* edit : {"IWEdit1", "IWEdit2"}) {
            const auto input = browser.Page().ById(edit);
            ASSERT_TRUE(input.has_value()) << edit;
            EXPECT_EQ(input->Attr("maxlength"), std::to_string(limit)) << edit;
        }
        struct Case {
            const char* name;
            std::string edit1, edit2;
            int status;
            std::string label;  // after the post
        };
        const std::string full(limit, 'a');
        const Case cases[] = {
            {"both at the limit", full, full, 303, full + "|" + full},
            {"one a character over", "kept?", full + "b", 413, full + "|" + full},
            // Two-byte characters to the limit: the limit counts characters, not bytes.
            {"multi-byte at the limit", "",
             [limit] {
                 std::string s;
                 for (std::size_t i = 0; i < limit; ++i) s += "\xC3\xA9";
                 return s;
             }(),
             303, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto r = browser.Event("IWButton1.OnClick", "",
                                         {{"IWEdit1", c.edit1}, {"IWEdit2", c.edit2}});
            EXPECT_EQ(r.Status, c.status);
            if (c.status != 303) {
                EXPECT_EQ(TheProbe().clicks.load(), 1) << "no handler ran";
                browser.Open();
            }
            if (!c.label.empty()) {
                EXPECT_EQ(browser.Page().ById("IWLabel1")->Text(), c.label);
            }
        }
    }
}

TEST_F(WebServerTest, QueuedAlertsStopAtTheirLimit) {
    HttpClient browser = Client();
    browser.Open();
    TheProbe().act = [](TTestForm& form) {
        for (int i = 0; i < 150; ++i) form.WebApplication->ShowMessage(u"alert");
    };
    browser.Event("IWButton7.OnClick");
    EXPECT_EQ(browser.Page().Alerts().size(), TIWApplication::kMaxMessages);
    browser.Open();
    EXPECT_TRUE(browser.Page().Alerts().empty());
}

TEST_F(WebServerTest, ConnectionsPerAddressAreCappedAndOtherAddressesServed) {
    web::TServerLimits limits;
    limits.MaxConnectionsPerAddress = 2;
    StartServer(limits);
    const std::string file = "GET /velmora.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    web::THttpConnection a("127.0.0.1", server_->Port(), "127.0.3.1");
    web::THttpConnection b("127.0.0.1", server_->Port(), "127.0.3.1");
    a.Write(file);
    EXPECT_EQ(a.ReadResponse().Status, 200);
    b.Write(file);
    EXPECT_EQ(b.ReadResponse().Status, 200);
    web::THttpConnection third("127.0.0.1", server_->Port(), "127.0.3.1");
    EXPECT_TRUE(third.WaitClosed());
    web::THttpConnection elsewhere("127.0.0.1", server_->Port(), "127.0.3.2");
    elsewhere.Write(file);
    EXPECT_EQ(elsewhere.ReadResponse().Status, 200);
    // A place is free again once a connection has gone.
    a.Close();
    for (int i = 0; i < 100; ++i) {
        web::THttpConnection again("127.0.0.1", server_->Port(), "127.0.3.1");
        again.Write(file);
        try {
            EXPECT_EQ(again.ReadResponse().Status, 200);
            break;
        } catch (const std::runtime_error&) {
            // The server had not yet seen the close of `a`.
        }
    }
}

}  // namespace

namespace {

TEST_F(WebServerTest, ConcurrentReadinessWaitingOnTheBackEndDelaysNoPage) {
    std::latch probing(1);
    std::latch release(1);
    web::TServerLimits oneIoThread;
    oneIoThread.IoThreads = 1;  // a probe run there would hold every answer up
    StartServer(oneIoThread, [&] {
        probing.count_down();
        release.wait();
        return web::TReadiness::TReady();
    });
    std::jthread ready([&] {
        web::THttpConnection c = Connection();
        c.Write("GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(c.ReadResponse().Status, 200);
    });
    probing.wait();
    // While the probe waits, pages, files and health are answered.
    HttpClient browser = Client();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(browser.Get("/").Status, 200);
        EXPECT_EQ(browser.Get("/velmora.js").Status, 200);
        EXPECT_EQ(browser.Get("/healthz").Status, 200);
    }
    release.count_down();
}

TEST_F(WebServerTest, HealthRefusalsSayWhenToComeBack) {
    StartServer({}, [] {
        return web::TReadiness::TReady(rtl::Fail(std::string("back end unreachable")));
    });
    web::THttpConnection c = Connection();
    c.Write("GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto r = c.ReadResponse();
    EXPECT_EQ(r.Status, 503);
    EXPECT_FALSE(r.Header("retry-after").empty());
}

}  // namespace
