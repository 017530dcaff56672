// What escapes the serving of a request (an allocation failure, a standard or
// a non-standard exception, in rendering or in a handler) is that request's
// 500 alone: the session stays usable, the server serves others, and the log
// line names no field of the request.
#include <thread>

#include "tests/integration/web/fixture.h"
#include "tests/support/failing_allocator.h"

namespace {

using testsupport::AllocationFailure;
using testsupport::HttpClient;

// A caption this long makes the page larger than any page buffer a thread
// keeps for later pages, so that every rendering of it asks for more than
// kLarge at once.
constexpr std::size_t kCaption = 1'200'000;
// 163,840 bytes, far below the 1,200,000 letters of the caption.
constexpr std::size_t kLarge = 160 * 1024;

class FailureTest : public WebServerTest {
  protected:
    // Disarms first, so a failure still armed by a test that stopped early cannot strike while the
    // server shuts down.
    void TearDown() override {
        testsupport::Disarm();
        WebServerTest::TearDown();
    }
    // A page whose next rendering makes a large allocation.
    void MakeLargePage(HttpClient& browser) {
        // The probe's lock is not taken, so act may be changed only while no request can run
        // IWButton7Click. The function runs on a server thread, inside the request.
        TheProbe().act = [](TTestForm& form) {
            form.IWLabel1->SetCaption(rtl::String(kCaption, u'w'));
        };
        ASSERT_EQ(browser.Event("IWButton7.OnClick").Status, 303);
        // Later clicks on this button do nothing again, but the long caption stays on the
        // session's page. Arm a failure only after this helper, or it could hit the preparation.
        TheProbe().act = nullptr;
    }
    // The browser must have opened a page already, since an empty cookie or token would be found
    // in every line.
    void ExpectLogHoldsNothingOf(const HttpClient& browser) {
        for (const std::string& line : Logged()) {
            EXPECT_EQ(line.find(browser.SessionCookie()), std::string::npos) << line;
            EXPECT_EQ(line.find(browser.Page().Token()), std::string::npos) << line;
            EXPECT_EQ(line.find("secret-text"), std::string::npos) << line;
        }
    }
};

TEST_F(FailureTest, AFailureInRenderingIsThatRequestsOnly500) {
    struct Case {
        const char* what;
        AllocationFailure kind;
        const char* logged;
    };
    const Case cases[] = {
        {"allocation failure", AllocationFailure::BadAlloc, "error=allocation_failure"},
        {"standard exception", AllocationFailure::StandardError, "error=exception"},
        {"non-standard exception", AllocationFailure::NonStandard, "error=unknown_exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpClient browser = Client();
        // A second session, opened before the failure, to show that it goes on undisturbed.
        HttpClient other = Client();
        browser.Open();
        other.Open();
        // Puts the marker text into the session beforehand, so that the log check has something
        // typed by the user to look for.
        browser.Event("IWButton1.OnClick", "", {{"IWEdit1", "secret-text"}});
        MakeLargePage(browser);
        // Counted after all preparation, so that the single line expected below can come only from
        // the failing request.
        const std::size_t linesBefore = Logged().size();

        testsupport::FailNextAllocation(kLarge, c.kind);
        const auto failed = browser.Get("/");
        // Proves that the planned failure really happened; a 500 alone could have another cause.
        EXPECT_TRUE(testsupport::AllocationFailed());
        EXPECT_EQ(failed.Status, 500);
        EXPECT_EQ(failed.Header("cache-control"), "no-store");
        EXPECT_EQ(failed.Header("x-content-type-options"), "nosniff");
        EXPECT_NE(failed.Header("content-security-policy").find("frame-ancestors 'none'"),
                  std::string::npos);
        EXPECT_EQ(failed.Body.find("allocation refused"), std::string::npos) << "no inner text";
        // The platform's own page: its style sheet, plain words, the way back.
        EXPECT_NE(failed.Body.find("<link rel=\"stylesheet\" href=\"/velmora-web.css\">"),
                  std::string::npos)
            << failed.Body;
        EXPECT_NE(failed.Body.find("Go back to the page and try again."), std::string::npos);
        EXPECT_NE(failed.Body.find("<a id=\"iw-restart\" href=\"/\">Back to the page</a>"),
                  std::string::npos);
        const auto lines = Logged();
        // Fatal on purpose: it guarantees at least one line before back() is used.
        ASSERT_EQ(lines.size(), linesBefore + 1);
        EXPECT_NE(lines.back().find("event=request_failed"), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find(c.logged), std::string::npos) << lines.back();
        ExpectLogHoldsNothingOf(browser);

        // The same session, and another, are served as before.
        const auto again = browser.Get("/");
        EXPECT_EQ(again.Status, 200);
        // The long caption is still there, so the failed rendering cost the page none of its
        // state.
        EXPECT_NE(again.Body.find(std::string(100, 'w')), std::string::npos);
        EXPECT_EQ(other.Event("IWButton1.OnClick", "", {{"IWEdit1", "other"}}).Status, 303);
        EXPECT_EQ(other.Page().ById("IWLabel1")->Text(), "other|");
    }
}

TEST_F(FailureTest, FiveFailedRequestsInARowLeaveTheSessionItsNextPage) {
    HttpClient browser = Client();
    browser.Open();
    MakeLargePage(browser);
    // One more than the four requests a session may have in hand. If failed requests kept their
    // places, the fifth round would be turned away instead of giving 500.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // Armed anew in each round, because a call covers only the next allocation.
        testsupport::FailNextAllocation(kLarge, AllocationFailure::BadAlloc);
        EXPECT_EQ(browser.Get("/").Status, 500);
    }
    // Past the session's four running-or-waiting requests, had any been kept.
    EXPECT_EQ(browser.Get("/").Status, 200);
    // The page is small from here on, and the click shows that handlers still work after the
    // failures.
    TheProbe().act = [](TTestForm& form) { form.IWLabel1->SetCaption(u"small"); };
    EXPECT_EQ(browser.Event("IWButton7.OnClick").Status, 303);
    EXPECT_EQ(browser.Page().ById("IWLabel1")->Text(), "small");
    EXPECT_EQ(server_->WaitingRequests(), 0u);
}

TEST_F(FailureTest, WhatAHandlerThrowsIsAnAlertExceptAnAllocationFailure) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        int status;
        // An allocation failure gives a 500 and leaves no alert. The other two end in the normal
        // redirect, and the next page shows the text; the thrown 7 carries none, so a fixed
        // sentence stands in.
        std::vector<std::string> alerts;  // on the page after the post
    };
    const Case cases[] = {
        {"allocation failure", [] { throw std::bad_alloc(); }, 500, {}},
        {"standard exception", [] { throw std::runtime_error("it broke"); }, 303, {"it broke"}},
        {"non-standard exception", [] { throw 7; }, 303, {"An unexpected error occurred."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpClient browser = Client();
        browser.Open();
        // Holds c by reference, which is why act is emptied before the loop moves on.
        TheProbe().act = [&c](TTestForm&) { c.fail(); };
        const auto r = browser.Event("IWButton7.OnClick");
        TheProbe().act = nullptr;
        EXPECT_EQ(r.Status, c.status);
        // After a 303 the client already has the following page. After a 500 it has to open one
        // before its alerts can be read.
        if (r.Status != 303)
            browser.Open();
        EXPECT_EQ(browser.Page().Alerts(), c.alerts);
        // This button does not use act, so it tests the session alone.
        EXPECT_EQ(browser.Event("IWButton1.OnClick", "", {{"IWEdit1", "next"}}).Status, 303);
        EXPECT_EQ(browser.Page().ById("IWLabel1")->Text(), "next|");
    }
}

TEST_F(FailureTest, ConcurrentFailingAndNormalRequestsOnManyThreadsKeepTheServerServing) {
    HttpClient failing = Client();
    failing.Open();
    TheProbe().act = [](TTestForm&) { throw std::bad_alloc(); };
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::atomic<int> wrong{0};
    {
        // The inner block ends the life of the threads: each jthread joins there, before wrong is
        // read and act is changed.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Takes t by value because the loop goes on changing it; the rest is shared by
            // reference.
            threads.emplace_back([&, t] {
                HttpClient same = Client();
                // All eight threads post into the one failing session through its cookie, while
                // own gives each thread a healthy session.
                same.SetSessionCookie(failing.SessionCookie());
                HttpClient own = Client();
                own.Open();
                for (int i = 0; i < kRounds; ++i) {
                    // The token is passed in because this client has opened no page of its own.
                    const auto r = same.Event("IWButton7.OnClick", "", {}, failing.Page().Token());
                    // 503 when four of the session's requests are already in hand.
                    if (r.Status != 500 && r.Status != 503)
                        ++wrong;
                    // Different for each thread and round, such as "t3-17", so a page mixed up
                    // with another session's would be noticed.
                    const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
                    if (own.Event("IWButton1.OnClick", "", {{"IWEdit1", text}}).Status != 303 ||
                        own.Page().ById("IWLabel1")->Text() != text + "|")
                        ++wrong;
                }
            });
        }
    }
    EXPECT_EQ(wrong.load(), 0);
    TheProbe().act = nullptr;
    // After 8 times 25, or 200, failing posts the shared session still accepts a click and shows
    // its result.
    EXPECT_EQ(failing.Event("IWButton1.OnClick", "", {{"IWEdit1", "after"}}).Status, 303);
    EXPECT_EQ(failing.Page().ById("IWLabel1")->Text(), "after|");
}

}  // namespace
