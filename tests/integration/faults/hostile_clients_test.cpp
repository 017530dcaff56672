// Hostile HTTP clients against the real page: each gets its clear answer, runs
// no handler and reaches no back end, and the server keeps serving a normal
// browser afterwards (or meanwhile).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/integration/faults/fixture.h"

namespace faults {
namespace {

using std::chrono::milliseconds;

std::string RawRequest(const std::string& method, const std::string& target,
                       const std::string& headers = "", const std::string& body = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
}

// n header fields of a few bytes each.
std::string SmallHeaders(int n) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h;
}

class HostileClients : public SystemTest {
  protected:
    void SetUp() override { StartServer(); }

    // One raw request on a connection of its own; its answer. The server may
    // answer a request it refuses before all of it has been sent, read at most
    // so much more and close, so the write can fail on a long request (how far
    // it got depends on how fast each side ran); the answer is there to read.
    web::THttpResponse Raw(const std::string& request) {
        web::THttpConnection c = Connection();
        try {
            c.Write(request);
        } catch (const std::runtime_error&) {
        }
        return c.ReadResponse(std::chrono::seconds(10), request.rfind("HEAD ", 0) == 0);
    }

    // A normal browser logs in and searches, and gets both pages.
    void ExpectABrowserIsServed(const std::string& text = "after") {
        SCOPED_TRACE("a normal browser");
        auto b = Browser();
        EXPECT_EQ(Login(*b).Status, 303);
        EXPECT_TRUE(LoggedIn(*b));
        EXPECT_EQ(Search(*b, text).Status, 303);
        EXPECT_EQ(GridUrs(*b), GoodUrs(text));
    }
};

struct RawCase {
    const char* what;
    std::string request;
    int status;
};

void ExpectAnswers(const std::vector<RawCase>& cases,
                   const std::function<web::THttpResponse(const std::string&)>& raw) {
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.what);
        const web::THttpResponse r = raw(c.request);
        EXPECT_EQ(r.Status, c.status);
        EXPECT_EQ(r.Header("cache-control"), "no-store");
        EXPECT_EQ(r.Body.find("root:"), std::string::npos);
    }
}

TEST_P(HostileClients, OversizeAndMalformedRequestsGetTheirAnswerAndReachNothing) {
    const std::string big(9000, 'a');
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::vector<RawCase> cases = {
        // The header limit (8 KiB) covers the request line and every field.
        {"request line over the limit", RawRequest("GET", "/" + big), 431},
        {"one header over the limit", RawRequest("GET", "/", "X-Filler: " + big + "\r\n"), 431},
        {"cookie over the limit", RawRequest("GET", "/", "Cookie: sid=" + big + "\r\n"), 431},
        {"many small headers", RawRequest("GET", "/", SmallHeaders(1000)), 431},
        // Just under the megabyte the server reads on after a refusal, so that its
        // close never cuts the client's own write short.
        {"a megabyte of small headers", RawRequest("GET", "/", SmallHeaders(80'000)), 431},
        // The body limit (64 KiB): refused on the declared length, before the body.
        {"declared body over the limit",
         RawRequest("POST", "/", form + "Content-Length: 10485760\r\n"), 413},
        {"chunked body over the limit",
         RawRequest("POST", "/", form + "Transfer-Encoding: chunked\r\n",
                    "10001\r\n" + std::string(0x10001, 'a') + "\r\n0\r\n\r\n"),
         413},
        {"no request line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400},
        {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
         400},
        {"no version", "GET /\r\n\r\n", 400},
        {"unknown version", "GET / HTTP/7.1\r\nHost: x\r\n\r\n", 400},
        {"header without a colon", RawRequest("GET", "/", "Host-only\r\n"), 400},
        {"NUL in a header", RawRequest("GET", "/", std::string("X-A: a\0b\r\n", 10)), 400},
        {"length not a number", RawRequest("POST", "/", form + "Content-Length: abc\r\n"), 400},
        {"two different lengths",
         RawRequest("POST", "/", form + "Content-Length: 3\r\nContent-Length: 4\r\n", "a=bc"), 400},
        {"bad chunk size",
         RawRequest("POST", "/", form + "Transfer-Encoding: chunked\r\n", "zz\r\nab\r\n0\r\n\r\n"),
         400},
        {"space before the colon", RawRequest("GET", "/", "Cookie : sid=x\r\n"), 400},
    };
    ExpectAnswers(cases, [this](const std::string& r) { return Raw(r); });
    EXPECT_EQ(server_->SessionCount(), 0u) << "no refused request made a session";
    EXPECT_EQ(Arrivals(), 0);
    ExpectABrowserIsServed();
}

TEST_P(HostileClients, PipelinedRequestsAreEachAnswered) {
    // Requests sent in one write, the second one's header split over the first's
    // tail: each is read on its own, in order.
    web::THttpConnection c = Connection();
    c.Write(RawRequest("GET", "/velmora/css/velmora.css") + RawRequest("GET", "/nothing") +
            RawRequest("GET", "/velmora/css/velmora.css",
                       "X-Long: " + std::string(6000, 'a') + "\r\n"));
    EXPECT_EQ(c.ReadResponse().Status, 200);
    EXPECT_EQ(c.ReadResponse().Status, 404);
    EXPECT_EQ(c.ReadResponse().Status, 200);
    ExpectABrowserIsServed();
}

TEST_P(HostileClients, PathsOutsideTheServedFilesAreNeverAFile) {
    // Every form of leaving the served files, around the style sheet's own path.
    const std::vector<RawCase> cases = {
        {"dot segments", RawRequest("GET", "/velmora/css/../../etc/passwd"), 404},
        {"encoded dots", RawRequest("GET", "/velmora/css/%2e%2e/%2e%2e/etc/passwd"), 404},
        {"upper-case encoded dots", RawRequest("GET", "/velmora/css/%2E%2E/%2E%2E/etc/passwd"),
         404},
        {"encoded slashes", RawRequest("GET", "/velmora/css/..%2f..%2fetc%2fpasswd"), 404},
        {"double-encoded", RawRequest("GET", "/velmora/css/%252e%252e/etc/passwd"), 404},
        {"backslashes", RawRequest("GET", "/velmora\\css\\..\\..\\etc\\passwd"), 404},
        {"through the style sheet",
         RawRequest("GET", "/velmora/css/velmora.css/../../../etc/passwd"), 404},
        {"encoded NUL after the name", RawRequest("GET", "/velmora/css/velmora.css%00.txt"), 404},
        {"overlong UTF-8 dot", RawRequest("GET", "/velmora/css/%c0%ae%c0%ae/etc/passwd"), 404},
        {"absolute path", RawRequest("GET", "//etc/passwd"), 404},
        {"absolute-form target", RawRequest("GET", "http://127.0.0.1/../../etc/passwd"), 404},
        {"the program's sources", RawRequest("GET", "/page/uwfVelmoraSearch.cpp"), 404},
        {"the style sheet itself", RawRequest("GET", "/velmora/css/velmora.css"), 200},
    };
    ExpectAnswers(cases, [this](const std::string& r) { return Raw(r); });
    EXPECT_EQ(server_->SessionCount(), 0u);
    ExpectABrowserIsServed();
}

TEST_P(HostileClients, MethodsOtherThanGetAndPostAreRefused) {
    std::vector<RawCase> cases;
    for (const char* method :
         {"PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "HEAD", "PROPFIND", "FOO"}) {
        for (const char* target : {"/", "/velmora/css/velmora.css", "/velmora.js"}) {
            cases.push_back({method, RawRequest(method, target), 405});
        }
    }
    ExpectAnswers(cases, [this](const std::string& r) { return Raw(r); });
    EXPECT_EQ(server_->SessionCount(), 0u);
    EXPECT_TRUE(BackendRequests().empty());
}

TEST_P(HostileClients, HeadIsAnsweredWithoutABodyAndTheConnectionStaysInStep) {
    // Every kind of answer, each to HEAD, then a GET on the same connection:
    // a body after any HEAD answer would be read as the next answer.
    const struct Case {
        const char* target;
        int status;
    } cases[] = {
        {"/", 405},
        {"/velmora/css/velmora.css", 405},
        {"/no/such/file", 405},
        {"/healthz", 200},
        {"/readyz", 200},
        {"http://127.0.0.1/healthz", 200},
    };
    web::THttpConnection c = Connection();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.target);
        c.Write(RawRequest("HEAD", k.target));
        const auto head = c.ReadResponse(std::chrono::seconds(10), true);
        EXPECT_EQ(head.Status, k.status);
        EXPECT_TRUE(head.KeepAlive);
        c.Write(RawRequest("GET", "/velmora/css/velmora.css"));
        const auto next = c.ReadResponse();
        EXPECT_EQ(next.Status, 200);
        EXPECT_EQ(next.Header("content-type").rfind("text/css", 0), 0u);
        EXPECT_EQ(next.Body.rfind("<", 0), std::string::npos) << "no error page read as the file";
    }
    EXPECT_EQ(server_->SessionCount(), 0u);
    ExpectABrowserIsServed();
}

TEST_P(HostileClients, AnAbsoluteFormTargetIsServedAsItsPathWhenItNamesThisServer) {
    // RFC 9112 section 3.2.2: the target's authority names the server.
    const std::vector<RawCase> cases = {
        {"the style sheet", RawRequest("GET", "http://127.0.0.1/velmora/css/velmora.css"), 200},
        {"scheme in capitals", RawRequest("GET", "HTTP://127.0.0.1/velmora/css/velmora.css"), 200},
        {"https", RawRequest("GET", "https://127.0.0.1/healthz"), 200},
        {"with a query", RawRequest("GET", "http://127.0.0.1/healthz?x=1"), 200},
        {"nothing there", RawRequest("GET", "http://127.0.0.1/nothing"), 404},
        {"another server", RawRequest("GET", "http://elsewhere.example/velmora/css/velmora.css"),
         400},
        {"another port", RawRequest("GET", "http://127.0.0.1:9/velmora/css/velmora.css"), 400},
        {"no authority", RawRequest("GET", "http:///velmora/css/velmora.css"), 400},
    };
    ExpectAnswers(cases, [this](const std::string& r) { return Raw(r); });
    // The page itself, as its path "/": a session of its own.
    HttpClient viaAbsolute("127.0.0.1", server_->Port());
    EXPECT_EQ(viaAbsolute.Get("http://127.0.0.1/").Status, 200);
    EXPECT_FALSE(viaAbsolute.SessionCookie().empty());
    EXPECT_EQ(server_->SessionCount(), 1u);
    ExpectABrowserIsServed();
}

TEST_P(HostileClients, FramingCharactersInFieldsSendNothing) {
    // STX, FS and ETX cannot be framed into a request: the exchange refuses to
    // build it (-2) after connecting, so the back end gets a connection that
    // carries no byte; the login is refused and a search shows nothing.
    auto a = Browser();
    for (const char* user : {"a\x02z", "a\x1cz", "a\x03z"}) {
        SCOPED_TRACE(testing::PrintToString(user));
        EXPECT_EQ(Login(*a, user).Status, 303);
        EXPECT_FALSE(LoggedIn(*a));
        EXPECT_TRUE(a->Page().Alerts().empty());
    }
    EXPECT_EQ(Login(*a, "nurse", "p\x03w").Status, 303);
    EXPECT_FALSE(LoggedIn(*a)) << "a framing character in the password";

    Login(*a);
    ASSERT_TRUE(LoggedIn(*a));
    for (const char* name : {"\x02", "Smith\x1cJohn", "Smith\x03"}) {
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_EQ(Search(*a, name).Status, 303);
        EXPECT_FALSE(Shown(*a, "IWRSearchGrid"));
        EXPECT_TRUE(a->Page().Alerts().empty());
    }
    ExpectServedAgain(*a);

    std::vector<std::string> sent;
    for (const Request& r : BackendRequests()) sent.push_back(r.bytes);
    // Seven refused requests, each a connection with nothing sent, then the
    // login and the search.
    ASSERT_EQ(sent.size(), 9u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(sent[i], "") << i;
    for (std::size_t i = 5; i < 8; ++i) EXPECT_EQ(sent[i], "") << i;
}

TEST_P(HostileClients, InvalidUtf8InFieldsGoesOutWithASubstituteByte) {
    // Invalid UTF-8 decodes to U+FFFD, which the request carries as "?".
    auto a = Browser();
    Login(*a, "n\xffrse");
    ASSERT_TRUE(LoggedIn(*a));
    EXPECT_EQ(a->Page().ById("IWLLoggedInUser")->Text(), "n\xEF\xBF\xBDrse");
    Search(*a, "Sm\xc3(th\xe2\x82");
    EXPECT_EQ(GridUrs(*a), GoodUrs("Sm?(th?"));
    const auto requests = BackendRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Key(requests[0]), "n?rse");
    EXPECT_EQ(Key(requests[1]), "Sm?(th?");
}

TEST_P(HostileClients, UnknownOrAnotherSessionsTokenRunsNoHandlerAndReachesNoBackEnd) {
    auto a = Browser();
    auto other = Browser();
    Login(*a);
    ASSERT_TRUE(LoggedIn(*a));
    const std::string otherToken = other->Page().Token();
    const std::string ownToken = a->Page().Token();
    struct Case {
        const char* what;
        std::string token;
    };
    const Case cases[] = {
        {"another session's token", otherToken},
        {"an unknown token", std::string(ownToken.size(), '0')},
        {"empty", ""},
        {"own token with a byte more", ownToken + "0"},
        {"own token upper-cased",
         [&] {
             std::string t = ownToken;
             for (char& ch : t)
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return t == ownToken ? t + "X" : t;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(a->Event("IWButton2.OnClick", "", {{"IWEdPtName", "forged"}}, c.token).Status,
                  403);
        EXPECT_EQ(other->Event("IWButton1.OnClick", "", {{"IWEdit1", "forged"}}, ownToken).Status,
                  403);
    }
    a->Open();
    other->Open();
    EXPECT_FALSE(Shown(*a, "IWRSearchGrid"));
    EXPECT_EQ(a->Page().ById("IWEdPtName")->Attr("value"), "") << "a refused post sets no edit";
    EXPECT_FALSE(LoggedIn(*other));
    EXPECT_EQ(Arrivals("forged"), 0);
    ExpectServedAgain(*a);
    EXPECT_EQ(BackendRequests().size(), 2u) << "the login and the last search only";
}

TEST_P(HostileClients, ASessionIdTheServerNeverIssuedIsNeverAdopted) {
    auto a = Browser();
    Login(*a);
    const std::string issued = a->SessionCookie();
    struct Case {
        const char* what;
        std::string cookie;
    };
    const Case cases[] = {
        {"id-shaped", std::string(32, 'a')},
        {"one digit off an issued id", issued.substr(0, 31) + (issued.back() == '0' ? "1" : "0")},
        {"upper-cased issued id",
         [&] {
             std::string t = issued;
             for (char& ch : t)
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return t;
         }()},
        {"too long", issued + "00"},
        {"markup", "<script>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpClient forger("127.0.0.1", server_->Port());
        forger.SetSessionCookie(c.cookie);
        // An event under the id finds no session: the session-ended answer, no handler.
        const auto ended = forger.PostForm("/", {{"_token", a->Page().Token()},
                                                 {"_event", "IWButton2.OnClick"},
                                                 {"IWEdPtName", "forged"}});
        EXPECT_EQ(ended.Status, 410);
        EXPECT_NE(ended.Body.find("Your session has ended."), std::string::npos);
        // A page under the id is a new session with an id of the server's own.
        EXPECT_EQ(forger.Get("/").Status, 200);
        EXPECT_NE(forger.SessionCookie(), c.cookie);
        EXPECT_NE(forger.SessionCookie(), issued);
        EXPECT_EQ(forger.SessionCookie().size(), 32u);
    }
    EXPECT_EQ(server_->SessionCount(), 1u + std::size(cases));
    EXPECT_EQ(Arrivals("forged"), 0);
    ExpectServedAgain(*a);
}

TEST_P(HostileClients, ConcurrentNewSessionsAtTheCapEndNeverLoggedInOnesAndUsersKeepTheirs) {
    web::TServerLimits limits;
    limits.MaxSessions = 4;
    StartServer({}, limits);
    auto a = Browser();
    auto b = Browser();
    Login(*a);
    Login(*b, "second");
    constexpr int kNew = 16;
    std::atomic<int> served{0};
    std::atomic<int> other{0};
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kNew; ++i) {
            threads.emplace_back([&] {
                HttpClient c("127.0.0.1", server_->Port());
                const auto r = c.Get("/");
                // While the two places left are both being made, a third is refused.
                if (r.Status == 200)
                    ++served;
                else if (r.Status != 503 || r.Header("retry-after").empty())
                    ++other;
            });
        }
        // Meanwhile the sessions that exist are served.
        ExpectServedAgain(*a, "during");
    }
    EXPECT_GE(served.load(), 2);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(server_->SessionCount(), 4u);
    ExpectServedAgain(*a);
    ExpectServedAgain(*b);

    // With every session logged in, a new one is refused and the users keep theirs.
    auto c = Browser();
    auto d = Browser();
    Login(*c, "third");
    Login(*d, "fourth");
    HttpClient refused("127.0.0.1", server_->Port());
    const auto r = refused.Get("/");
    EXPECT_EQ(r.Status, 503);
    EXPECT_NE(r.Body.find("too many sessions"), std::string::npos);
    EXPECT_FALSE(r.Header("retry-after").empty());
    EXPECT_TRUE(refused.SessionCookie().empty());
    ExpectServedAgain(*a, "last");
}

// Connections that each send a request a byte at a time and never end it.
class SlowDrip {
  public:
    SlowDrip(int port, int count) {
        for (int i = 0; i < count; ++i) {
            connections_.push_back(std::make_unique<web::THttpConnection>("127.0.0.1", port));
            connections_.back()->Write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        }
        dripper_ = std::jthread([this](std::stop_token stop) { Drip(stop); });
    }
    // Stops dripping; then the connections are the caller's again.
    std::vector<std::unique_ptr<web::THttpConnection>>& Stop() {
        dripper_.request_stop();
        if (dripper_.joinable())
            dripper_.join();
        return connections_;
    }
    // Drips until the server has cut every connection (or 10 s have passed).
    std::vector<std::unique_ptr<web::THttpConnection>>& AwaitCut() {
        if (dripper_.joinable())
            dripper_.join();
        return connections_;
    }

  private:
    void Drip(const std::stop_token& stop) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::size_t cut = 0;
        while (!stop.stop_requested() && cut < connections_.size() &&
               std::chrono::steady_clock::now() < giveUp) {
            for (auto& c : connections_) {
                if (!c->IsOpen())
                    continue;
                try {
                    c->Write("a");
                } catch (const std::runtime_error&) {
                    c->Close();
                    ++cut;
                }
            }
            // The pace of the drip, not a wait for anything.
            std::this_thread::sleep_for(milliseconds(10));
        }
    }

    std::vector<std::unique_ptr<web::THttpConnection>> connections_;
    std::jthread dripper_;
};

TEST_P(HostileClients, ConcurrentSlowDripRequestsAreCutWhileABrowserIsServed) {
    constexpr int kSlow = 200;
    web::TServerLimits limits;
    {
        SCOPED_TRACE("held: a request time limit of an hour");
        limits.RequestReadTime = std::chrono::hours(1);
        StartServer({}, limits);
        SlowDrip drip(server_->Port(), kSlow);
        ExpectABrowserIsServed("while dripping");
        int held = 0;
        for (auto& c : drip.Stop()) held += c->IsOpen() && !c->WaitClosed(milliseconds(1));
        EXPECT_EQ(held, kSlow) << "the slow requests were still being read";
    }
    {
        SCOPED_TRACE("cut: a request time limit of 300 ms");
        limits.RequestReadTime = milliseconds(300);
        StartServer({}, limits);
        SlowDrip drip(server_->Port(), kSlow);
        ExpectABrowserIsServed("while dripping");
        for (auto& c : drip.AwaitCut()) {
            if (c->IsOpen()) {
                EXPECT_TRUE(c->WaitClosed()) << "a slow request was never cut";
            }
        }
        ExpectABrowserIsServed("after");
    }
    EXPECT_EQ(BackendRequests().size(), 6u) << "the browsers' logins and searches only";
}

INSTANTIATE_TEST_SUITE_P(Paths, HostileClients, ::testing::ValuesIn(testsupport::kEventPaths),
                         PathName);

}  // namespace
}  // namespace faults
