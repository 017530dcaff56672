// Protocol limits and refusals: header and body size, slow and idle
// connections, methods, paths, and the headers every answer carries.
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
        const auto r = connection.ReadResponse();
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
    const std::string prefix =
        "_token=" + browser.Page().Token() + "&_event=IWButton1.OnClick&IWEdit1=";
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

TEST_F(WebServerTest, ConnectionsPastTheCapAreClosedWhileOthersAreServed) {
    web::TServerLimits limits;
    limits.MaxConnections = 2;
    StartServer(limits);
    web::THttpConnection a = Connection();
    web::THttpConnection b = Connection();
    // Both are counted once they have been served a first time.
    a.Write(Request("GET", "/velmora.js"));
    EXPECT_EQ(a.ReadResponse().Status, 200);
    b.Write(Request("GET", "/velmora.js"));
    EXPECT_EQ(b.ReadResponse().Status, 200);
    web::THttpConnection c = Connection();
    EXPECT_TRUE(c.WaitClosed());
    a.Write(Request("GET", "/velmora.js"));
    EXPECT_EQ(a.ReadResponse().Status, 200);
}

}  // namespace
