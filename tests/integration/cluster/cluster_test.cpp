// Several velmora processes behind HAProxy and behind nginx, each started from
// the configuration in deploy/, with browsers that each have a source address,
// a session and a search of their own: sessions spread over the instances and
// stay on theirs, each login reaches the back end with its browser's address,
// a killed instance costs only its own browsers their session, a rolling
// restart fails no request at all, and a stop during a search still shows its
// results. With a session store: a killed or restarted instance costs no
// session and no result, and an instance that was taken for gone and comes
// back cannot overwrite what another one did meanwhile. HAProxy, in front,
// gives one source only its share: connections, new sessions, and time to
// begin a TLS handshake.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "tests/support/cluster/browsing.h"
#include "tests/support/cluster/cluster.h"
#include "tests/support/cluster/crowd.h"

namespace clustertest {
namespace {

using namespace std::chrono_literals;

ClusterOptions On(int subnet, Balancer front = Balancer::HAProxy) {
    ClusterOptions o;
    o.Subnet = subnet;
    o.Front = front;
    return o;
}

double Ms(SteadyClock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string Describe(const StepRecord& r) {
    return "browser " + std::to_string(r.browser) + " on instance " + std::to_string(r.instance) +
           " " + r.step + ": " + r.result.why;
}

// Every browser's session is on some instance, and every instance holds a fair
// share (the balancer deals new sessions round robin).
void ExpectSpread(const Crowd& crowd, int instances) {
    std::map<int, int> held;
    for (int i = 0; i < crowd.Size(); ++i) ++held[crowd.InstanceOf(i)];
    EXPECT_EQ(held.count(0), 0U) << held[0] << " browsers' sessions are on no known instance";
    for (int n = 1; n <= instances; ++n) {
        EXPECT_GE(held[n], crowd.Size() / (2 * instances))
            << "instance " << n << " holds " << held[n] << " of " << crowd.Size() << " sessions";
    }
}

// What the back end saw as each login's terminal: every browser's own source
// address, once for each of its logins, and nothing else.
void ExpectTerminalsAreBrowsers(const Cluster& cluster, const std::vector<StepRecord>& logins) {
    std::multiset<std::string> expected;
    for (const auto& r : logins) {
        if (r.step == "login" && r.result.outcome == Outcome::Ok)
            expected.insert(cluster.BrowserAddress(r.browser));
    }
    const auto seen = cluster.Logins();
    const std::multiset<std::string> got(seen.begin(), seen.end());
    EXPECT_EQ(got, expected);
}

std::vector<StepRecord> Failures(const std::vector<StepRecord>& records) {
    std::vector<StepRecord> out;
    for (const auto& r : records) {
        if (r.result.outcome == Outcome::Failed)
            out.push_back(r);
    }
    return out;
}

void ExpectNoFailure(const std::vector<StepRecord>& records, const char* when) {
    const auto failed = Failures(records);
    for (std::size_t i = 0; i < failed.size() && i < 10; ++i)
        ADD_FAILURE() << when << ": " << Describe(failed[i]);
    EXPECT_TRUE(failed.empty()) << failed.size() << " steps failed " << when;
}

TEST(ClusterThroughHaproxy, SessionsSpreadAndStayAndEachLoginCarriesItsBrowsersAddress) {
    Cluster cluster(On(21));
    Crowd crowd(cluster, 0, 300);
    auto records = crowd.LogInAll(30);
    ExpectNoFailure(records, "at login");
    ExpectSpread(crowd, 3);

    crowd.StartSearching(30, 3);
    crowd.Join();
    const auto all = crowd.Records();
    ExpectNoFailure(all, "while searching");
    for (const auto& r : all) {
        EXPECT_NE(r.result.outcome, Outcome::SessionGone) << Describe(r);
    }
    // The id renewed at login kept each browser on its instance: its route
    // cookie names the same instance after the searches.
    const auto before = [&] {
        std::vector<int> v;
        for (int i = 0; i < crowd.Size(); ++i) v.push_back(crowd.InstanceOf(i));
        return v;
    }();
    crowd.MapInstances();
    for (int i = 0; i < crowd.Size(); ++i) EXPECT_EQ(crowd.InstanceOf(i), before[i]) << i;

    ExpectTerminalsAreBrowsers(cluster, all);
    // HTTPS at the balancer: the instances mark their cookie Secure.
    for (int i = 0; i < crowd.Size(); ++i) {
        const std::string line = crowd.Browser(i).CookieLine("sid");
        EXPECT_NE(line.find("; Secure"), std::string::npos) << line;
    }
    std::printf("through HAProxy: %d browsers, %zu steps, search p50 %.2f ms, p99 %.2f ms\n",
                crowd.Size(), all.size(), PercentileMs(all, "search", 0.5),
                PercentileMs(all, "search", 0.99));
}

// Opens browsers (from `first` on) until one has a new session on instance n.
// Round robin deals new sessions in turn, but the crowd's own new sessions
// come in between, so a miss of instance n is a matter of chance: (2/3)^30.
constexpr int kBrowsersToLandOn = 30;

std::unique_ptr<TlsBrowser> BrowserOn(Cluster& cluster, int n, int first) {
    for (int i = first; i < first + kBrowsersToLandOn; ++i) {
        auto b = std::make_unique<TlsBrowser>(&cluster.Trust(), cluster.BrowserAddress(i),
                                              cluster.BalancerHost(), cluster.BalancerPort());
        if (OpenPage(*b).outcome == Outcome::Ok && RouteOf(*b) == n)
            return b;
    }
    return nullptr;
}

TEST(ClusterThroughHaproxy, KilledInstanceCostsOnlyItsOwnBrowsersTheirSession) {
    Cluster cluster(On(22));
    Crowd crowd(cluster, 0, 240);
    ExpectNoFailure(crowd.LogInAll(24), "at login");
    constexpr int kVictim = 2;

    crowd.StartSearching(24);
    // Under way on every thread before the kill, and bounded in time.
    const auto warm = SteadyClock::now() + 10s;
    while (crowd.FinishedSearches() < 2 * crowd.Size() && SteadyClock::now() < warm)
        std::this_thread::sleep_for(5ms);
    // One login is sure to be in the instance's hands at the kill.
    auto held = BrowserOn(cluster, kVictim, 600);
    ASSERT_TRUE(held) << "no new session landed on instance " << kVictim;
    cluster.HoldLoginOf(held->SourceAddress());
    StepResult heldLogin;
    std::jthread login([&] { heldLogin = LogIn(*held); });
    ASSERT_TRUE(cluster.WaitHeldLogin(10s));

    const int served = cluster.RequestsServedBy(kVictim);
    const auto inFlight = crowd.InFlight();
    const auto killed = SteadyClock::now();
    cluster.SignalInstance(kVictim, SIGKILL);
    login.join();
    cluster.ReleaseHeldLogin();
    // The login was in the killed instance's hands. Either it went again to
    // one other instance (HAProxy's retry, or the browser's resend after
    // HAProxy closed its connection unanswered), which has never held that
    // session: it answers "session ended" and runs nothing; or HAProxy, whose
    // connection to the instance broke with the request sent on it, answers
    // 502: a request in flight at the kill. The back end saw that browser's
    // login once either way.
    if (heldLogin.outcome == Outcome::SessionGone) {
        EXPECT_EQ(heldLogin.status, 410);
    } else {
        EXPECT_EQ(heldLogin.outcome, Outcome::Failed) << heldLogin.why;
        EXPECT_EQ(heldLogin.status, 502) << heldLogin.why;
    }
    const auto logins = cluster.Logins();
    EXPECT_EQ(std::count(logins.begin(), logins.end(), held->SourceAddress()), 1);
    ASSERT_TRUE(cluster.WaitInstanceState(kVictim, false, 10s)) << "HAProxy never marked it down";
    const auto markedDown = SteadyClock::now();
    // Every browser goes on for a few more rounds after that.
    const long doneAtDown = crowd.FinishedSearches();
    const auto bound = SteadyClock::now() + 20s;
    while (crowd.FinishedSearches() < doneAtDown + 3 * crowd.Size() && SteadyClock::now() < bound)
        std::this_thread::sleep_for(5ms);
    crowd.Stop();
    crowd.Join();
    const auto records = crowd.Records();

    int inFlightFailed = 0, failedBeforeDown = 0;
    std::map<int, SteadyClock::time_point> goneAt, recoveredAt;
    for (const auto& r : records) {
        if (r.instance != kVictim) {
            EXPECT_NE(r.result.outcome, Outcome::Failed) << "on a live instance: " << Describe(r);
            EXPECT_NE(r.result.outcome, Outcome::SessionGone) << Describe(r);
            continue;
        }
        if (r.result.outcome == Outcome::SessionGone) {
            goneAt.emplace(r.browser, r.start);
        } else if (r.result.outcome == Outcome::Failed) {
            if (r.start < killed && r.end >= killed) {
                ++inFlightFailed;
            } else if (r.start < markedDown) {
                ++failedBeforeDown;
            } else {
                ADD_FAILURE() << "after HAProxy marked the instance down: " << Describe(r);
            }
        }
    }
    // Each browser that lost its session started again and got on: its login
    // is recorded under its new instance.
    for (const auto& r : records) {
        if (r.step == "login" && r.result.outcome == Outcome::Ok && goneAt.count(r.browser) &&
            r.start >= goneAt[r.browser] && !recoveredAt.count(r.browser)) {
            recoveredAt[r.browser] = r.end;
        }
    }
    int victims = 0;
    double slowestRecoveryMs = 0;
    for (const auto& [browser, at] : goneAt) {
        ++victims;
        EXPECT_TRUE(recoveredAt.count(browser)) << "browser " << browser << " never got on again";
        if (recoveredAt.count(browser))
            slowestRecoveryMs = std::max(slowestRecoveryMs, Ms(recoveredAt[browser] - killed));
    }
    EXPECT_GT(victims, 0) << "no browser was on the killed instance";
    crowd.MapInstances();
    for (int i = 0; i < crowd.Size(); ++i) EXPECT_NE(crowd.InstanceOf(i), kVictim) << i;

    std::printf(
        "kill: %d requests being served by the killed instance (HAProxy's count; one held "
        "login among them, answered %d), %d steps of its browsers under way; %d of those steps "
        "failed, %d more between the kill and HAProxy marking it down (%.0f ms later), 0 after; "
        "%d browsers lost their session, each on again within %.0f ms of the kill; %d requests "
        "sent again by their browser after HAProxy closed a connection unanswered\n",
        served, heldLogin.status, inFlight[kVictim], inFlightFailed, failedBeforeDown,
        Ms(markedDown - killed), victims, slowestRecoveryMs, crowd.Resent() + held->Resent());
    ::testing::Test::RecordProperty("served_at_kill", served);
    ::testing::Test::RecordProperty("steps_under_way_at_kill", inFlight[kVictim]);
    ::testing::Test::RecordProperty("failed_in_flight", inFlightFailed);
    ::testing::Test::RecordProperty("failed_before_marked_down", failedBeforeDown);
}

TEST(ClusterThroughHaproxy, RollingRestartFailsNoRequest) {
    // Its browsers search without a pause, so their sessions are never quiet:
    // each stop keeps serving them until one lame-duck time before this limit.
    ClusterOptions options = On(23);
    options.DrainSeconds = 5;
    Cluster cluster(options);
    Crowd crowd(cluster, 0, 120);
    ExpectNoFailure(crowd.LogInAll(12), "at login");
    crowd.StartSearching(12);

    int held = 0, next = 500;
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE("restarting instance " + std::to_string(n));
        // A login that is being served by instance n when its stop begins.
        auto slow = BrowserOn(cluster, n, next);
        next += kBrowsersToLandOn;
        ASSERT_TRUE(slow) << "no new session landed on instance " << n;
        cluster.HoldLoginOf(slow->SourceAddress());
        StepResult slowLogin;
        std::jthread login([&] { slowLogin = LogIn(*slow); });
        ASSERT_TRUE(cluster.WaitHeldLogin(10s));

        cluster.SignalInstance(n, SIGTERM);
        ASSERT_TRUE(cluster.WaitInstanceState(n, ServerState::Draining, 10s))
            << "HAProxy never saw it drain";
        // New sessions go to the others while it drains.
        for (int k = 0; k < 9; ++k, ++next) {
            TlsBrowser b(&cluster.Trust(), cluster.BrowserAddress(next), cluster.BalancerHost(),
                         cluster.BalancerPort());
            const auto open = OpenPage(b);
            EXPECT_EQ(open.outcome, Outcome::Ok) << open.why;
            EXPECT_NE(RouteOf(b), 0);
            EXPECT_NE(RouteOf(b), n) << "a new session went to the draining instance";
        }
        EXPECT_TRUE(cluster.WaitInstanceExit(n, 100ms) == std::nullopt)
            << "the instance ended while a request was still being served";
        cluster.ReleaseHeldLogin();
        login.join();
        // Its answer came, and the page it leads to, from the draining instance.
        EXPECT_EQ(slowLogin.status, 303) << "the login in flight: " << slowLogin.why;
        EXPECT_EQ(slowLogin.outcome, Outcome::Ok) << "the login in flight: " << slowLogin.why;
        ++held;
        EXPECT_EQ(cluster.WaitInstanceExit(n, 30s), 0) << "the instance did not stop cleanly";
        cluster.StartInstance(n);
        ASSERT_TRUE(cluster.WaitInstanceState(n, true, 10s)) << "HAProxy never saw it back";
    }
    crowd.Stop();
    crowd.Join();
    const auto records = crowd.Records();
    ExpectNoFailure(records, "during the rolling restart");
    int gone = 0;
    for (const auto& r : records) gone += r.result.outcome == Outcome::SessionGone ? 1 : 0;
    std::printf(
        "rolling restart: %zu steps, 0 failed; %d browsers found their session gone and logged in "
        "again; %d logins in flight at a stop were answered; %d requests sent again by their "
        "browser after HAProxy closed a connection unanswered\n",
        records.size(), gone, held, crowd.Resent());
}

// A stop during a search, with one instance: HAProxy sees the drain in the
// instance's health check, the search's answer and the page with its results
// come from the stopping instance, and HAProxy marks it down by its check,
// never by a refused connection.
TEST(ClusterThroughHaproxy, StopDuringASearchShowsItsResults) {
    ClusterOptions options = On(25);
    options.Instances = 1;
    Cluster cluster(options);
    TlsBrowser browser(&cluster.Trust(), cluster.BrowserAddress(0), cluster.BalancerHost(),
                       cluster.BalancerPort());
    ASSERT_EQ(OpenAndLogIn(browser).outcome, Outcome::Ok);
    const auto& search = cluster.Searches()[0];
    cluster.HoldSearchFor(search.text);
    StepResult searched;
    std::jthread searching([&] { searched = SearchFor(browser, search); });
    ASSERT_TRUE(cluster.WaitHeldLogin(10s)) << "the search never reached the back end";

    cluster.SignalInstance(1, SIGTERM);
    ASSERT_TRUE(cluster.WaitInstanceState(1, ServerState::Draining, 10s))
        << "HAProxy never saw the drain:\n"
        << cluster.BalancerLog();
    cluster.ReleaseHeldLogin();
    searching.join();
    EXPECT_EQ(searched.outcome, Outcome::Ok) << searched.why;
    EXPECT_EQ(RouteOf(browser), 1);
    // The session goes on while the instance drains.
    EXPECT_EQ(SearchFor(browser, search).outcome, Outcome::Ok);

    EXPECT_EQ(cluster.WaitInstanceExit(1, 30s), 0) << "the instance did not stop cleanly";
    ASSERT_TRUE(cluster.WaitInstanceState(1, false, 10s));
    const std::string log = cluster.BalancerLog();
    EXPECT_NE(log.find("velmora/velmora1 is stopping, reason: Layer7 check conditionally passed, "
                       "code: 404"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("velmora/velmora1 is DOWN, reason: Layer7 wrong status, code: 503"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Connection refused"), std::string::npos) << log;
}

// With a session store: the instances keep every session in a Redis of the
// cluster's own too, so that a session outlives its instance.
ClusterOptions WithStore(int subnet, int instances = 3) {
    ClusterOptions o = On(subnet);
    o.Instances = instances;
    o.SessionStore = true;
    return o;
}

int Lost(const std::vector<StepRecord>& records) {
    return static_cast<int>(std::count_if(records.begin(), records.end(), [](const auto& r) {
        return r.result.outcome == Outcome::SessionGone;
    }));
}

void ExpectNoSessionLost(const std::vector<StepRecord>& records, const char* when) {
    int gone = 0;
    for (const auto& r : records) {
        if (r.result.outcome == Outcome::SessionGone && ++gone <= 10)
            ADD_FAILURE() << when << ": " << Describe(r);
    }
    EXPECT_EQ(gone, 0) << "sessions lost " << when;
}

// Each browser of the crowd reloads its page: still logged in, with the grid
// of its last search.
void ExpectEachShowsItsLastSearch(Cluster& cluster, Crowd& crowd, int first) {
    for (int i = 0; i < crowd.Size(); ++i) {
        const auto shown = ShowsSearch(crowd.Browser(i), cluster.Searches()[first + i]);
        EXPECT_EQ(shown.outcome, Outcome::Ok) << "browser " << i << ": " << shown.why;
    }
}

// Waits, bounded, until the crowd has finished `rounds` more rounds of searches.
void WaitRounds(const Crowd& crowd, int rounds, std::chrono::seconds bound) {
    const long until = crowd.FinishedSearches() + static_cast<long>(rounds) * crowd.Size();
    const auto deadline = SteadyClock::now() + bound;
    while (crowd.FinishedSearches() < until && SteadyClock::now() < deadline)
        std::this_thread::sleep_for(5ms);
}

TEST(ClusterWithAStore, KilledInstanceLosesNoSession) {
    Cluster cluster(WithStore(26));
    Crowd crowd(cluster, 0, 240);
    ExpectNoFailure(crowd.LogInAll(24), "at login");
    ExpectSpread(crowd, 3);
    constexpr int kVictim = 2;
    std::vector<int> before;
    for (int i = 0; i < crowd.Size(); ++i) before.push_back(crowd.InstanceOf(i));

    crowd.StartSearching(24);
    WaitRounds(crowd, 2, 10s);
    const auto inFlight = crowd.InFlight();
    const auto killed = SteadyClock::now();
    cluster.SignalInstance(kVictim, SIGKILL);
    ASSERT_TRUE(cluster.WaitInstanceState(kVictim, false, 10s)) << "HAProxy never marked it down";
    const auto markedDown = SteadyClock::now();
    WaitRounds(crowd, 3, 30s);
    crowd.Stop();
    crowd.Join();
    const auto records = crowd.Records();

    ExpectNoSessionLost(records, "around the kill");
    // Only a step under way on the killed instance at the kill may fail.
    int inFlightFailed = 0;
    for (const auto& r : records) {
        if (r.result.outcome != Outcome::Failed)
            continue;
        if (r.instance == kVictim && r.start < killed && r.end >= killed)
            ++inFlightFailed;
        else
            ADD_FAILURE() << "not in flight at the kill: " << Describe(r);
    }
    // Every browser of the killed instance searched again, and got its answer.
    int moved = 0;
    for (int i = 0; i < crowd.Size(); ++i) {
        if (before[i] != kVictim)
            continue;
        ++moved;
        const bool searchedAfter = std::any_of(records.begin(), records.end(), [&](const auto& r) {
            return r.browser == i && r.step == "search" && r.start >= markedDown &&
                   r.result.outcome == Outcome::Ok;
        });
        EXPECT_TRUE(searchedAfter) << "browser " << i << " of the killed instance";
    }
    EXPECT_GT(moved, 0);
    crowd.MapInstances();
    for (int i = 0; i < crowd.Size(); ++i) EXPECT_NE(crowd.InstanceOf(i), kVictim) << i;
    ExpectEachShowsItsLastSearch(cluster, crowd, 0);
    // What the store holds for the crowd's sessions, each logged in after a search.
    const auto info = [&](const std::string& name) {
        const std::string text = cluster.StoreCommand({"INFO", "memory"});
        const std::size_t at = text.find(name + ":");
        return at == std::string::npos ? 0L : std::atol(text.c_str() + at + name.size() + 1);
    };
    const long keys = std::atol(cluster.StoreCommand({"DBSIZE"}).c_str());
    const long dataset = info("used_memory_dataset");
    std::printf(
        "store: %ld keys (sessions, the tombstones of ids renewed at login, its own), "
        "%ld bytes of data, %.0f bytes a session\n",
        keys, dataset, static_cast<double>(dataset) / crowd.Size());
    std::printf(
        "kill with a store: %d browsers on the killed instance, %d of their steps under way at "
        "the kill, %d of those failed; %d steps found their session gone; HAProxy marked it "
        "down %.0f ms after the kill\n",
        moved, inFlight[kVictim], inFlightFailed, Lost(records), Ms(markedDown - killed));
    ::testing::Test::RecordProperty("failed_in_flight", inFlightFailed);
}

TEST(ClusterWithAStore, RollingRestartLosesNothing) {
    Cluster cluster(WithStore(27));
    Crowd crowd(cluster, 0, 120);
    ExpectNoFailure(crowd.LogInAll(12), "at login");
    crowd.StartSearching(12);
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE("restarting instance " + std::to_string(n));
        WaitRounds(crowd, 1, 20s);
        cluster.SignalInstance(n, SIGTERM);
        ASSERT_TRUE(cluster.WaitInstanceState(n, false, 10s)) << "HAProxy never marked it down";
        EXPECT_EQ(cluster.WaitInstanceExit(n, 30s), 0) << "the instance did not stop cleanly";
        cluster.StartInstance(n);
        ASSERT_TRUE(cluster.WaitInstanceState(n, true, 10s)) << "HAProxy never saw it back";
    }
    WaitRounds(crowd, 1, 20s);
    crowd.Stop();
    crowd.Join();
    const auto records = crowd.Records();
    ExpectNoFailure(records, "during the rolling restart");
    ExpectNoSessionLost(records, "during the rolling restart");
    ExpectEachShowsItsLastSearch(cluster, crowd, 0);
    const std::string log = cluster.BalancerLog();
    EXPECT_EQ(log.find("Connection refused"), std::string::npos) << log;
    std::printf(
        "rolling restart with a store: %zu steps, %zu failed, %d found their session gone; %d "
        "requests sent again by their browser\n",
        records.size(), Failures(records).size(), Lost(records), crowd.Resent());
}

// One instance: a search under way when it stops is finished and kept; once
// the instance is back, the page shows its results.
TEST(ClusterWithAStore, StopDuringASearchKeepsItsResults) {
    Cluster cluster(WithStore(28, 1));
    TlsBrowser browser(&cluster.Trust(), cluster.BrowserAddress(0), cluster.BalancerHost(),
                       cluster.BalancerPort());
    ASSERT_EQ(OpenAndLogIn(browser).outcome, Outcome::Ok);
    const auto& search = cluster.Searches()[0];
    cluster.HoldSearchFor(search.text);
    StepResult searched;
    std::jthread searching([&] { searched = SearchFor(browser, search); });
    ASSERT_TRUE(cluster.WaitHeldLogin(10s)) << "the search never reached the back end";

    cluster.SignalInstance(1, SIGTERM);
    ASSERT_TRUE(cluster.WaitInstanceState(1, false, 10s)) << "HAProxy never marked it down";
    cluster.ReleaseHeldLogin();
    searching.join();
    EXPECT_EQ(cluster.WaitInstanceExit(1, 30s), 0) << "the instance did not stop cleanly";
    cluster.StartInstance(1);
    ASSERT_TRUE(cluster.WaitInstanceState(1, true, 10s));
    const auto shown = ShowsSearch(browser, search);
    EXPECT_EQ(shown.outcome, Outcome::Ok)
        << shown.why << " (the search itself: " << searched.why << ")";
    const std::string log = cluster.BalancerLog();
    EXPECT_NE(log.find("velmora/velmora1 is DOWN, reason: Layer7 wrong status, code: 503"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Connection refused"), std::string::npos) << log;
}

// The answer to an event leaves only once the event's result is stored: an
// instance killed right after it loses none of it. Repeated, each time on
// the instance the browser landed on.
TEST(ClusterWithAStore, KillRightAfterAnAnswerKeepsItsResult) {
    Cluster cluster(WithStore(29));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TlsBrowser b(&cluster.Trust(), cluster.BrowserAddress(round), cluster.BalancerHost(),
                     cluster.BalancerPort());
        ASSERT_EQ(OpenAndLogIn(b).outcome, Outcome::Ok);
        const int n = RouteOf(b);
        ASSERT_GE(n, 1);
        const auto& search = cluster.Searches()[static_cast<std::size_t>(round)];
        ASSERT_EQ(SearchFor(b, search).outcome, Outcome::Ok);
        cluster.SignalInstance(n, SIGKILL);
        ASSERT_TRUE(cluster.WaitInstanceExit(n, 10s).has_value());
        const auto shown = ShowsSearch(b, search);
        EXPECT_EQ(shown.outcome, Outcome::Ok) << shown.why;
        EXPECT_NE(RouteOf(b), n) << "the page came from another instance";
        cluster.StartInstance(n);
        ASSERT_TRUE(cluster.WaitInstanceState(n, true, 10s));
    }
}

// One owner at a time: an instance stopped (SIGSTOP) while it runs a search
// is taken for gone; the other instance takes the session over and changes
// it. When the first resumes and finishes its search, what it would write is
// refused (or not written at all, once it has heard of the takeover): with
// the other instance killed, the session it loads from the store is the
// newer one, and so is what the user sees.
TEST(ClusterWithAStore, AResumedInstanceIsFencedOff) {
    ClusterOptions options = WithStore(30, 2);
    options.AccessLog = true;
    Cluster cluster(options);
    TlsBrowser b(&cluster.Trust(), cluster.BrowserAddress(0), cluster.BalancerHost(),
                 cluster.BalancerPort());
    ASSERT_EQ(OpenAndLogIn(b).outcome, Outcome::Ok);
    const int first = RouteOf(b);
    ASSERT_GE(first, 1);
    const int other = 3 - first;
    const auto& searches = cluster.Searches();
    ASSERT_EQ(SearchFor(b, searches[0]).outcome, Outcome::Ok);

    const std::string posted = " event=request method=POST path=/ ";
    const int postsAnswered = cluster.CountInInstanceLog(first, posted);
    cluster.HoldSearchFor(searches[1].text);
    StepResult moved;
    std::jthread searching([&] { moved = SearchFor(b, searches[1]); });
    ASSERT_TRUE(cluster.WaitHeldLogin(10s)) << "the search never reached the back end";
    cluster.SignalInstance(first, SIGSTOP);
    // Its checks go unanswered: HAProxy marks it down, ends the request there
    // and sends it to the other instance, which takes the session over.
    const bool down = cluster.WaitInstanceState(first, false, 20s);
    cluster.ReleaseHeldLogin();
    searching.join();
    ASSERT_TRUE(down) << "HAProxy never marked the stopped instance down";
    EXPECT_EQ(moved.outcome, Outcome::Ok) << moved.why;
    EXPECT_EQ(RouteOf(b), other);
    ASSERT_EQ(SearchFor(b, searches[2]).outcome, Outcome::Ok) << "a newer change";

    cluster.SignalInstance(first, SIGCONT);
    ASSERT_TRUE(cluster.WaitInstanceLog(first, posted, postsAnswered + 1, 20s))
        << "the resumed instance never finished its search:\n"
        << cluster.InstanceLog(first);
    ASSERT_TRUE(cluster.WaitInstanceState(first, true, 10s));
    const int refused = cluster.CountInInstanceLog(first, "event=session_moved reason=fenced");
    cluster.SignalInstance(other, SIGKILL);
    ASSERT_TRUE(cluster.WaitInstanceExit(other, 10s).has_value());
    const auto shown = ShowsSearch(b, searches[2]);
    EXPECT_EQ(shown.outcome, Outcome::Ok) << shown.why;
    EXPECT_EQ(RouteOf(b), first);
    std::printf("fencing: the resumed instance's write %s\n",
                refused > 0 ? "was refused" : "was not made (it had heard of the takeover)");
}

// A TCP connection from `source` that never sends a byte.
class SilentConnection {
  public:
    SilentConnection(const std::string& source, const std::string& host, int port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0)
            throw std::runtime_error("socket failed");
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        inet_pton(AF_INET, host.c_str(), &to.sin_addr);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot connect from " + source);
        }
    }
    ~SilentConnection() { ::close(fd_); }
    SilentConnection(const SilentConnection&) = delete;
    int Fd() const { return fd_; }
    SilentConnection& operator=(const SilentConnection&) = delete;

    // Waits until `deadline` for the other end to close it; true when it has.
    bool WaitClosed(SteadyClock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - SteadyClock::now());
            pollfd p{fd_, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) > 0) {
                char byte;
                const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    return true;
            }
            if (SteadyClock::now() >= deadline)
                return false;
        }
    }

  private:
    int fd_;
};

// make-config's defaults, which the cluster's HAProxy runs with.
constexpr int kConnectionsPerSource = 256;
constexpr int kNewSessionsPerSource = 60;  // in 10 s

// One source opens more connections than its share and never begins TLS on
// them: each one past its cap is closed as HAProxy accepts it, the rest once
// the time for a handshake to begin has passed (not at the 300 s client time
// limit). Meanwhile a browser from another address logs in and searches,
// though HAProxy takes fewer browser connections in all than the attacker
// opened.
TEST(ClusterThroughHaproxy, OneSourceHoldingConnectionsThatNeverBeginTlsKeepsNoOneOut) {
    ClusterOptions options = On(41);
    options.Instances = 1;
    options.BalancerMaxconn = 300;
    Cluster cluster(options);
    constexpr int kOpened = 400;
    const std::string attacker = cluster.BrowserAddress(100);
    std::vector<std::unique_ptr<SilentConnection>> opened;
    const auto start = SteadyClock::now();
    for (int i = 0; i < kOpened; ++i) {
        opened.push_back(std::make_unique<SilentConnection>(attacker, cluster.BalancerHost(),
                                                            cluster.BalancerPort()));
    }
    const auto bound = SteadyClock::now() + 10s;
    while (cluster.FrontendCounter("velmora", "dcon") < kOpened - kConnectionsPerSource &&
           SteadyClock::now() < bound)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(cluster.FrontendCounter("velmora", "dcon"), kOpened - kConnectionsPerSource)
        << "connections past the source's cap closed as they were accepted";

    TlsBrowser honest(&cluster.Trust(), cluster.BrowserAddress(0), cluster.BalancerHost(),
                      cluster.BalancerPort());
    const auto login = OpenAndLogIn(honest);
    EXPECT_EQ(login.outcome, Outcome::Ok) << login.why;
    const auto search = SearchFor(honest, cluster.Searches()[0]);
    EXPECT_EQ(search.outcome, Outcome::Ok) << search.why;
    const long heldWhileServed = cluster.FrontendCounter("velmora", "scur");
    const auto served = SteadyClock::now();

    int closed = 0;
    for (auto& c : opened) closed += c->WaitClosed(start + 60s) ? 1 : 0;
    const auto allClosed = SteadyClock::now();
    EXPECT_EQ(closed, kOpened) << "connections still open a minute after they were opened";
    EXPECT_EQ(cluster.FrontendCounter("velmora", "dreq"), kConnectionsPerSource)
        << "connections closed for a handshake not begun in time";
    std::printf(
        "silent connections: %d opened from one source, %ld refused at once, %ld held (with the "
        "honest browser's) while another address logged in and searched (%.0f ms after the "
        "first), all closed %.0f ms after the first was opened\n",
        kOpened, cluster.FrontendCounter("velmora", "dcon"), heldWhileServed, Ms(served - start),
        Ms(allClosed - start));
}

// What one browser's requests without a session cookie (each a new session)
// were answered: a page, a refusal (429, carrying Retry-After where
// refusalSaysWhen), or anything else.
struct FloodAnswers {
    int answered = 0;
    int refused = 0;
    int other = 0;
};

FloodAnswers FloodWithNewSessions(TlsBrowser& flood, int requests, bool refusalSaysWhen) {
    FloodAnswers a;
    for (int i = 0; i < requests; ++i) {
        flood.ForgetCookies();
        const auto r = flood.Get("/");
        if (r.Status == 200) {
            ++a.answered;
        } else if (r.Status == 429 && (!refusalSaysWhen || !r.Header("retry-after").empty())) {
            ++a.refused;
        } else {
            ++a.other;
        }
    }
    return a;
}

// One source floods HAProxy with requests that carry no session cookie (each
// a new session): past its share in 10 s they are answered 429 and never
// reach an instance. The browsers already logged in, a browser of the
// flooding address among them, search on their own instances (the table
// that counts sources holds no route to flush), and a new user from another
// address logs in.
TEST(ClusterThroughHaproxy, OneSourceFloodingNewSessionsIsRefusedWhileOthersAreServed) {
    ClusterOptions options = On(42);
    options.Instances = 2;
    Cluster cluster(options);
    Crowd crowd(cluster, 0, 10);
    ExpectNoFailure(crowd.LogInAll(5), "at login");
    std::vector<int> before;
    for (int i = 0; i < crowd.Size(); ++i) before.push_back(crowd.InstanceOf(i));
    const std::string attacker = cluster.BrowserAddress(100);
    TlsBrowser own(&cluster.Trust(), attacker, cluster.BalancerHost(), cluster.BalancerPort());
    const auto ownLogin = OpenAndLogIn(own);
    ASSERT_EQ(ownLogin.outcome, Outcome::Ok) << ownLogin.why;

    constexpr int kFlood = 200;
    TlsBrowser flood(&cluster.Trust(), attacker, cluster.BalancerHost(), cluster.BalancerPort());
    const auto start = SteadyClock::now();
    const auto [answered, refused, other] = FloodWithNewSessions(flood, kFlood, true);
    const double took = Ms(SteadyClock::now() - start);
    EXPECT_EQ(other, 0);
    EXPECT_GT(refused, 0);
    // The count is of the last 10 s: a flood that took longer had a new share
    // for every 10 s it took. The flooding address's own user opened a page too.
    EXPECT_LE(answered, kNewSessionsPerSource * (1 + static_cast<int>(took / 10'000)) - 1);

    crowd.StartSearching(5, 1);
    crowd.Join();
    std::vector<StepRecord> searches;
    for (const auto& r : crowd.Records()) {
        if (r.step == "search")
            searches.push_back(r);
    }
    EXPECT_EQ(searches.size(), static_cast<std::size_t>(crowd.Size()));
    ExpectNoFailure(searches, "after the flood");
    for (const auto& r : searches) EXPECT_NE(r.result.outcome, Outcome::SessionGone) << Describe(r);
    crowd.MapInstances();
    for (int i = 0; i < crowd.Size(); ++i) EXPECT_EQ(crowd.InstanceOf(i), before[i]) << i;
    const auto ownSearch = SearchFor(own, cluster.Searches()[20]);
    EXPECT_EQ(ownSearch.outcome, Outcome::Ok) << ownSearch.why;
    TlsBrowser newcomer(&cluster.Trust(), cluster.BrowserAddress(50), cluster.BalancerHost(),
                        cluster.BalancerPort());
    const auto newLogin = OpenAndLogIn(newcomer);
    EXPECT_EQ(newLogin.outcome, Outcome::Ok) << newLogin.why;
    std::printf(
        "new-session flood from one source: %d requests in %.0f ms, %d answered, %d refused 429; "
        "%d logged-in browsers searched after it on their own instances, a new user logged in\n",
        kFlood, took, answered, refused, crowd.Size());
}

// TLS at HAProxy: TLS 1.3, or TLS 1.2 with forward-secret AEAD suites only,
// and no session ticket. (The cluster's certificate is an ECDSA one, so the
// suites named here are ECDSA ones; static RSA suites are not offered either.)
TEST(ClusterThroughHaproxy, TlsTakesOnlyForwardSecretAeadSuitesAndIssuesNoTicket) {
    ClusterOptions options = On(43);
    options.Instances = 1;
    Cluster cluster(options);
    struct Case {
        const char* suite;  // TLS 1.2's cipher list; empty: TLS 1.3
        bool taken;
    };
    // Mozilla's "intermediate" guidelines: the AEAD suites with ECDHE, none with CBC.
    const Case cases[] = {
        {"", true},
        {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"ECDHE-ECDSA-AES128-SHA", false},
        {"ECDHE-ECDSA-AES256-SHA384", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.suite ? c.suite : "TLS 1.3");
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(context, nullptr);
        if (*c.suite) {
            SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
            ASSERT_EQ(SSL_CTX_set_cipher_list(context, c.suite), 1);
        } else {
            SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
        }
        SilentConnection tcp(cluster.BrowserAddress(0), cluster.BalancerHost(),
                             cluster.BalancerPort());
        SSL* tls = SSL_new(context);
        ASSERT_NE(tls, nullptr);
        SSL_set_fd(tls, tcp.Fd());
        const bool taken = SSL_connect(tls) == 1;
        EXPECT_EQ(taken, c.taken);
        if (taken && *c.suite) {
            EXPECT_STREQ(SSL_get_cipher_name(tls), c.suite);
            EXPECT_FALSE(SSL_SESSION_has_ticket(SSL_get_session(tls))) << "a session ticket";
        }
        SSL_free(tls);
        SSL_CTX_free(context);
    }
}

TEST(ClusterThroughNginx, BrowsersStayOnTheirInstanceAndMoveOnceWhenItDies) {
    Cluster cluster(On(24, Balancer::Nginx));
    Crowd crowd(cluster, 0, 90);
    auto logins = crowd.LogInAll(9);
    ExpectNoFailure(logins, "at login");
    ExpectSpread(crowd, 3);
    crowd.StartSearching(9, 2);
    crowd.Join();
    ExpectNoFailure(crowd.Records(), "while searching");

    // Instance 2 dies: its browsers find their session gone once, start again
    // elsewhere and stay there, also after it is back.
    std::vector<int> before;
    for (int i = 0; i < crowd.Size(); ++i) before.push_back(crowd.InstanceOf(i));
    cluster.SignalInstance(2, SIGKILL);
    ASSERT_TRUE(cluster.WaitInstanceExit(2, 10s).has_value());
    const std::size_t seen = crowd.Records().size();
    crowd.StartSearching(9, 1);
    crowd.Join();
    cluster.StartInstance(2);
    crowd.StartSearching(9, 2);
    crowd.Join();
    const auto all = crowd.Records();
    const std::vector<StepRecord> after(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    ExpectNoFailure(after, "after the kill");
    std::map<int, int> goneCount;
    for (const auto& r : after) {
        if (r.result.outcome == Outcome::SessionGone)
            ++goneCount[r.browser];
    }
    crowd.MapInstances();
    for (int i = 0; i < crowd.Size(); ++i) {
        if (before[i] == 2) {
            EXPECT_EQ(goneCount[i], 1) << "browser " << i << " of the killed instance";
            EXPECT_NE(crowd.InstanceOf(i), 2) << "browser " << i << " went back";
        } else {
            EXPECT_EQ(goneCount[i], 0) << "browser " << i << " of a live instance";
            EXPECT_EQ(crowd.InstanceOf(i), before[i]) << "browser " << i << " moved";
        }
    }
    ExpectTerminalsAreBrowsers(cluster, all);
    for (int i = 0; i < crowd.Size(); ++i) {
        const std::string line = crowd.Browser(i).CookieLine("sid");
        EXPECT_NE(line.find("; Secure"), std::string::npos) << line;
    }
}

// nginx's share per address: one flooding it with requests without a session
// cookie gets 429 past its burst, and a connection that never begins TLS is
// closed at the header time limit; meanwhile a browser from another address
// logs in and searches.
TEST(ClusterThroughNginx, OneSourceFloodingNewSessionsOrHoldingASilentConnectionKeepsNoOneOut) {
    ClusterOptions options = On(44, Balancer::Nginx);
    options.Instances = 1;
    Cluster cluster(options);
    const std::string attacker = cluster.BrowserAddress(100);
    const auto start = SteadyClock::now();
    SilentConnection silent(attacker, cluster.BalancerHost(), cluster.BalancerPort());

    constexpr int kFlood = 200;
    TlsBrowser flood(&cluster.Trust(), attacker, cluster.BalancerHost(), cluster.BalancerPort());
    const auto [answered, refused, other] = FloodWithNewSessions(flood, kFlood, false);
    const double took = Ms(SteadyClock::now() - start);
    EXPECT_EQ(other, 0);
    EXPECT_GT(refused, 0);
    // A burst of its share, then one every 10 s / share.
    EXPECT_LE(answered, kNewSessionsPerSource + static_cast<int>(took / 1000 * 6) + 1);

    TlsBrowser honest(&cluster.Trust(), cluster.BrowserAddress(0), cluster.BalancerHost(),
                      cluster.BalancerPort());
    const auto login = OpenAndLogIn(honest);
    EXPECT_EQ(login.outcome, Outcome::Ok) << login.why;
    const auto search = SearchFor(honest, cluster.Searches()[0]);
    EXPECT_EQ(search.outcome, Outcome::Ok) << search.why;
    EXPECT_TRUE(silent.WaitClosed(start + 60s)) << "a connection with no handshake kept open";
    std::printf(
        "through nginx: a flood of %d new sessions from one source, %d answered, %d refused "
        "429; a connection that began no handshake closed %.0f ms after it opened; another "
        "address logged in and searched\n",
        kFlood, answered, refused, Ms(SteadyClock::now() - start));
}

}  // namespace
}  // namespace clustertest
