// Attacks on the sessions themselves, each with an honest user alongside: the
// pre-login id kept waiting through a login, a flood of new sessions from one
// address, and sessions stuffed with long texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/integration/faults/fixture.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Percentile p (0..100) of the samples, in milliseconds.
double Percentile(std::vector<double> ms, double p) {
    // An empty list must be answered here, because ms.size() - 1 would wrap around to a huge
    // index. The samples come by value, so sorting leaves the caller's list as it was.
    if (ms.empty())
        return 0;
    std::sort(ms.begin(), ms.end());
    // The index is cut down to a whole number, with no averaging between neighbours: of 100
    // samples, p = 50 gives 49.5 and so index 49, and p = 99 gives 98.01 and so index 98.
    const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(ms.size() - 1));
    return ms[at];
}

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Resident size of the whole process, the test's own clients included. Returns 0 if the status
// file or its VmRSS line can't be read.
std::size_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // "VmRSS:" is six characters; std::stoul then skips the blanks before the number and stops
        // at the unit after it.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    }
    return 0;
}

class SessionAttacks : public SystemTest {
  protected:
    // Waits (bounded) until n requests wait in their sessions' queues.
    bool AwaitWaiting(std::size_t n) {
        // A deadline makes a count that is never reached a false result after ten seconds, not an
        // endless loop.
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        while (server_->WaitingRequests() < n) {
            if (Clock::now() > giveUp)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
};

// Each round holds a login at the back end, queues six requests under the old id behind it, then
// opens the gate and searches their answers for the renewed id and token. An old page load must
// get a session of its own, and an old event must be turned away without reaching the back end.
TEST_P(SessionAttacks, ConcurrentRequestsWithThePreLoginIdNeverLearnTheNewIdOrToken) {
    web::TServerLimits limits;
    // Leaves room for the six planted requests beside the login itself, so that they queue and are
    // not refused for their number.
    limits.MaxRequestsPerSession = 8;
    StartServer({}, limits);
    constexpr int kRounds = 30;
    constexpr int kPlanted = 6;  // half page loads, half events, all with the pre-login id
    int leaked = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string user = "victim" + std::to_string(round);
        Gate& gate = NewGate();
        On(user, [&gate](fake::Connection& c, const Request& r) {
            gate.Pass();  // the login is slow: the planted requests queue meanwhile
            c.Write(GoodReply(r));
        });
        auto victim = Browser();
        // The old id and token are read before the login thread starts, because that thread then
        // uses victim and the login replaces both values.
        const std::string oldId = victim->SessionCookie();
        const std::string oldToken = victim->Page().Token();
        std::jthread login([&] { Login(*victim, user); });
        // The login must have reached the back end before anything is planted; otherwise a planted
        // request could be served before the login and never wait behind it.
        gate.AwaitArrivals(1);
        // Sized beforehand, so each thread writes an element of its own and needs no lock. The
        // threads are joined at the end of the block below, before the answers are read.
        std::vector<web::THttpResponse> planted(kPlanted);
        {
            std::vector<std::jthread> attackers;
            for (int i = 0; i < kPlanted; ++i) {
                // The index is copied, since the loop changes i while the threads run.
                attackers.emplace_back([&, i] {
                    HttpClient attacker("127.0.0.1", server_->Port());
                    attacker.SetSessionCookie(oldId);
                    planted[static_cast<std::size_t>(i)] =
                        i % 2 == 0 ? attacker.Get("/")
                                   : attacker.PostForm("/", {{"_token", oldToken},
                                                             {"_event", "IWButton2.OnClick"},
                                                             {"IWEdPtName", "stolen"}});
                });
            }
            // A failed wait must not leave the test here: returning before the gate opens would
            // join the threads while the login they wait for is still held.
            EXPECT_TRUE(AwaitWaiting(kPlanted));
            gate.Open();
        }
        // From here on victim belongs to this thread again, and its cookie and page can be read.
        login.join();
        ASSERT_TRUE(LoggedIn(*victim));
        const std::string newId = victim->SessionCookie();
        const std::string newToken = victim->Page().Token();
        EXPECT_NE(newId, oldId);
        EXPECT_NE(newToken, oldToken) << "the token is renewed with the id";
        for (int i = 0; i < kPlanted; ++i) {
            const auto& r = planted[static_cast<std::size_t>(i)];
            // The new id could show in the cookie header and the new token in the page, so both
            // places are searched.
            const bool sawNew = r.Header("set-cookie").find(newId) != std::string::npos ||
                                r.Body.find(newToken) != std::string::npos;
            leaked += sawNew;
            if (i % 2 == 0) {
                EXPECT_EQ(r.Status, 200) << "a page load under the old id starts afresh";
                EXPECT_EQ(r.Header("set-cookie").find(oldId), std::string::npos);
            } else {
                EXPECT_EQ(r.Status, 410);
            }
        }
        ExpectServedAgain(*victim);
    }
    EXPECT_EQ(leaked, 0) << "of " << kRounds * kPlanted << " planted requests";
    EXPECT_EQ(Arrivals("stolen"), 0);
}

// Times four users' searches before and during a flood of 20,000 new sessions from one address.
// The flood must displace its own earlier sessions, leaving the users' sessions and room for a
// newcomer.
TEST_P(SessionAttacks, AFloodOfNewSessionsFromOneAddressLocksNoOneOut) {
    web::TServerLimits limits;
    // The flood makes twenty times as many sessions as this cap, so it would fill the list if its
    // own sessions did not make way.
    limits.MaxSessions = 1'000;
    StartServer({}, limits);
    // Users already logged in, from addresses of their own.
    std::vector<std::unique_ptr<HttpClient>> users;
    for (int i = 0; i < 4; ++i) {
        users.push_back(std::make_unique<HttpClient>("127.0.0.1", server_->Port(),
                                                     "127.0.1." + std::to_string(i + 1)));
        users.back()->Open();
        Login(*users.back(), "user" + std::to_string(i));
    }
    // Takes the users in turn: 100 searches are 25 for each of the four. A call with n = 1, as
    // during the flood, uses the first user.
    auto searchTimes = [&](int n) {
        std::vector<double> ms;
        for (int i = 0; i < n; ++i) {
            auto& u = *users[static_cast<std::size_t>(i) % users.size()];
            const auto start = Clock::now();
            EXPECT_EQ(Search(u, "base").Status, 303);
            ms.push_back(MsSince(start));
        }
        return ms;
    };
    const auto baseline = searchTimes(100);

    constexpr int kFlood = 20'000;
    constexpr int kConnections = 8;
    std::atomic<int> refused{0};
    std::atomic<bool> flooding{true};
    // Written by the honest thread alone and read after the block has joined it, so it needs no
    // lock.
    std::vector<double> during;
    {
        std::jthread honest([&] {
            while (flooding) during.push_back(searchTimes(1).front());
        });
        std::vector<std::jthread> flood;
        for (int t = 0; t < kConnections; ++t) {
            flood.emplace_back([&] {
                web::THttpConnection c("127.0.0.1", server_->Port());
                // Eight connections with 2,500 requests each make the 20,000.
                for (int i = 0; i < kFlood / kConnections; ++i) {
                    // No cookie is sent, so each request asks for a new session although the
                    // connection stays the same.
                    c.Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                    refused += c.ReadResponse().Status != 200;
                }
            });
        }
        // Clearing the vector joins the flood's threads. Only then may the flag drop, so that
        // measuring covers the whole flood; it must drop before the block ends, or joining the
        // honest thread would never finish.
        flood.clear();
        flooding = false;
    }
    EXPECT_EQ(refused.load(), 0) << "the flood's own sessions end one another";
    // The four users plus one address's share of sessions not logged in is the most that may
    // remain.
    EXPECT_LE(server_->SessionCount(), users.size() + limits.MaxAnonymousSessionsPerAddress);

    // A new browser from another address logs in and searches as usual.
    HttpClient newcomer("127.0.0.1", server_->Port(), "127.0.2.1");
    newcomer.Open();
    EXPECT_EQ(Login(newcomer, "newcomer").Status, 303);
    EXPECT_TRUE(LoggedIn(newcomer));
    EXPECT_EQ(Search(newcomer, "found").Status, 303);
    EXPECT_EQ(GridUrs(newcomer), GoodUrs("found"));
    for (auto& u : users) ExpectServedAgain(*u);
    std::cout << "[ figures ] users' search p50/p99 ms: before " << Percentile(baseline, 50) << "/"
              << Percentile(baseline, 99) << ", during a " << kFlood << "-session flood "
              << Percentile(during, 50) << "/" << Percentile(during, 99) << " (" << during.size()
              << " searches)\n";
}

TEST_P(SessionAttacks, OneAccountLoggedInOverAndOverLocksNoOneOut) {
    // One valid login used again and again from a few addresses, until the
    // session list is full; then new users from other addresses.
    const struct Case {
        const char* what;
        int addresses;
        int logins;  // per address
    } cases[] = {
        {"from one address, past its share of logged-in sessions", 1, 150},
        {"from three addresses, past the session cap together", 3, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        web::TServerLimits limits;
        // The two cases press on different limits. 150 logins from one address pass its share of
        // 50 while staying below 120 in total; three addresses with 60 logins each could keep 3 x
        // 50 = 150 sessions, which passes 120.
        limits.MaxSessions = 120;
        limits.MaxLoggedInSessionsPerAddress = 50;
        StartServer({}, limits);
        std::vector<std::unique_ptr<HttpClient>> users;
        for (int i = 0; i < 3; ++i) {
            users.push_back(std::make_unique<HttpClient>("127.0.0.1", server_->Port(),
                                                         "127.0.1." + std::to_string(i + 1)));
            users.back()->Open();
            ASSERT_EQ(Login(*users.back(), "user" + std::to_string(i)).Status, 303);
        }
        int attackerLogins = 0;
        for (int a = 0; a < c.addresses; ++a) {
            for (int i = 0; i < c.logins; ++i) {
                HttpClient attacker("127.0.0.1", server_->Port(),
                                    "127.0.3." + std::to_string(a + 1));
                attacker.Open();
                // A login that is turned away is no failure here; the count is just for the
                // printed figure.
                if (Login(attacker, "shared-account").Status == 303 && LoggedIn(attacker))
                    ++attackerLogins;
            }
        }
        // New users, each from an address of their own, log in and search.
        constexpr int kNewcomers = 10;
        int served = 0;
        for (int i = 0; i < kNewcomers; ++i) {
            HttpClient newcomer("127.0.0.1", server_->Port(), "127.0.2." + std::to_string(i + 1));
            // A newcomer who is refused the first page is skipped, which leaves served below ten
            // and fails the check after the loop.
            if (newcomer.Get("/").Status != 200)
                continue;
            newcomer.Open();
            Login(newcomer, "newcomer" + std::to_string(i));
            Search(newcomer, "found");
            // Counts a newcomer only if the login held and the grid shows the rows of that search.
            served += LoggedIn(newcomer) && GridUrs(newcomer) == GoodUrs("found");
        }
        EXPECT_EQ(served, kNewcomers);
        EXPECT_LE(server_->SessionCount(), limits.MaxSessions);
        for (auto& u : users) ExpectServedAgain(*u);
        std::cout << "[ figures ] " << c.what << ": " << attackerLogins
                  << " logins of one account, then " << served << " of " << kNewcomers
                  << " new users served; " << server_->SessionCount() << " sessions live\n";
    }
}

TEST_P(SessionAttacks, NewSessionsFromOneIpv6NetworkEndOnlyTheirOwn) {
    // Behind a trusted proxy (this test's loopback connections), a flood of new
    // sessions from 300 addresses of one /64 while a user of another network
    // has the login page open and types.
    web::TServerLimits limits;
    // Fewer than the 300 addresses used: if each address had a share of its own, one round could
    // fill the list and push out the user's login page.
    limits.MaxSessions = 200;
    StartServer({}, limits, nullptr, "127.0.0.1,::1");
    HttpClient user("127.0.0.1", server_->Port());
    user.SetForwardedFor("2001:db8:77::5");
    user.Open();
    const std::string before = user.SessionCookie();
    constexpr int kAddresses = 300;
    constexpr int kRounds = 3;
    int made = 0;
    {
        web::THttpConnection c("127.0.0.1", server_->Port());
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kAddresses; ++i) {
                char address[64];
                // The number is printed in hexadecimal, from ::1 to ::12c for 300, so the
                // addresses differ only in their last 64 bits.
                std::snprintf(address, sizeof address, "2001:db8:1:2::%x", i + 1);
                c.Write(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: ") +
                        address + "\r\n\r\n");
                made += c.ReadResponse().Status == 200;
            }
        }
    }
    EXPECT_EQ(made, kAddresses * kRounds) << "the network's sessions end one another";
    // One session for the user, plus a single share for the whole /64, however many of its
    // addresses were used.
    EXPECT_LE(server_->SessionCount(), 1 + limits.MaxAnonymousSessionsPerAddress);
    // The user's login page was kept: the login goes through on it.
    EXPECT_EQ(Login(user).Status, 303);
    EXPECT_TRUE(LoggedIn(user));
    EXPECT_NE(user.SessionCookie(), before) << "renewed at login, from the page it had";
    ExpectServedAgain(user);
    std::cout << "[ figures ] " << made << " new sessions from one /64, " << server_->SessionCount()
              << " live after; the user's login page kept\n";
}

TEST_P(SessionAttacks, EventsOfOneClientPastItsShareGetTheBusyPageWhileOthersSearch) {
    // A back end that is merely slow for the flooding client's searches: they
    // hold their event places until the gate opens.
    const struct Case {
        const char* what;
        const char* trusted;
        const char* attacker;  // its source address, or the address a proxy forwards
        bool forwarded;
    } cases[] = {
        {"straight from two sessions' address", "", "127.0.5.1", false},
        {"forwarded by a trusted proxy", "127.0.0.1", "203.0.113.7", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        web::TServerLimits limits;
        // Six flooding sessions and one honest user stay below eight events, so a busy page here
        // comes from the limit of two per address and not from the overall one.
        limits.MaxEventsRunning = 8;
        limits.MaxEventsPerAddress = 2;
        limits.MaxRequestsPerSession = 16;
        StartServer({}, limits, nullptr, c.trusted);
        // Both cases search for the same text, so arrivals from before this case are subtracted
        // below.
        const int slowBefore = Arrivals("slow");
        Gate& slow = NewGate();
        On("slow", [&slow](fake::Connection& conn, const Request& r) {
            slow.Pass();
            conn.Write(GoodReply(r));
        });
        // Gives a logged-in browser that the server should count under the address who: through
        // the forwarded header when a proxy is played, else as the connection's own source
        // address. The user name is the same for all, so only the address tells the clients apart.
        auto browserOf = [&](const std::string& who) {
            auto b = c.forwarded ? std::make_unique<HttpClient>("127.0.0.1", server_->Port())
                                 : std::make_unique<HttpClient>("127.0.0.1", server_->Port(), who);
            if (c.forwarded)
                b->SetForwardedFor(who);
            b->Open();
            Login(*b, "nurse");
            return b;
        };
        constexpr int kSessions = 6;
        std::vector<std::unique_ptr<HttpClient>> attackers;
        for (int i = 0; i < kSessions; ++i) attackers.push_back(browserOf(c.attacker));
        auto honest = browserOf(c.forwarded ? "198.51.100.2" : "127.0.1.9");
        std::atomic<int> busy{0};
        {
            std::vector<std::jthread> flood;
            for (auto& a : attackers) {
                flood.emplace_back([&, b = a.get()] {
                    const auto r = Search(*b, "slow");
                    busy += r.Status == 503;
                });
            }
            // Two of the client's searches hold its two places; the rest are
            // refused at once, and the honest user searches meanwhile.
            slow.AwaitArrivals(2);
            while (busy < kSessions - 2) std::this_thread::yield();
            for (int i = 0; i < 3; ++i) {
                const std::string text = "honest" + std::to_string(i);
                EXPECT_EQ(Search(*honest, text).Status, 303);
                EXPECT_EQ(GridUrs(*honest), GoodUrs(text));
            }
            // Must come before the block ends, since joining the flood's threads waits for the two
            // held searches.
            slow.Open();
        }
        EXPECT_EQ(busy.load(), kSessions - 2);
        // The four refused searches never reached the back end.
        EXPECT_EQ(Arrivals("slow") - slowBefore, 2);
        ExpectServedAgain(*honest);
        std::cout << "[ figures ] " << c.what << ": " << busy.load() << " of " << kSessions
                  << " of the client's searches refused busy, 3 of 3 honest searches served\n";
        StopServer();
    }
}

// Fills 200 sessions with edits at the limit, then posts one character too many to each. The
// second post must be refused as a whole, leaving the earlier texts in place.
TEST_P(SessionAttacks, EditsStuffedPastTheirLimitAreRefusedAndKeepNothing) {
    web::TServerLimits limits;
    // All 200 sessions come from one address without logging in, so the share per address is
    // raised to keep them all open.
    limits.MaxAnonymousSessionsPerAddress = 1'000;
    StartServer({}, limits);
    auto honest = Browser();
    Login(*honest);
    constexpr int kSessions = 200;
    const std::string full(1'024, 'x');
    const std::string over(1'025, 'y');
    std::vector<std::unique_ptr<HttpClient>> stuffed;
    const std::size_t before = ResidentKiB();
    for (int i = 0; i < kSessions; ++i) {
        stuffed.push_back(Browser());
        HttpClient& s = *stuffed.back();
        // The page's edits at their limit are kept; one character more is refused whole.
        EXPECT_EQ(
            s.Event("NoSuchControl.OnClick", "", {{"IWEdit1", full}, {"IWEdit2", full}}).Status,
            303);
        // IWEdit1 is within the limit here and IWEdit2 is not. Finding the old text in IWEdit1
        // afterwards shows that no part of the post was applied.
        const auto r = s.Event("IWButton1.OnClick", "", {{"IWEdit1", "short"}, {"IWEdit2", over}});
        EXPECT_EQ(r.Status, 413);
    }
    const std::size_t after = ResidentKiB();
    for (auto& s : stuffed) {
        s->Open();
        EXPECT_EQ(s->Page().ById("IWEdit1")->Attr("value"), full) << "nothing of the refused post";
    }
    // The refused post was a click with "short" as its text; the back end must not have seen it.
    EXPECT_EQ(Arrivals("short"), 0);
    ExpectServedAgain(*honest);
    std::cout << "[ figures ] resident growth per stuffed session: "
              << (after > before ? (after - before) / kSessions : 0) << " KiB\n";
}

INSTANTIATE_TEST_SUITE_P(Paths, SessionAttacks, ::testing::ValuesIn(testsupport::kEventPaths),
                         PathName);

}  // namespace
}  // namespace faults
