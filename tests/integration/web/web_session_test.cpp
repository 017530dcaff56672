// Sessions: creation and its order, separation, the session lock, idle end,
// the session-expired answer, a new id on request, the session cap.
#include <atomic>
#include <latch>
#include <thread>

#include "tests/integration/web/fixture.h"
#include "tests/support/threads.h"

namespace {

using testsupport::HttpClient;

TEST_F(WebServerTest, FirstRequestMakesSessionThenPageWithDataAlreadySet) {
    HttpClient browser = Client();
    const auto r = browser.Get("/");
    ASSERT_EQ(r.Status, 200);
    // The order matters: the session's start must run before the form is created, or the form
    // would find no data when it is built.
    EXPECT_EQ(TheProbe().Events(), (std::vector<std::string>{"new-session", "create with data"}));
    EXPECT_EQ(server_->SessionCount(), 1u);

    // HttpOnly keeps scripts from reading the id, SameSite=Strict keeps browsers from sending it
    // with requests that come from other sites, and the root path makes it go with every address
    // of this server.
    const std::string cookie = r.Header("set-cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;
    EXPECT_GE(browser.SessionCookie().size(), 32u);  // 128 bits as hex
    EXPECT_EQ(r.Body.find(browser.SessionCookie()), std::string::npos)
        << "the id is never in the page";

    // The same browser keeps its session: no second new-session call.
    ASSERT_EQ(browser.Get("/").Status, 200);
    EXPECT_EQ(TheProbe().Events().size(), 2u);
    EXPECT_EQ(server_->SessionCount(), 1u);
}

TEST_F(WebServerTest, TwoBrowsersGetTwoSessionsWithTheirOwnState) {
    HttpClient a = Client();
    HttpClient b = Client();
    a.Open();
    b.Open();
    EXPECT_NE(a.SessionCookie(), b.SessionCookie());
    EXPECT_NE(a.Page().Token(), b.Page().Token());
    EXPECT_EQ(server_->SessionCount(), 2u);

    a.Event("IWButton1.OnClick", "", {{"IWEdit1", "alice"}});
    // The second browser reloads after the first one's event, so its label is rendered at a time
    // when a shared state would already show "alice|".
    b.Open();
    EXPECT_EQ(a.Page().ById("IWLabel1")->Text(), "alice|");
    EXPECT_EQ(b.Page().ById("IWLabel1")->Text(), "User Name");
}

TEST_F(WebServerTest, CookieTheServerDidNotIssueIsNeverAdopted) {
    HttpClient browser = Client();
    // The value looks like an id in length and digits, so the server can turn it down only because
    // it never issued it.
    const std::string forged(32, 'a');
    browser.SetSessionCookie(forged);
    ASSERT_EQ(browser.Get("/").Status, 200);
    EXPECT_NE(browser.SessionCookie(), forged);
    EXPECT_EQ(TheProbe().Events().front(), "new-session");
}

TEST_F(WebServerTest, SlowHandlerInOneSessionDoesNotDelayAnother) {
    HttpClient slowBrowser = Client();
    HttpClient other = Client();
    slowBrowser.Open();
    other.Open();

    // The first latch tells the test that the handler is running, and the second holds it there.
    // Without the first, the other browser might be served before the slow handler had begun, and
    // the test would prove nothing.
    std::latch entered(1);
    std::latch release(1);
    TheProbe().slow = [&] {
        entered.count_down();
        release.wait();
    };
    std::jthread slowPost([&] { slowBrowser.Event("IWButton3.OnClick"); });
    entered.wait();

    // While the slow handler holds its session, the other session is served in full.
    const auto r = other.Event("IWButton1.OnClick", "", {{"IWEdit1", "bob"}});
    EXPECT_EQ(r.Status, 303);
    EXPECT_EQ(other.Page().ById("IWLabel1")->Text(), "bob|");
    // The release must come before the join, since the posting thread cannot end while its handler
    // waits.
    release.count_down();
    slowPost.join();
    // One click is the slow handler's, the other is the one from the second browser.
    EXPECT_EQ(TheProbe().clicks.load(), 2);
}

TEST_F(WebServerTest, PostsOfOneSessionRunOneAfterAnother) {
    HttpClient first = Client();
    first.Open();
    // The short sleep keeps each handler inside long enough for another to overlap with it if the
    // session lock did not hold.
    TheProbe().slow = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    constexpr int kPosts = 4;  // as many as one session may have running and waiting
    {
        // The vector lives in its own block, so its threads are joined at the closing brace and
        // the counters below are read after the last post has ended.
        std::vector<std::jthread> posts;
        for (int i = 0; i < kPosts; ++i) {
            // Cookie and token are copied here, on the starting thread, so the posting threads
            // share no client object.
            posts.emplace_back([&, cookie = first.SessionCookie(), token = first.Page().Token()] {
                HttpClient same = Client();
                same.SetSessionCookie(cookie);
                // The token is passed along because this client has loaded no page to take one
                // from.
                same.Event("IWButton3.OnClick", "", {}, token);
            });
        }
    }
    EXPECT_EQ(TheProbe().clicks.load(), kPosts);
    EXPECT_EQ(TheProbe().maxInside.load(), 1);
}

TEST_F(WebServerTest, IdleSessionEndsAfterTimeoutAndFreesItsData) {
    HttpClient browser = Client();
    browser.Open();
    const std::string oldToken = browser.Page().Token();

    // The clock is moved by hand, so the limit can be tested to the millisecond: at 20 minutes
    // less 1 ms the session stays, and at 20 minutes exactly it ends.
    clock_.Advance(std::chrono::minutes(20) - std::chrono::milliseconds(1));
    EXPECT_EQ(server_->SweepIdleSessions(), 0u);
    EXPECT_EQ(TheProbe().sessionsFreed.load(), 0);
    clock_.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(server_->SweepIdleSessions(), 1u);
    EXPECT_EQ(TheProbe().sessionsFreed.load(), 1);
    EXPECT_EQ(server_->SessionCount(), 0u);

    // The old page's event gets the session-expired answer and runs nothing.
    const auto expired = browser.Event("IWButton1.OnClick");
    EXPECT_EQ(expired.Status, 410);
    EXPECT_NE(expired.Body.find("session has ended"), std::string::npos);
    EXPECT_NE(expired.Body.find("href=\"/\""), std::string::npos);
    EXPECT_EQ(TheProbe().clicks.load(), 0);

    // Opening the address again starts a fresh session.
    browser.Open();
    EXPECT_EQ(browser.Page().ById("IWLabel1")->Text(), "User Name");
    EXPECT_NE(browser.Page().Token(), oldToken);
    EXPECT_EQ(server_->SessionCount(), 1u);
}

// When a sweep ends many sessions at once, the server renews its I/O threads
// and ends its idle workers to give their memory back; a browser whose pages
// are being served meanwhile sees nothing of it, and no thread is left over.
TEST_F(WebServerTest, ConcurrentPagesAreServedWhileManyEndedSessionsGiveTheirMemoryBack) {
    std::thread([] {}).join();  // a sanitizer's own thread, if any, starts first
    web::TServerLimits limits;
    limits.MaxAnonymousSessionsPerAddress = 1000;  // every browser here comes from 127.0.0.1
    StartServer(limits);
    // This is taken with the new server already running and is compared with what remains after it
    // has stopped.
    const auto before = testsupport::SettledThreads();
    constexpr std::size_t kEnding = 100;  // more than a sweep that gives memory back needs
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Each browser goes out of scope at the end of its turn, but its session stays on the
        // server until it has been idle long enough.
        for (std::size_t i = 0; i < kEnding; ++i) {
            HttpClient browser = Client();
            browser.Open();
            if (i % 10 == 0)
                browser.Event("IWButton1.OnClick", "", {{"IWEdit1", "x"}});  // an event: a worker
        }
        // This passes the 20-minute limit for the 100 sessions made so far. The honest browser
        // opens after it, so its own idle time starts fresh and the sweep must spare it.
        clock_.Advance(std::chrono::minutes(21));
        HttpClient honest = Client();
        honest.Open();
        honest.Event("IWButton1.OnClick", "", {{"IWEdit1", "honest"}});
        std::atomic<bool> sweeping{true};
        std::atomic<int> pages{0};
        std::atomic<int> wrong{0};
        std::latch reading(1);
        std::jthread reader([&] {
            // The reader goes on as long as the sweep does, up to 2000 pages, but fetches at least
            // 20, so that pages are also asked for after a sweep that ends quickly.
            for (int i = 0; i < 2000 && (sweeping || i < 20); ++i) {
                bool right = false;
                // A broken connection counts as a wrong page. An exception that left the thread's
                // function would end the whole test program instead.
                try {
                    const auto r = honest.Get("/");
                    right = r.Status == 200 && r.Body.find("honest|") != std::string::npos;
                } catch (const std::exception&) {
                }
                // The latch may be counted down only once, so this happens at the first page
                // alone, and whether or not that page was right, or the wait below could hang.
                if (++pages == 1)
                    reading.count_down();
                if (!right)
                    ++wrong;
            }
        });
        // The sweep waits for the first page, so the two really overlap.
        reading.wait();
        EXPECT_EQ(server_->SweepIdleSessions(), kEnding);
        sweeping = false;
        reader.join();
        EXPECT_EQ(wrong.load(), 0) << "of " << pages.load() << " pages";
        EXPECT_EQ(server_->SessionCount(), 1u);
        // This ends the honest session too, so the next round starts with none and its sweep can
        // again expect exactly 100.
        clock_.Advance(std::chrono::minutes(21));
        EXPECT_EQ(server_->SweepIdleSessions(), 1u);
    }
    HttpClient later = Client();
    EXPECT_EQ(later.Get("/").Status, 200);
    StopServer();
    const auto left = testsupport::ThreadsLeftSince(before);
    EXPECT_TRUE(left.empty()) << "threads left behind: " << testsupport::Describe(left);
}

TEST_F(WebServerTest, IdleTimeCountsFromTheEndOfTheLastRequestNeverDuringOne) {
    HttpClient browser = Client();
    browser.Open();
    std::latch entered(1);
    std::latch release(1);
    TheProbe().slow = [&] {
        entered.count_down();
        release.wait();
    };
    std::jthread post([&] { browser.Event("IWButton3.OnClick"); });
    entered.wait();
    // Thirty minutes is well past the limit, so only the request still running can keep the
    // session alive.
    clock_.Advance(std::chrono::minutes(30));
    EXPECT_EQ(server_->SweepIdleSessions(), 0u) << "a running request keeps its session";
    release.count_down();
    post.join();

    // The count starts at the end of the handler: 19 minutes after it the session stays, though 49
    // have passed since the post began, and one minute more makes 20 and ends it.
    clock_.Advance(std::chrono::minutes(19));
    EXPECT_EQ(server_->SweepIdleSessions(), 0u);
    clock_.Advance(std::chrono::minutes(1));
    EXPECT_EQ(server_->SweepIdleSessions(), 1u);
}

TEST_F(WebServerTest, ExpiredSessionFoundOnRequestBeforeAnySweep) {
    HttpClient browser = Client();
    browser.Open();
    clock_.Advance(std::chrono::minutes(21));
    // No sweep is called here. The request itself must notice that the session is too old, end it
    // and free its data.
    EXPECT_EQ(browser.Event("IWButton1.OnClick").Status, 410);
    EXPECT_EQ(TheProbe().sessionsFreed.load(), 1);
}

TEST_F(WebServerTest, RenewedSessionIdReplacesTheOldOne) {
    HttpClient browser = Client();
    browser.Open();
    browser.Event("IWButton1.OnClick", "", {{"IWEdit1", "kept"}});
    const std::string oldId = browser.SessionCookie();

    browser.Event("IWButton4.OnClick");
    const std::string newId = browser.SessionCookie();
    EXPECT_NE(newId, oldId);
    EXPECT_EQ(browser.Page().ById("IWLabel1")->Text(), "kept|") << "same session, new id";
    EXPECT_EQ(server_->SessionCount(), 1u);

    HttpClient stale = Client();
    // The stale browser sends the old id with the session's current token, so the 410 is due to
    // the id alone.
    stale.SetSessionCookie(oldId);
    EXPECT_EQ(
        stale.PostForm("/", {{"_token", browser.Page().Token()}, {"_event", "IWButton1.OnClick"}})
            .Status,
        410);
}

TEST_F(WebServerTest, AtTheSessionCapANewSessionEndsTheLongestIdleNeverLoggedIn) {
    web::TServerLimits limits;
    limits.MaxSessions = 3;
    StartServer(limits);
    HttpClient member = Client();  // logged in (renewed its id) first, idle longest
    HttpClient older = Client();
    HttpClient newer = Client();
    member.Open();
    member.Event("IWButton4.OnClick");
    // The one-second steps give each session a different idle time. When the fourth browser
    // arrives, member has been idle for 2 seconds, older for 1 and newer for 0, so idle time alone
    // would pick member, and its renewed id is what saves it.
    clock_.Advance(std::chrono::seconds(1));
    older.Open();
    clock_.Advance(std::chrono::seconds(1));
    newer.Open();

    HttpClient arriving = Client();
    EXPECT_EQ(arriving.Get("/").Status, 200);
    // One session ended and one began, so the count stays at the cap.
    EXPECT_EQ(server_->SessionCount(), 3u);
    EXPECT_EQ(older.Event("IWButton1.OnClick").Status, 410) << "the longest idle of the others";
    EXPECT_EQ(newer.Event("IWButton1.OnClick", "", {{"IWEdit1", "newer"}}).Status, 303);
    EXPECT_EQ(member.Event("IWButton1.OnClick", "", {{"IWEdit1", "member"}}).Status, 303);
    EXPECT_EQ(member.Page().ById("IWLabel1")->Text(), "member|");

    // Once every session has logged in, a new one is refused, and says when to come back.
    newer.Event("IWButton4.OnClick");
    // With this browser's id renewed as well, all three places are held by logged-in sessions and
    // none may be ended for a newcomer.
    arriving.Open();
    arriving.Event("IWButton4.OnClick");
    HttpClient refused = Client();
    const auto r = refused.Get("/");
    EXPECT_EQ(r.Status, 503);
    EXPECT_NE(r.Body.find("too many sessions"), std::string::npos);
    EXPECT_FALSE(r.Header("retry-after").empty());
    EXPECT_TRUE(refused.SessionCookie().empty());
    EXPECT_EQ(member.Event("IWButton1.OnClick", "", {{"IWEdit1", "still"}}).Status, 303);
    EXPECT_EQ(member.Page().ById("IWLabel1")->Text(), "still|");

    // Room again once a session has ended.
    clock_.Advance(std::chrono::minutes(20));
    // All three sessions have now reached the limit, and the request finds room without a sweep
    // being called first.
    EXPECT_EQ(refused.Get("/").Status, 200);
}

TEST_F(WebServerTest, SessionsNeverLoggedInAreCappedPerAddressOldestEndingFirst) {
    web::TServerLimits limits;
    limits.MaxAnonymousSessionsPerAddress = 3;
    StartServer(limits);
    std::vector<std::unique_ptr<HttpClient>> browsers;
    for (int i = 0; i < 4; ++i) {
        browsers.push_back(std::make_unique<HttpClient>("127.0.0.1", server_->Port()));
        browsers.back()->Open();
    }
    auto same = [&](int i) -> HttpClient& { return *browsers[static_cast<std::size_t>(i)]; };
    // Four browsers opened from one address with a cap of 3, so the fourth session took the place
    // of the first.
    EXPECT_EQ(server_->SessionCount(), 3u);
    EXPECT_EQ(same(0).Event("IWButton1.OnClick").Status, 410) << "the oldest ended";
    for (int i = 1; i < 4; ++i) EXPECT_EQ(same(i).Event("IWButton1.OnClick").Status, 303) << i;

    // A logged-in session no longer counts against its address.
    same(1).Event("IWButton4.OnClick");
    HttpClient fifth = Client();
    fifth.Open();
    // Three sessions that never logged in, numbers 2, 3 and the fifth, fill the address's cap, and
    // the logged-in one comes on top: 3 + 1 = 4.
    EXPECT_EQ(server_->SessionCount(), 4u);
    EXPECT_EQ(same(1).Event("IWButton1.OnClick").Status, 303);
}

TEST_F(WebServerTest, StopEndsAndFreesEverySession) {
    HttpClient a = Client();
    HttpClient b = Client();
    a.Open();
    b.Open();
    web::THttpConnection idle = Connection();  // open connections do not hold the stop up
    server_->Stop();
    // The count is read as soon as the stop returns, so the sessions' data must be freed within
    // that call and not some time after it.
    EXPECT_EQ(TheProbe().sessionsFreed.load(), 2);
    EXPECT_TRUE(idle.WaitClosed());
    server_->Stop();  // twice is harmless
}

}  // namespace
