// A misbehaving back end, seen from the browser: what the page shows for each
// fault, that the faulty session is served again afterwards (its lock is not
// held), that other sessions get their pages while one session's exchange is
// held, and that no thread is left behind (checked by the fixture).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/integration/faults/fixture.h"

namespace faults {
namespace {

using std::chrono::milliseconds;

constexpr const char* kClosed = "Connection Closed Gracefully.";

// Runs act on every connection of a request with that key, but holds the
// first one at the gate before acting.
Act HeldFirst(Gate& gate, Act act) {
    auto first = std::make_shared<std::atomic<bool>>(true);
    return [&gate, first, act = std::move(act)](fake::Connection& c, const Request& r) {
        if (first->exchange(false))
            gate.Pass();
        act(c, r);
    };
}

// Writes bytes until the client has gone (a write then fails) or stop opens.
void WriteEndlessly(fake::Connection& c, char filler, Gate& stop) {
    const std::string chunk(64 * 1024, filler);
    c.Write(std::string(1, fake::kStx));
    while (!stop.IsOpen()) c.Write(chunk);
}

class BackendFaults : public SystemTest {
  protected:
    // Starts `request` for session a on a thread of its own and waits until the
    // back end holds it at the gate; then another browser logs in and searches,
    // and must get both pages while a's request is still held. Then the gate
    // opens and a's request ends.
    void WhileHeld(Gate& gate, HttpClient& a, std::function<void(HttpClient&)> request) {
        std::atomic<bool> returned{false};
        std::jthread held([&] {
            request(a);
            returned = true;
        });
        gate.AwaitArrivals(1);
        {
            SCOPED_TRACE("another session while one is held");
            auto b = Browser();
            EXPECT_EQ(Login(*b, "other").Status, 303);
            EXPECT_TRUE(LoggedIn(*b));
            Search(*b, "other-search");
            EXPECT_EQ(GridUrs(*b), GoodUrs("other-search"));
            EXPECT_FALSE(returned.load()) << "the held request ended before the gate opened";
        }
        gate.Open();
        held.join();
    }
};

// Faults of a search reply after a good login. Outcomes: Part of the system's
// rules on the exchange and the reply layouts, with mends M2 (a close right after
// a complete reply is accepted), M3 (rows never beyond the reply), M4 (a missing
// type-4 field reads as empty) and M7 (a reply past 16 MiB ends the reading).
TEST_P(BackendFaults, ConcurrentSearchFaultsShowTheirOutcomeWhileOthersAreServed) {
    // The system's limits, but a byte cap of 1 MiB: the endless reply costs
    // five readings to the cap, and at 16 MiB those take seconds.
    ExchangeSettings settings;
    settings.replyByteCap = 1u << 20;
    StartServer(settings);
    Gate& stop = NewGate();  // ends endless writers at teardown
    struct Case {
        const char* what;
        Act act;
        std::vector<std::string> alerts;
        std::vector<std::string> urs;  // grid rows shown; empty: the region stays hidden
        int connections;
    };
    const std::string part =
        "\x02x\x1c"
        "5\x1c"
        "10\x1c";
    const Case cases[] = {
        {"close mid-reply",
         [&](fake::Connection& c, const Request&) { c.WriteAndClose(part); },
         {kClosed},
         {},
         1},
        {"close before any byte",
         [](fake::Connection& c, const Request&) { c.Close(); },
         {kClosed},
         {},
         1},
        {"close after the echo, before ETX",
         [](fake::Connection& c, const Request& r) {
             const std::string reply = Frame(ListReply(r.Id(), "x", 2));
             c.WriteAndClose(reply.substr(0, reply.size() - 1));
         },
         {kClosed},
         {},
         1},
        {"close right after a complete reply (M2)",
         [](fake::Connection& c, const Request& r) { c.WriteAndClose(GoodReply(r)); },
         {},
         GoodUrs("close right after a complete reply (M2)"),
         1},
        {"reset mid-reply",
         [&](fake::Connection& c, const Request&) {
             c.Write(part);
             c.Abort();
         },
         {"Socket Error # 104\nConnection reset by peer"},
         {},
         1},
        {"garbage without STX, then ETX",
         [](fake::Connection& c, const Request&) { c.Write("\xff\xfe garbage \x1c\x1c more\x03"); },
         {},
         {},
         5},
        {"wrong echoes",
         [](fake::Connection& c, const Request& r) {
             c.Write(Frame(ListReply(r.Id() + "x", "w", 2)));
         },
         {},
         {},
         5},
        {"fewer rows than the count (M3)",
         [](fake::Connection& c, const Request& r) {
             Fields f = ListReply(r.Id(), "m3", 1);
             f[2] = "42";
             c.Write(Frame(f));
         },
         {},
         {"m3-1"},
         1},
        {"endless reply past the byte cap (M7)",
         [&stop](fake::Connection& c, const Request&) { WriteEndlessly(c, 'x', stop); },
         {},
         {},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gate& gate = NewGate();
        On(c.what, HeldFirst(gate, c.act));
        auto a = Browser();
        ASSERT_EQ(Login(*a).Status, 303);
        WhileHeld(gate, *a, [&](HttpClient& h) { EXPECT_EQ(Search(h, c.what).Status, 303); });
        EXPECT_EQ(a->Page().Alerts(), c.alerts);
        EXPECT_EQ(GridUrs(*a), c.urs);
        EXPECT_TRUE(LoggedIn(*a));
        EXPECT_EQ(Arrivals(c.what), c.connections);
        ExpectServedAgain(*a);
    }
}

TEST_P(BackendFaults, ShortPatientDetailsReadAsEmptyFields) {
    // A type-4 reply of three fields (M4): the caption is made of empty fields,
    // and shows with the next list.
    StartServer();
    On("short details", [](fake::Connection& c, const Request& r) {
        c.Write(Frame({"", "4", r.Id()}));
    });
    auto a = Browser();
    Login(*a);
    Search(*a, "short details");
    EXPECT_FALSE(Shown(*a, "IWRSearchGrid"));
    EXPECT_TRUE(a->Page().Alerts().empty());
    ExpectServedAgain(*a);
    EXPECT_EQ(a->Page().ById("IWLTOP")->Text(), ", () ");
}

TEST_P(BackendFaults, ListWithACountOfMinusThreeShowsTheHeaderOnly) {
    // M3: a count of -2 or below gives no rows, like -1 to 5.
    StartServer();
    On("minus", [](fake::Connection& c, const Request& r) {
        Fields f = ListReply(r.Id(), "minus", 2);
        f[2] = "-3";
        c.Write(Frame(f));
    });
    auto a = Browser();
    Login(*a);
    Search(*a, "minus");
    ASSERT_TRUE(Shown(*a, "IWRSearchGrid"));
    const auto rows = a->Page().GridRows("IWGrid1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"UR No", "Name", "Sex", "DOB", "Address"}));
}

// Faults of a login reply. M1: a login is accepted only on a complete reply that
// echoes the identifier and holds field 11 before the echo (13 fields or more);
// otherwise it is refused with the page unchanged, and only a close before a
// complete reply shows an alert.
TEST_P(BackendFaults, ConcurrentLoginFaultsAreRefusedWhileOthersAreServed) {
    StartServer();
    auto reply = [](std::size_t fields) {
        return [fields](fake::Connection& c, const Request& r) {
            Fields f = LoginReply(r.Id());
            f.resize(fields - 1);
            f.push_back(r.Id());
            c.Write(Frame(f));
        };
    };
    struct Case {
        const char* what;
        Act act;
        std::vector<std::string> alerts;
        bool accepted;
        int connections;
    };
    const Case cases[] = {
        {"11 fields", reply(11), {}, false, 1},
        {"12 fields: field 11 is the echo", reply(12), {}, false, 1},
        {"13 fields", reply(13), {}, true, 1},
        {"close mid-reply",
         [](fake::Connection& c, const Request&) {
             c.WriteAndClose(
                 "\x02\x1c"
                 "1\x1c");
         },
         {kClosed},
         false,
         1},
        {"close right after the reply",
         [](fake::Connection& c, const Request& r) { c.WriteAndClose(GoodReply(r)); },
         {},
         true,
         1},
        {"wrong echoes",
         [](fake::Connection& c, const Request& r) { c.Write(Frame(LoginReply(r.Id() + "0"))); },
         {},
         false,
         5},
        {"garbage without STX",
         [](fake::Connection& c, const Request&) { c.Write("ok\x1cok\x1cok\x03"); },
         {},
         false,
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gate& gate = NewGate();
        On(c.what, HeldFirst(gate, c.act));
        auto a = Browser();
        WhileHeld(gate, *a, [&](HttpClient& h) { EXPECT_EQ(Login(h, c.what).Status, 303); });
        EXPECT_EQ(a->Page().Alerts(), c.alerts);
        EXPECT_EQ(LoggedIn(*a), c.accepted);
        EXPECT_EQ(a->Page().ById("IWLLoggedInUser")->Text(),
                  c.accepted ? c.what : "No User Logged In..");
        EXPECT_EQ(Arrivals(c.what), c.connections);
        if (!c.accepted) {
            EXPECT_EQ(Login(*a).Status, 303);
            EXPECT_TRUE(LoggedIn(*a)) << "a refused login can be tried again";
        }
        ExpectServedAgain(*a);
    }
}

TEST_P(BackendFaults, NothingListeningRefusesTheLoginWhileOthersGetTheirPages) {
    // The pause after each failed connect try is the gate: the first one holds
    // the login while another browser opens its page.
    Gate& gate = NewGate();
    ExchangeSettings settings = QuickSettings(milliseconds(45'000));
    settings.pause = [&gate](milliseconds) { gate.Pass(); };
    StartServer(settings);
    const fake::RefusingBackend nobody;
    ConfigureBackend(nobody.Address());

    auto a = Browser();
    std::atomic<bool> returned{false};
    std::jthread held([&] {
        Login(*a);
        returned = true;
    });
    gate.AwaitArrivals(1);
    auto b = Browser();
    EXPECT_TRUE(Shown(*b, "IWRegion1"));
    EXPECT_FALSE(returned.load());
    gate.Open();
    held.join();

    EXPECT_FALSE(LoggedIn(*a));
    EXPECT_TRUE(a->Page().Alerts().empty());
    gate.AwaitArrivals(3);  // three connect tries, a pause after each

    // The back end is back: the same session logs in.
    ConfigureBackend(BackendAddress());
    Login(*a);
    EXPECT_TRUE(LoggedIn(*a));
    ExpectServedAgain(*a);
}

TEST_P(BackendFaults, ConcurrentSessionsHeldBySilentBackEndDoNotDelayOthers) {
    // Many sessions whose searches the back end holds unanswered, all at once;
    // another session logs in and searches meanwhile. Then the back end answers.
    StartServer();
    Gate& gate = NewGate();
    On("held", [&gate](fake::Connection& c, const Request& r) {
        gate.Pass();
        c.Write(GoodReply(r));
    });
    constexpr int kHeld = 12;
    std::vector<std::unique_ptr<HttpClient>> held;
    for (int i = 0; i < kHeld; ++i) {
        held.push_back(Browser());
        Login(*held.back());
    }
    std::atomic<int> returned{0};
    {
        std::vector<std::jthread> threads;
        for (auto& a : held) {
            threads.emplace_back([&a, &returned] {
                Search(*a, "held");
                ++returned;
            });
        }
        gate.AwaitArrivals(kHeld);
        auto b = Browser();
        Login(*b, "other");
        EXPECT_TRUE(LoggedIn(*b));
        Search(*b, "other-search");
        EXPECT_EQ(GridUrs(*b), GoodUrs("other-search"));
        EXPECT_EQ(returned.load(), 0);
        gate.Open();
    }
    for (auto& a : held) {
        EXPECT_EQ(GridUrs(*a), GoodUrs("held"));
        ExpectServedAgain(*a);
    }
}

TEST_P(BackendFaults, ConcurrentSessionsAgainstANeverAnsweringBackEndEndWithNothingShown) {
    // A back end that accepts and never answers: every attempt's reading ends
    // at the reply limit, five attempts, then nothing is shown. The limit holds
    // for the logins too, so it is a second: a good login on a busy machine
    // must not run into it.
    StartServer(QuickSettings(milliseconds(1'000)));
    On("silent", [](fake::Connection&, const Request&) {});
    constexpr int kSessions = 8;
    std::vector<std::unique_ptr<HttpClient>> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(Browser());
        Login(*sessions.back());
    }
    {
        std::vector<std::jthread> threads;
        for (auto& a : sessions) threads.emplace_back([&a] { Search(*a, "silent"); });
    }
    EXPECT_EQ(AwaitArrivals("silent", 5 * kSessions), 5 * kSessions);
    for (auto& a : sessions) {
        EXPECT_TRUE(LoggedIn(*a));
        EXPECT_FALSE(Shown(*a, "IWRSearchGrid"));
        EXPECT_TRUE(a->Page().Alerts().empty());
        ExpectServedAgain(*a);
    }
}

TEST_P(BackendFaults, DribblingOneByteASecondEndsAtTheReplyLimit) {
    // One byte a second against a reply limit of 200 ms: each attempt reads a
    // byte or so, five attempts, nothing shown.
    StartServer(QuickSettings(milliseconds(200)));
    Gate& stop = NewGate();
    On("dribble", [&stop](fake::Connection& c, const Request& r) {
        for (const char byte : GoodReply(r)) {
            c.Write(std::string(1, byte));
            if (stop.WaitOpenFor(milliseconds(1000)))
                return;
        }
    });
    auto a = Browser();
    Login(*a);
    Search(*a, "dribble");
    stop.Open();
    EXPECT_FALSE(Shown(*a, "IWRSearchGrid"));
    EXPECT_TRUE(a->Page().Alerts().empty());
    EXPECT_EQ(AwaitArrivals("dribble", 5), 5);
    ExpectServedAgain(*a);
}

TEST_P(BackendFaults, ConcurrentDribbledReplyHeldMidwayDelaysOnlyItsOwnSession) {
    // A reply that stops half way (the back end holds the rest) within the
    // system's limit: another session is served meanwhile; then the rest
    // arrives and the held session shows its rows.
    StartServer();
    Gate& gate = NewGate();
    On("slow", [&gate](fake::Connection& c, const Request& r) {
        const std::string reply = GoodReply(r);
        const std::size_t half = reply.size() / 2;
        for (std::size_t i = 0; i < half; ++i) c.Write(reply.substr(i, 1));
        gate.Pass();
        for (std::size_t i = half; i < reply.size(); ++i) c.Write(reply.substr(i, 1));
    });
    auto a = Browser();
    Login(*a);
    WhileHeld(gate, *a, [](HttpClient& h) { Search(h, "slow"); });
    EXPECT_EQ(GridUrs(*a), GoodUrs("slow"));
    ExpectServedAgain(*a);
}

TEST_P(BackendFaults, ConcurrentRequestsOfABusySessionPastOneWaitingAreRefused) {
    // One request of a session runs and one more may wait for it; a third is
    // refused at once, so a reload loop during a held exchange ties up no workers.
    web::TServerLimits limits;
    limits.MaxRequestsPerSession = 2;
    StartServer(QuickSettings(std::chrono::seconds(30)), limits);
    Gate& gate = NewGate();
    On("hold", [&gate](fake::Connection& c, const Request& r) {
        gate.Pass();
        c.Write(GoodReply(r));
    });
    auto a = Browser();
    Login(*a);
    std::jthread held([&] { Search(*a, "hold"); });
    gate.AwaitArrivals(1);

    std::mutex lock;
    std::condition_variable done;
    std::vector<int> statuses;
    auto reload = [&] {
        HttpClient same("127.0.0.1", server_->Port());
        same.SetSessionCookie(a->SessionCookie());
        const int status = same.Get("/").Status;
        const std::scoped_lock guard(lock);
        statuses.push_back(status);
        done.notify_all();
    };
    {
        std::jthread second(reload);
        std::jthread third(reload);
        {
            std::unique_lock guard(lock);
            done.wait(guard, [&] { return !statuses.empty(); });
            EXPECT_EQ(statuses.front(), 503);
            EXPECT_FALSE(gate.IsOpen());
        }
        gate.Open();
    }
    EXPECT_EQ(statuses, (std::vector<int>{503, 200}));
    held.join();
    EXPECT_EQ(GridUrs(*a), GoodUrs("hold"));
    ExpectServedAgain(*a);
}

INSTANTIATE_TEST_SUITE_P(Paths, BackendFaults, ::testing::ValuesIn(testsupport::kEventPaths),
                         PathName);

}  // namespace
}  // namespace faults
