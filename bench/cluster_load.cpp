// The figures behind `make load-cluster`: searches per second through HAProxy
// with one, two and three velmora instances, each on two cores of its own,
// HAProxy on two more, the demo back end on two more and these browsers on the
// rest; p50 and p99 of a search (the event post and the page it leads to); the
// same search straight to one instance and through HAProxy without TLS, to
// tell HAProxy's own cost from that of TLS; and what a SIGKILL of one of three
// instances costs (failed steps, time until its browsers are on again).
// Every page is checked for its own user and its own search's rows, as in the
// cluster tests.
//
//   velmora_cluster_load [--browsers N] [--threads T] [--seconds S] [--json FILE]
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/cluster/browsing.h"
#include "tests/integration/cluster/cluster.h"
#include "tests/integration/cluster/crowd.h"

namespace {

using namespace clustertest;
using namespace std::chrono_literals;

struct Options {
    int browsers = 192;
    int threads = 48;
    int seconds = 6;
    std::string json;
};

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--browsers")
            o.browsers = std::atoi(argv[i + 1]);
        else if (arg == "--threads")
            o.threads = std::atoi(argv[i + 1]);
        else if (arg == "--seconds")
            o.seconds = std::atoi(argv[i + 1]);
        else if (arg == "--json")
            o.json = argv[i + 1];
        else
            return false;
    }
    return argc % 2 == 1 && o.browsers > 0 && o.threads > 0 && o.seconds > 0;
}

// The machine's cores, split: two for each instance, two for HAProxy, two for
// the back end, the rest for the browsers. Empty when the machine has fewer
// than 12 cores this process may use (then nothing is pinned).
struct Layout {
    std::vector<std::vector<int>> instances;
    std::vector<int> balancer, backend, browsers;
    bool pinned = false;
};

Layout Cores() {
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set))
            cores.push_back(c);
    }
    Layout l;
    if (cores.size() < 12)
        return l;
    l.pinned = true;
    for (int n = 0; n < 3; ++n) l.instances.push_back({cores[2 * n], cores[2 * n + 1]});
    l.balancer = {cores[6], cores[7]};
    l.backend = {cores[8], cores[9]};
    l.browsers.assign(cores.begin() + 10, cores.end());
    return l;
}

std::string List(const std::vector<int>& cores) {
    std::string s;
    for (int c : cores) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s.empty() ? "any" : s;
}

struct Figure {
    std::string name;
    int instances = 0;
    double searchesPerSecond = 0;
    double p50 = 0, p99 = 0;
    int failed = 0;
};

// Searches for `seconds` after a second of warming up; the rate and the times
// of the searches that began within the window.
Figure Measure(const std::string& name, Cluster& cluster, const Crowd::Target& target,
               const Options& o) {
    Crowd crowd(cluster, 0, o.browsers, target);
    const auto logins = crowd.LogInAll(o.threads);
    Figure f{name, cluster.Options().Instances};
    for (const auto& r : logins) f.failed += r.result.outcome == Outcome::Ok ? 0 : 1;
    crowd.StartSearching(o.threads);
    std::this_thread::sleep_for(1s);
    const auto from = SteadyClock::now();
    const long before = crowd.FinishedSearches();
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    const long after = crowd.FinishedSearches();
    const auto to = SteadyClock::now();
    crowd.Stop();
    crowd.Join();
    std::vector<StepRecord> window;
    for (const auto& r : crowd.Records()) {
        if (r.step == "search" && r.start >= from && r.start < to)
            window.push_back(r);
        if (r.result.outcome != Outcome::Ok)
            ++f.failed;
    }
    f.searchesPerSecond =
        static_cast<double>(after - before) / std::chrono::duration<double>(to - from).count();
    f.p50 = PercentileMs(window, "search", 0.50);
    f.p99 = PercentileMs(window, "search", 0.99);
    std::printf("  %-44s %9.0f searches/s   p50 %6.2f ms   p99 %6.2f ms   failed %d\n",
                name.c_str(), f.searchesPerSecond, f.p50, f.p99, f.failed);
    std::fflush(stdout);
    return f;
}

ClusterOptions Configured(const Layout& l, int instances, bool plain = false) {
    ClusterOptions c;
    c.Subnet = 31;
    c.Instances = instances;
    c.InstanceCpus = l.instances;
    c.BalancerCpus = l.balancer;
    c.BackendCpus = l.backend;
    c.BalancerThreads = l.pinned ? 2 : 0;
    c.PlainFrontend = plain;
    return c;
}

struct KillCost {
    int victims = 0, failedSteps = 0, failedAfterDown = 0;
    double markedDownMs = 0, recoveredMs = 0;
};

KillCost Kill(const Layout& l, const Options& o) {
    Cluster cluster(Configured(l, 3));
    Crowd crowd(cluster, 0, o.browsers);
    crowd.LogInAll(o.threads);
    crowd.StartSearching(o.threads);
    std::this_thread::sleep_for(1s);
    const auto killed = SteadyClock::now();
    cluster.SignalInstance(3, SIGKILL);
    cluster.WaitInstanceState(3, false, 10s);
    const auto down = SteadyClock::now();
    std::this_thread::sleep_for(3s);
    crowd.Stop();
    crowd.Join();
    KillCost k;
    k.markedDownMs = std::chrono::duration<double, std::milli>(down - killed).count();
    std::map<int, SteadyClock::time_point> gone, back;
    for (const auto& r : crowd.Records()) {
        if (r.result.outcome == Outcome::Failed) {
            ++k.failedSteps;
            k.failedAfterDown += r.start >= down ? 1 : 0;
        }
        if (r.instance == 3 && r.result.outcome == Outcome::SessionGone)
            gone.emplace(r.browser, r.start);
        if (r.step == "login" && r.result.outcome == Outcome::Ok && gone.count(r.browser) &&
            !back.count(r.browser))
            back[r.browser] = r.end;
    }
    k.victims = static_cast<int>(gone.size());
    for (const auto& [b, t] : back) {
        k.recoveredMs =
            std::max(k.recoveredMs, std::chrono::duration<double, std::milli>(t - killed).count());
    }
    std::printf(
        "  kill 1 of 3: %d browsers lost their session; %d steps failed (%d after HAProxy marked "
        "it down, %.0f ms after the kill); every browser on again within %.0f ms\n",
        k.victims, k.failedSteps, k.failedAfterDown, k.markedDownMs, k.recoveredMs);
    return k;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--browsers N] [--threads T] [--seconds S] [--json FILE]\n",
                     argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const Layout l = Cores();
    if (l.pinned) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : l.browsers) CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);
        std::printf(
            "cores: instances %s | %s | %s, HAProxy %s (2 threads), back end %s, browsers %s\n",
            List(l.instances[0]).c_str(), List(l.instances[1]).c_str(),
            List(l.instances[2]).c_str(), List(l.balancer).c_str(), List(l.backend).c_str(),
            List(l.browsers).c_str());
    } else {
        std::printf("cores: fewer than 12 to use, nothing pinned: the figures share cores\n");
    }
    std::printf("%d browsers on %d threads, %d s a figure, load average at start: ", o.browsers,
                o.threads, o.seconds);
    {
        std::ifstream load("/proc/loadavg");
        std::string a, b, c;
        load >> a >> b >> c;
        std::printf("%s %s %s\n", a.c_str(), b.c_str(), c.c_str());
    }
    try {
        std::vector<Figure> figures;
        {
            Cluster one(Configured(l, 1, true));
            figures.push_back(Measure("1 instance, straight (plain HTTP)", one,
                                      {one.InstanceHost(1), one.InstancePort(), nullptr}, o));
            figures.push_back(Measure("1 instance through HAProxy, plain HTTP", one,
                                      {one.BalancerHost(), one.BalancerPort(), nullptr}, o));
        }
        for (int n = 1; n <= 3; ++n) {
            Cluster c(Configured(l, n));
            figures.push_back(Measure(std::to_string(n) + " instance" + (n > 1 ? "s" : "") +
                                          " through HAProxy, TLS",
                                      c, {c.BalancerHost(), c.BalancerPort(), &c.Trust()}, o));
        }
        const double one = figures[2].searchesPerSecond;
        const double added2 = (figures[3].searchesPerSecond - one) / one;
        const double added3 = (figures[4].searchesPerSecond - figures[3].searchesPerSecond) / one;
        const double overhead = figures[1].p50 / figures[0].p50 - 1;
        std::printf(
            "scaling: the 2nd instance adds %.2f of one instance's rate, the 3rd %.2f (goal >= "
            "0.8 each)\n",
            added2, added3);
        std::printf("HAProxy's own cost at p50 (plain HTTP, 1 instance): %+.1f %% (goal < 10 %%)\n",
                    100 * overhead);
        const KillCost k = Kill(l, o);
        if (!o.json.empty()) {
            std::ofstream out(o.json);
            out << "{\n  \"pinned\": " << (l.pinned ? "true" : "false") << ",\n  \"figures\": [\n";
            for (std::size_t i = 0; i < figures.size(); ++i) {
                const auto& f = figures[i];
                out << "    {\"name\": \"" << f.name << "\", \"instances\": " << f.instances
                    << ", \"searches_per_second\": " << f.searchesPerSecond
                    << ", \"p50_ms\": " << f.p50 << ", \"p99_ms\": " << f.p99
                    << ", \"failed\": " << f.failed << "}" << (i + 1 < figures.size() ? "," : "")
                    << "\n";
            }
            out << "  ],\n  \"added_by_second\": " << added2 << ",\n  \"added_by_third\": "
                << added3 << ",\n  \"haproxy_p50_overhead\": " << overhead
                << ",\n  \"kill\": {\"victims\": " << k.victims
                << ", \"failed_steps\": " << k.failedSteps
                << ", \"failed_after_marked_down\": " << k.failedAfterDown
                << ", \"marked_down_ms\": " << k.markedDownMs
                << ", \"recovered_ms\": " << k.recoveredMs << "}\n}\n";
        }
        int failed = k.failedAfterDown;
        for (const auto& f : figures) failed += f.failed;
        return failed == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "load-cluster: %s\n", e.what());
        return 1;
    }
}
