// The figures behind `make load-cluster`, in one table at the end:
//  - searches per second at saturation (192 browsers searching as fast as
//    they are answered) straight to one instance and through HAProxy over TLS
//    with one, two and three instances (three installations side by side,
//    taking turns in short rounds); the scaling per added instance is taken
//    from these;
//  - p50 and p99 of a search (the event post and the page it leads to) at one
//    fixed rate below saturation (half of one instance's straight rate unless
//    --rate says otherwise), straight, through HAProxy without TLS and with
//    it, taking turns in short rounds: what HAProxy adds to a user's wait,
//    apart from how a saturated server queues;
//  - the CPU time each process spent per search in each window (/proc), so
//    that the figure says which process set the rate;
//  - what a SIGKILL of one of three instances costs.
// Each instance has two cores of its own, and the back end, HAProxy and these
// browsers have cores apart from them where the machine has enough. Every
// page is checked for its own user and its own search's rows, as in the
// cluster tests.
//
//   velmora_cluster_load [--browsers N] [--threads T] [--seconds S] [--rate R]
//                        [--only straight,paced,tls,kill] [--json FILE]
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cluster/browsing.h"
#include "tests/support/cluster/cluster.h"
#include "tests/support/cluster/crowd.h"

namespace {

using namespace clustertest;
using namespace std::chrono_literals;

struct Options {
    int browsers = 192;
    int threads = 48;
    int seconds = 6;
    double rate = 0;  // paced searches per second; 0: half the straight rate
    std::set<std::string> only;
    std::string json;
    // Cores for HAProxy (0: three) and for the back end (0: it shares the
    // browsers'), after the instances' six; the rest to the browsers.
    int backendCores = 0, balancerCores = 0;

    bool Runs(const std::string& part) const { return only.empty() || only.count(part) != 0; }
};

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--browsers") {
            o.browsers = std::atoi(value.c_str());
        } else if (arg == "--threads") {
            o.threads = std::atoi(value.c_str());
        } else if (arg == "--seconds") {
            o.seconds = std::atoi(value.c_str());
        } else if (arg == "--rate") {
            o.rate = std::atof(value.c_str());
        } else if (arg == "--only") {
            std::istringstream parts(value);
            for (std::string part; std::getline(parts, part, ',');) o.only.insert(part);
        } else if (arg == "--backend-cores") {
            o.backendCores = std::atoi(value.c_str());
        } else if (arg == "--haproxy-cores") {
            o.balancerCores = std::atoi(value.c_str());
        } else if (arg == "--json") {
            o.json = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && o.browsers > 0 && o.threads > 0 && o.seconds > 0 && o.rate >= 0;
}

// The machine's cores, split: two for each instance, then the back end,
// HAProxy and the browsers. Nothing is pinned when the machine has fewer than
// 12 cores this process may use.
struct Layout {
    std::vector<std::vector<int>> instances;
    std::vector<int> backend, balancer, browsers;
    bool pinned = false;
};

Layout Cores(const Options& o) {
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
    // The rest: HAProxy's cores, then the back end's if it has cores of its
    // own (--backend-cores), and the browsers'. By default the back end's
    // threads share the browsers' cores: both run in this process, and a
    // fixed split of a few cores leaves one side idle while the other waits.
    const std::vector<int> rest(cores.begin() + 6, cores.end());
    const std::ptrdiff_t balancer = o.balancerCores > 0 ? o.balancerCores : 3;
    const std::ptrdiff_t backend = o.backendCores;
    if (backend + balancer >= static_cast<std::ptrdiff_t>(rest.size()))
        return Layout{};
    l.balancer.assign(rest.begin(), rest.begin() + balancer);
    l.backend.assign(rest.begin() + balancer, rest.begin() + balancer + backend);
    l.browsers.assign(rest.begin() + balancer + backend, rest.end());
    if (l.backend.empty())
        l.backend = l.browsers;
    return l;
}

std::string List(const std::vector<int>& cores) {
    std::string s;
    for (int c : cores) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s.empty() ? "any" : s;
}

// CPU seconds (user + system) of a process or thread from its stat line.
double CpuSeconds(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string line;
    std::getline(in, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields from the state on: utime and stime are the 12th and 13th.
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i >= 11)
            ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Seconds, summed over this machine's cores, that the hypervisor gave to
// others while a core had work: "steal" in /proc/stat, 0 on bare metal.
double StolenSeconds() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    double field[8] = {};
    in >> cpu;
    for (double& f : field) in >> f;
    return field[7] / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds spent so far by each part of the installation, and the
// machine's cores' time taken by the hypervisor (stolen).
struct Cpu {
    double instances = 0, balancer = 0, backend = 0, browsers = 0, stolen = 0;
};

Cpu ReadCpu(const Cluster& cluster) {
    Cpu c;
    for (int n = 1; n <= cluster.Options().Instances; ++n)
        c.instances += CpuSeconds("/proc/" + std::to_string(cluster.InstancePid(n)) + "/stat");
    c.balancer = CpuSeconds("/proc/" + std::to_string(cluster.BalancerPid()) + "/stat");
    for (pid_t t : cluster.BackendThreadIds())
        c.backend += CpuSeconds("/proc/self/task/" + std::to_string(t) + "/stat");
    // The rest of this process: the browsers (its other threads are idle).
    c.browsers = CpuSeconds("/proc/self/stat") - c.backend;
    c.stolen = StolenSeconds();
    return c;
}

struct Figure {
    std::string name;
    std::string kind;  // "saturated" or "paced"
    int instances = 0;
    bool throughBalancer = false;
    double searchesPerSecond = 0;
    double p50 = 0, p99 = 0;
    int failed = 0;
    Cpu perSearchUs;  // CPU microseconds per search in the window
    Cpu busy;         // cores busy on average in the window
};

// One kind of figure: a crowd logged in on its target, measured in one or
// more windows whose searches, times and CPU add up.
struct Run {
    Run(std::string name, Cluster& c, const Crowd::Target& target, const Options& o)
        : cluster(c), crowd(c, 0, o.browsers, target) {
        f.name = std::move(name);
        f.instances = c.Options().Instances;
        f.throughBalancer = target.host == c.BalancerHost();
        for (const auto& r : crowd.LogInAll(o.threads))
            f.failed += r.result.outcome == Outcome::Ok ? 0 : 1;
    }

    // Searches for `seconds` after `warm`, as fast as they are answered (paced
    // 0) or at `paced` searches per second.
    void Window(const Options& o, double paced, std::chrono::milliseconds warm,
                std::chrono::milliseconds window) {
        f.kind = paced > 0 ? "paced" : "saturated";
        const std::size_t seen = crowd.Records().size();
        if (paced > 0)
            crowd.StartPaced(o.threads, paced);
        else
            crowd.StartSearching(o.threads);
        std::this_thread::sleep_for(warm);
        const Cpu cpuFrom = ReadCpu(cluster);
        const auto from = SteadyClock::now();
        const long before = crowd.FinishedSearches();
        std::this_thread::sleep_for(window);
        const long after = crowd.FinishedSearches();
        const auto to = SteadyClock::now();
        const Cpu cpuTo = ReadCpu(cluster);
        crowd.Stop();
        crowd.Join();
        const auto records = crowd.Records();
        for (std::size_t k = seen; k < records.size(); ++k) {
            const auto& r = records[k];
            if (r.step == "search" && r.start >= from && r.start < to)
                times.push_back(r);
            if (r.result.outcome != Outcome::Ok)
                ++f.failed;
        }
        searches += static_cast<double>(after - before);
        seconds += std::chrono::duration<double>(to - from).count();
        cpu.instances += cpuTo.instances - cpuFrom.instances;
        cpu.balancer += cpuTo.balancer - cpuFrom.balancer;
        cpu.backend += cpuTo.backend - cpuFrom.backend;
        cpu.browsers += cpuTo.browsers - cpuFrom.browsers;
        cpu.stolen += cpuTo.stolen - cpuFrom.stolen;
    }

    Figure Done() {
        f.searchesPerSecond = searches / seconds;
        f.p50 = PercentileMs(times, "search", 0.50);
        f.p99 = PercentileMs(times, "search", 0.99);
        const double us = searches > 0 ? 1e6 / searches : 0;
        f.busy = {cpu.instances / seconds, cpu.balancer / seconds, cpu.backend / seconds,
                  cpu.browsers / seconds, cpu.stolen / seconds};
        f.perSearchUs = {cpu.instances * us, f.throughBalancer ? cpu.balancer * us : 0,
                         cpu.backend * us, cpu.browsers * us};
        std::printf(
            "  %-46s %7.0f searches/s  p50 %6.2f ms  p99 %6.2f ms  failed %d\n"
            "      CPU us per search (cores busy): instances %.0f (%.2f), HAProxy %.0f (%.2f), "
            "back end %.0f (%.2f), browsers %.0f (%.2f); cores taken by the hypervisor %.2f\n",
            f.name.c_str(), f.searchesPerSecond, f.p50, f.p99, f.failed, f.perSearchUs.instances,
            f.busy.instances, f.perSearchUs.balancer, f.busy.balancer, f.perSearchUs.backend,
            f.busy.backend, f.perSearchUs.browsers, f.busy.browsers, f.busy.stolen);
        std::fflush(stdout);
        return f;
    }

    Cluster& cluster;
    Crowd crowd;
    Figure f;
    std::vector<StepRecord> times;
    double searches = 0, seconds = 0;
    Cpu cpu;
};

// Saturated: one window after a second of warming up.
Figure Measure(const std::string& name, Cluster& cluster, const Crowd::Target& target,
               const Options& o) {
    Run run(name, cluster, target, o);
    run.Window(o, 0, 1s, std::chrono::seconds(o.seconds));
    return run.Done();
}

// The runs take turns, a short window each, several rounds, so that whatever
// else the machine does (the hypervisor giving its cores to others, for one)
// falls on all of them alike. rate 0: saturated.
std::vector<Figure> MeasureInTurns(std::vector<std::unique_ptr<Run>>& runs, const Options& o,
                                   double rate) {
    constexpr int kRounds = 4;
    const auto window = std::chrono::milliseconds(o.seconds * 1000 / kRounds);
    for (int round = 0; round < kRounds; ++round) {
        for (auto& run : runs) run->Window(o, rate, 300ms, window);
    }
    std::vector<Figure> figures;
    for (auto& run : runs) figures.push_back(run->Done());
    return figures;
}

ClusterOptions Configured(const Layout& l, int instances, bool plain = false, int subnet = 31) {
    ClusterOptions c;
    c.Subnet = subnet;
    c.Instances = instances;
    c.InstanceCpus = l.instances;
    c.BalancerCpus = l.balancer;
    c.BackendCpus = l.backend;
    c.BalancerThreads = l.pinned ? static_cast<int>(l.balancer.size()) : 0;
    c.BackendThreads =
        l.pinned ? static_cast<unsigned>(std::min<std::size_t>(l.backend.size(), 4)) : 0;
    c.PlainFrontend = plain;
    return c;
}

struct KillCost {
    bool measured = false;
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
    k.measured = true;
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
    std::printf("  kill 1 of 3 while searching: done\n");
    return k;
}

const Figure* Find(const std::vector<Figure>& figures, const std::string& kind, int instances,
                   bool throughBalancer, bool tls) {
    for (const auto& f : figures) {
        if (f.kind == kind && f.instances == instances && f.throughBalancer == throughBalancer &&
            (f.name.find("TLS") != std::string::npos) == tls)
            return &f;
    }
    return nullptr;
}

std::string UsAndCores(double us, double cores) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f (%.2f)", us, cores);
    return text;
}

void PrintTable(const std::vector<Figure>& figures, const KillCost& k, double pacedRate) {
    std::printf(
        "\nCPU: microseconds per search (cores busy on average); stolen: cores the hypervisor "
        "took (steal in /proc/stat)\n"
        "| Searches | /s | p50 ms | p99 ms | CPU: instances | HAProxy | back end | browsers | "
        "stolen |\n"
        "|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& f : figures) {
        std::printf(
            "| %s | %.0f | %.2f | %.2f | %s | %s | %s | %s | %.2f |\n", f.name.c_str(),
            f.searchesPerSecond, f.p50, f.p99,
            UsAndCores(f.perSearchUs.instances, f.busy.instances).c_str(),
            f.throughBalancer ? UsAndCores(f.perSearchUs.balancer, f.busy.balancer).c_str() : "-",
            UsAndCores(f.perSearchUs.backend, f.busy.backend).c_str(),
            UsAndCores(f.perSearchUs.browsers, f.busy.browsers).c_str(), f.busy.stolen);
    }
    std::printf("\n");
    const Figure* one = Find(figures, "saturated", 1, true, true);
    const Figure* two = Find(figures, "saturated", 2, true, true);
    const Figure* three = Find(figures, "saturated", 3, true, true);
    if (one && two && three) {
        std::printf(
            "scaling (saturated, TLS): the 2nd instance adds %.2f of one instance's rate, the 3rd "
            "%.2f (goal >= 0.8 each)\n",
            (two->searchesPerSecond - one->searchesPerSecond) / one->searchesPerSecond,
            (three->searchesPerSecond - two->searchesPerSecond) / one->searchesPerSecond);
    }
    const Figure* straight = Find(figures, "paced", 1, false, false);
    const Figure* plain = Find(figures, "paced", 1, true, false);
    const Figure* tls = Find(figures, "paced", 1, true, true);
    if (straight && plain) {
        std::printf(
            "HAProxy's own cost at p50, %.0f searches/s offered, 1 instance: %+.1f %% plain HTTP "
            "(goal < 10 %%)",
            pacedRate, 100 * (plain->p50 / straight->p50 - 1));
        if (tls)
            std::printf(", %+.1f %% with TLS", 100 * (tls->p50 / straight->p50 - 1));
        std::printf("\n");
    }
    if (k.measured) {
        std::printf(
            "kill 1 of 3: %d browsers lost their session; %d steps failed (%d after HAProxy marked "
            "it down, %.0f ms after the kill); every one of them logged in again within %.0f ms of "
            "the kill\n",
            k.victims, k.failedSteps, k.failedAfterDown, k.markedDownMs, k.recoveredMs);
    }
}

void WriteJson(const std::string& path, const Layout& l, const std::vector<Figure>& figures,
               const KillCost& k, double pacedRate) {
    std::ofstream out(path);
    out << "{\n  \"pinned\": " << (l.pinned ? "true" : "false")
        << ",\n  \"paced_searches_per_second\": " << pacedRate << ",\n  \"figures\": [\n";
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const auto& f = figures[i];
        out << "    {\"name\": \"" << f.name << "\", \"kind\": \"" << f.kind
            << "\", \"instances\": " << f.instances
            << ", \"searches_per_second\": " << f.searchesPerSecond << ", \"p50_ms\": " << f.p50
            << ", \"p99_ms\": " << f.p99 << ", \"failed\": " << f.failed
            << ", \"cpu_us_per_search\": {\"instances\": " << f.perSearchUs.instances
            << ", \"haproxy\": " << f.perSearchUs.balancer
            << ", \"backend\": " << f.perSearchUs.backend
            << ", \"browsers\": " << f.perSearchUs.browsers << "}"
            << ", \"cores_stolen\": " << f.busy.stolen << "}" << (i + 1 < figures.size() ? "," : "")
            << "\n";
    }
    out << "  ]";
    if (k.measured) {
        out << ",\n  \"kill\": {\"victims\": " << k.victims
            << ", \"failed_steps\": " << k.failedSteps
            << ", \"failed_after_marked_down\": " << k.failedAfterDown
            << ", \"marked_down_ms\": " << k.markedDownMs << ", \"recovered_ms\": " << k.recoveredMs
            << "}";
    }
    out << "\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--browsers N] [--threads T] [--seconds S] [--rate R] "
                     "[--only straight,paced,tls,kill] [--json FILE]\n",
                     argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const Layout l = Cores(o);
    if (l.pinned) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : l.browsers) CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);
        std::printf(
            "cores: instances %s | %s | %s, back end %s (%zu threads), HAProxy %s (%zu "
            "threads), browsers %s\n",
            List(l.instances[0]).c_str(), List(l.instances[1]).c_str(),
            List(l.instances[2]).c_str(), List(l.backend).c_str(),
            std::min<std::size_t>(l.backend.size(), 4), List(l.balancer).c_str(), l.balancer.size(),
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
        double pacedRate = o.rate;
        if (o.Runs("straight") || o.Runs("paced")) {
            Cluster one(Configured(l, 1, true));
            const Crowd::Target straight{one.InstanceHost(1), one.InstancePort(), nullptr};
            const Crowd::Target plain{one.BalancerHost(), one.BalancerPort(), nullptr};
            if (o.Runs("straight") || pacedRate == 0) {
                figures.push_back(
                    Measure("1 instance, straight, plain HTTP, saturated", one, straight, o));
            }
            if (pacedRate == 0)
                pacedRate = figures.back().searchesPerSecond / 2;
            if (o.Runs("paced")) {
                // A second installation, with TLS, beside the first: its
                // instance and HAProxy share the first one's cores, and only one
                // of the two is searched at a time.
                Cluster withTls(Configured(l, 1, false, 32));
                const Crowd::Target tls{withTls.BalancerHost(), withTls.BalancerPort(),
                                        &withTls.Trust()};
                const std::string at = ", " + std::to_string(std::lround(pacedRate)) + "/s";
                std::vector<std::unique_ptr<Run>> runs;
                runs.push_back(std::make_unique<Run>("1 instance, straight, plain HTTP" + at, one,
                                                     straight, o));
                runs.push_back(
                    std::make_unique<Run>("1 instance, HAProxy, plain HTTP" + at, one, plain, o));
                runs.push_back(
                    std::make_unique<Run>("1 instance, HAProxy, TLS" + at, withTls, tls, o));
                for (auto& f : MeasureInTurns(runs, o, pacedRate)) figures.push_back(f);
            }
        }
        if (o.Runs("tls")) {
            // One, two and three instances, each an installation of its own
            // beside the others on the same cores, searched in turns: the
            // scaling compares rates taken under the same conditions rather
            // than a minute apart.
            std::vector<std::unique_ptr<Cluster>> clusters;
            std::vector<std::unique_ptr<Run>> runs;
            for (int n = 1; n <= 3; ++n) {
                clusters.push_back(std::make_unique<Cluster>(Configured(l, n, false, 30 + n)));
                Cluster& c = *clusters.back();
                const Crowd::Target tls{c.BalancerHost(), c.BalancerPort(), &c.Trust()};
                const std::string name = std::to_string(n) + " instance" + (n > 1 ? "s" : "") +
                                         ", HAProxy, TLS, saturated";
                runs.push_back(std::make_unique<Run>(name, c, tls, o));
            }
            for (auto& f : MeasureInTurns(runs, o, 0)) figures.push_back(f);
        }
        KillCost k;
        if (o.Runs("kill"))
            k = Kill(l, o);
        PrintTable(figures, k, pacedRate);
        if (!o.json.empty())
            WriteJson(o.json, l, figures, k, pacedRate);
        int failed = k.failedAfterDown;
        for (const auto& f : figures) failed += f.failed;
        return failed == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "load-cluster: %s\n", e.what());
        return 1;
    }
}
