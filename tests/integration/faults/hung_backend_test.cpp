// A back end that accepts and never answers delays only the requests that wait
// for it: with a thousand exchanges held, files, new sessions and another
// session's search are answered; past the limit on events running at once, an
// event is refused at once with a busy page.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <iterator>
#include <thread>

#include "tests/integration/faults/fixture.h"
#include "tests/support/fixed_clock.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> ms, double p) {
    if (ms.empty())
        return 0;
    std::sort(ms.begin(), ms.end());
    return ms[static_cast<std::size_t>(p / 100.0 * static_cast<double>(ms.size() - 1))];
}

class HungBackend : public SystemTest {
  protected:
    // A logged-in session's cookie and token.
    struct Held {
        std::string cookie;
        std::string token;
    };
    Held LoggedInSession(const std::string& user) {
        auto b = Browser();
        Login(*b, user);
        EXPECT_TRUE(LoggedIn(*b));
        return {b->SessionCookie(), b->Page().Token()};
    }
    // Posts a search on a connection of its own and leaves the answer unread.
    std::unique_ptr<web::THttpConnection> PostSearch(const Held& s, const std::string& text) {
        const std::string body = "_token=" + s.token + "&_event=IWButton2.OnClick&IWEdPtName=" +
                                 HttpClient::UrlEncode(text);
        auto c = std::make_unique<web::THttpConnection>("127.0.0.1", server_->Port());
        c->Write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sid=" + s.cookie +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
        return c;
    }
};

TEST_P(HungBackend, ConcurrentThousandSilentExchangesDelayNoOtherRequest) {
    constexpr int kHeld = 1'000;
    web::TServerLimits limits;
    limits.MaxEventsRunning = kHeld + 16;
    limits.MaxConnections = 8'192;
    limits.MaxConnectionsPerAddress = 8'192;
    // Every session here comes from one address.
    limits.MaxLoggedInSessionsPerAddress = kHeld + 16;
    limits.MaxEventsPerAddress = kHeld + 16;
    StartServer({}, limits);
    Gate& gate = NewGate();
    On("silent", [&gate](fake::Connection& c, const Request& r) {
        gate.Pass();  // accepted, never answered until the test ends it
        c.Write(GoodReply(r));
    });
    std::vector<Held> sessions;
    for (int i = 0; i < kHeld; ++i) sessions.push_back(LoggedInSession("u" + std::to_string(i)));
    auto other = Browser();
    Login(*other, "other");

    std::vector<std::unique_ptr<web::THttpConnection>> posts;
    for (const Held& s : sessions) posts.push_back(PostSearch(s, "silent"));
    gate.AwaitArrivals(kHeld);
    EXPECT_EQ(server_->EventsRunning(), static_cast<std::size_t>(kHeld));

    std::vector<double> file, fresh, search;
    for (int i = 0; i < 50; ++i) {
        auto start = Clock::now();
        web::THttpConnection c = Connection();
        c.Write("GET /velmora.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(c.ReadResponse().Status, 200);
        file.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

        start = Clock::now();
        HttpClient newcomer("127.0.0.1", server_->Port());
        EXPECT_EQ(newcomer.Get("/").Status, 200);
        fresh.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

        start = Clock::now();
        const std::string text = "meanwhile" + std::to_string(i);
        EXPECT_EQ(Search(*other, text).Status, 303);
        EXPECT_EQ(GridUrs(*other), GoodUrs(text));
        search.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    EXPECT_FALSE(gate.IsOpen()) << "all answered while every exchange was held";
    std::cout << "[ figures ] with " << kHeld << " exchanges held, p50/p99 ms: file "
              << Percentile(file, 50) << "/" << Percentile(file, 99) << ", new session's page "
              << Percentile(fresh, 50) << "/" << Percentile(fresh, 99) << ", other's search "
              << Percentile(search, 50) << "/" << Percentile(search, 99) << "\n";

    gate.Open();
    for (auto& c : posts) EXPECT_EQ(c->ReadResponse(std::chrono::seconds(60)).Status, 303);
}

TEST_P(HungBackend, ConcurrentEventsPastTheLimitAreRefusedAtOnceWithABusyPage) {
    web::TServerLimits limits;
    limits.MaxEventsRunning = 2;
    StartServer({}, limits);
    Gate& gate = NewGate();
    On("silent", [&gate](fake::Connection& c, const Request& r) {
        gate.Pass();
        c.Write(GoodReply(r));
    });
    const Held a = LoggedInSession("a");
    const Held b = LoggedInSession("b");
    auto c = Browser();
    Login(*c, "c");
    auto pa = PostSearch(a, "silent");
    auto pb = PostSearch(b, "silent");
    gate.AwaitArrivals(2);

    const auto busy = Search(*c, "refused");
    EXPECT_EQ(busy.Status, 503);
    EXPECT_NE(busy.Body.find("busy"), std::string::npos);
    EXPECT_FALSE(busy.Header("retry-after").empty());
    EXPECT_EQ(Arrivals("refused"), 0);
    // What cannot block is served as ever.
    c->Open();
    EXPECT_TRUE(LoggedIn(*c));
    auto d = Browser();
    EXPECT_FALSE(d->SessionCookie().empty());

    gate.Open();
    EXPECT_EQ(pa->ReadResponse().Status, 303);
    EXPECT_EQ(pb->ReadResponse().Status, 303);
    ExpectServedAgain(*c, "after");
}

TEST_P(HungBackend, ConcurrentRequestsOfASessionWaitingOnItsEventHoldNoThreadAndKeepTheirOrder) {
    StartServer();
    Gate& gate = NewGate();
    On("silent", [&gate](fake::Connection& c, const Request& r) {
        gate.Pass();
        c.Write(GoodReply(r));
    });
    const Held a = LoggedInSession("a");
    auto post = PostSearch(a, "silent");
    gate.AwaitArrivals(1);
    // Who is there while the event is held; a thread ending meanwhile (a back-end
    // connection of the login, say) is no thread held, so the lists are compared.
    const auto threadsHeld = testsupport::ListThreads();
    // Three page loads queue behind the event.
    std::vector<std::unique_ptr<web::THttpConnection>> pages;
    for (int i = 0; i < 3; ++i) {
        pages.push_back(std::make_unique<web::THttpConnection>("127.0.0.1", server_->Port()));
        pages.back()->Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sid=" + a.cookie +
                            "\r\n\r\n");
    }
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (server_->WaitingRequests() < 3 && Clock::now() < giveUp) std::this_thread::yield();
    EXPECT_EQ(server_->WaitingRequests(), 3u);
    const auto added = testsupport::ThreadsNotIn(testsupport::ListThreads(), threadsHeld);
    EXPECT_TRUE(added.empty()) << "waiting requests hold no thread: "
                               << testsupport::Describe(added);
    gate.Open();
    EXPECT_EQ(post->ReadResponse().Status, 303);
    for (auto& p : pages) {
        const auto r = p->ReadResponse();
        EXPECT_EQ(r.Status, 200);
        // Served after the search: the page shows its rows.
        EXPECT_NE(r.Body.find("silent-1"), std::string::npos);
    }
}

// A search that waits for its session's earlier one is not run when its
// browser closes the connection meanwhile: the back end never sees it, and
// the session's next search runs. One whose browser waits is run.
TEST_P(HungBackend, ConcurrentQueuedEventWhoseBrowserHasGoneIsNotRun) {
    struct Case {
        const char* name;
        bool closes;
        int reached;  // times the waiting search reached the back end
    };
    const Case cases[] = {{"browser waits", false, 1}, {"browser closes", true, 0}};
    StartServer();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(i);
        Gate& gate = NewGate();
        On("held" + n, [&gate](fake::Connection& conn, const Request& r) {
            gate.Pass();
            conn.Write(GoodReply(r));
        });
        const Held a = LoggedInSession("user" + n);
        auto first = PostSearch(a, "held" + n);
        gate.AwaitArrivals(1);
        auto second = PostSearch(a, "queued" + n);
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        while (server_->WaitingRequests() < 1 && Clock::now() < giveUp) std::this_thread::yield();
        ASSERT_EQ(server_->WaitingRequests(), 1u);
        if (c.closes)
            second.reset();
        gate.Open();
        EXPECT_EQ(first->ReadResponse().Status, 303);
        if (second) {
            EXPECT_EQ(second->ReadResponse().Status, 303);
        }
        // Served after the waiting one's turn, whatever became of it.
        auto next = PostSearch(a, "next" + n);
        EXPECT_EQ(next->ReadResponse().Status, 303);
        EXPECT_EQ(Arrivals("next" + n), 1);
        EXPECT_EQ(Arrivals("queued" + n), c.reached);
    }
}

// A sweep that ends many sessions renews the I/O threads; events whose
// exchanges wait meanwhile (in tasks: suspended, with no thread of their own)
// go on on the new threads, each answered with its own rows.
TEST_P(HungBackend, ConcurrentSearchesHeldWhileTheIoThreadsAreRenewedShowTheirRows) {
    FixedClock clock;
    StartServer({}, {}, &clock);
    Gate& gate = NewGate();
    On("held", [&gate](fake::Connection& c, const Request& r) {
        gate.Pass();
        c.Write(GoodReply(r));
    });
    constexpr int kHeld = 4;
    std::vector<std::unique_ptr<HttpClient>> users;
    std::vector<std::unique_ptr<web::THttpConnection>> posts;
    for (int i = 0; i < kHeld; ++i) {
        auto& b = users.emplace_back(Browser());
        Login(*b, "u" + std::to_string(i));
        ASSERT_TRUE(LoggedIn(*b));
        posts.push_back(PostSearch({b->SessionCookie(), b->Page().Token()}, "held"));
    }
    gate.AwaitArrivals(kHeld);
    // Sessions that never logged in, all idle past the timeout at the next sweep.
    constexpr int kEnding = 64;
    for (int i = 0; i < kEnding; ++i) Browser();
    clock.Advance(std::chrono::minutes(controller_->Settings.SessionTimeout + 1));
    EXPECT_EQ(server_->SweepIdleSessions(), static_cast<std::size_t>(kEnding));

    gate.Open();
    for (int i = 0; i < kHeld; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(posts[static_cast<std::size_t>(i)]->ReadResponse(std::chrono::seconds(60)).Status,
                  303);
        HttpClient& b = *users[static_cast<std::size_t>(i)];
        b.Open();
        EXPECT_EQ(GridUrs(b), GoodUrs("held"));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, HungBackend, ::testing::ValuesIn(testsupport::kEventPaths),
                         PathName);

}  // namespace
}  // namespace faults
