/*
 * Drives a set of browsers from a few threads and records how each step went. LogInAll comes
 * first, to give the browsers sessions and fill in their instance numbers; the two start methods
 * then deal the browsers out to threads that run Drive. Each open, login and search passes through
 * Step, which times it, counts it in flight and stores its record under a lock. Stop only asks the
 * threads to end, and Join waits for them.
 */
#include "tests/support/cluster/crowd.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace clustertest {

Crowd::Crowd(Cluster& cluster, int first, int count)
    : Crowd(cluster, first, count,
            Target{cluster.BalancerHost(), cluster.BalancerPort(), &cluster.Trust()}) {}

// The in-flight array has one slot more than there are instances, so that an instance number
// indexes it directly and slot 0 takes the steps of browsers whose instance is unknown.
Crowd::Crowd(Cluster& cluster, int first, int count, const Target& target)
    : cluster_(cluster),
      first_(first),
      instances_(std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(count))),
      inFlight_(std::make_unique<std::atomic<int>[]>(
          static_cast<std::size_t>(cluster.Options().Instances + 1))) {
    // Browser i uses search first + i, so first 10 and count 5 need at least 15 searches.
    if (static_cast<std::size_t>(first + count) > cluster.Searches().size())
        throw std::runtime_error("not enough searches with answers of their own");
    for (int i = 0; i < count; ++i) {
        browsers_.push_back(std::make_unique<TlsBrowser>(
            target.trust, cluster.BrowserAddress(first + i), target.host, target.port));
        instances_[static_cast<std::size_t>(i)] = 0;
    }
    for (int n = 0; n <= cluster.Options().Instances; ++n)
        inFlight_[static_cast<std::size_t>(n)] = 0;
}

// Stop has to precede Join, since threads started without a round limit end only on request. A
// step already running is finished first.
Crowd::~Crowd() {
    Stop();
    Join();
}

// A cookie value that does not start with a number gives 0, the unknown instance.
int RouteOf(const TlsBrowser& b) {
    return std::atoi(b.Cookie("velmora_route").c_str());
}

int Crowd::LookUp(int i) const {
    return RouteOf(*browsers_[static_cast<std::size_t>(i)]);
}

void Crowd::MapInstances() {
    for (int i = 0; i < Size(); ++i) instances_[static_cast<std::size_t>(i)] = LookUp(i);
}

int Crowd::InstanceOf(int i) const {
    return instances_[static_cast<std::size_t>(i)].load();
}

// The slots are read one after another while steps go on, so the figures need not all belong to
// the same moment.
std::vector<int> Crowd::InFlight() const {
    std::vector<int> out;
    for (int n = 0; n <= cluster_.Options().Instances; ++n)
        out.push_back(inFlight_[static_cast<std::size_t>(n)].load());
    return out;
}

StepRecord Crowd::Step(int i, const char* step, const std::function<StepResult()>& body) {
    StepRecord r;
    r.browser = i;
    // Read once and kept in the record, so that the count goes up and down in the same slot even
    // if the browser is mapped to another instance meanwhile.
    r.instance = InstanceOf(i);
    r.step = step;
    ++inFlight_[static_cast<std::size_t>(r.instance)];
    r.start = SteadyClock::now();
    r.result = body();
    r.end = SteadyClock::now();
    --inFlight_[static_cast<std::size_t>(r.instance)];
    const std::scoped_lock guard(lock_);
    records_.push_back(r);
    return r;
}

std::vector<StepRecord> Crowd::LogInAll(int threads) {
    std::vector<StepRecord> mine;
    std::mutex mineLock;
    {
        // The inner block joins the workers at its end, before the cookies are read and the
        // records returned. With 3 threads and 8 browsers, thread 0 takes browsers 0, 3 and 6, so
        // no two threads share one.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = t; i < Size(); i += threads) {
                    TlsBrowser& b = Browser(i);
                    auto open = Step(i, "open", [&] { return OpenPage(b); });
                    const std::scoped_lock guard(mineLock);
                    mine.push_back(open);
                }
                for (int i = t; i < Size(); i += threads) {
                    TlsBrowser& b = Browser(i);
                    auto login = Step(i, "login", [&] { return LogIn(b); });
                    const std::scoped_lock guard(mineLock);
                    mine.push_back(login);
                }
            });
        }
    }
    MapInstances();
    return mine;
}

void Crowd::StartSearching(int threads, int rounds) {
    for (int t = 0; t < threads; ++t) {
        std::vector<int> mine;
        for (int i = t; i < Size(); i += threads) mine.push_back(i);
        threads_.emplace_back([this, mine = std::move(mine), rounds](std::stop_token stop) {
            Drive(stop, mine, rounds, SteadyClock::duration::zero(), {});
        });
    }
}

void Crowd::StartPaced(int threads, double searchesPerSecond) {
    const auto interval = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(threads / searchesPerSecond));
    // The threads' schedules are spread over one interval, so that they do not
    // all start at the same moment.
    const auto start = SteadyClock::now();
    for (int t = 0; t < threads && t < Size(); ++t) {
        std::vector<int> mine;
        for (int i = t; i < Size(); i += threads) mine.push_back(i);
        // With 4 threads and 20 searches a second the interval is 200 ms, and the threads begin at
        // 0, 50, 100 and 150 ms.
        const auto first = start + interval * t / threads;
        threads_.emplace_back([this, mine = std::move(mine), interval, first](
                                  std::stop_token stop) { Drive(stop, mine, 0, interval, first); });
    }
}

void Crowd::Drive(std::stop_token stop, std::vector<int> mine, int rounds,
                  SteadyClock::duration interval, SteadyClock::time_point first) {
    const auto& searches = cluster_.Searches();
    auto next = first;
    for (int round = 0; (rounds == 0 || round < rounds) && !stop.stop_requested(); ++round) {
        for (int i : mine) {
            if (stop.stop_requested())
                return;
            if (interval != SteadyClock::duration::zero()) {
                std::this_thread::sleep_until(next);
                // Limits the backlog to one interval. With 100 ms, a slot due at 100 but reached
                // at 450 is followed by one at 350, not 200: that one starts at once, and the
                // older missed slots are dropped.
                next = std::max(next + interval, SteadyClock::now() - interval);
            }
            TlsBrowser& b = Browser(i);
            const auto& search = searches[static_cast<std::size_t>(first_ + i)];
            const auto r = Step(i, "search", [&] { return SearchFor(b, search); });
            // Counts failed searches and those that found the session gone as well.
            ++searches_;
            if (r.result.outcome == Outcome::Failed) {
                // A person tries again after a moment, not at once.
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            if (r.result.outcome == Outcome::SessionGone) {
                // What the user does: follow the link (the old cookie still
                // sent, as a browser would), log in again, go on.
                Step(i, "open", [&] { return OpenPage(b); });
                Step(i, "login", [&] { return LogIn(b); });
                // Updated only after the login, so both recovery steps are recorded under the old
                // instance. The lost search itself is not repeated; the browser searches again in
                // its next round.
                instances_[static_cast<std::size_t>(i)] = LookUp(i);
            }
        }
    }
}

void Crowd::Stop() {
    for (auto& t : threads_) t.request_stop();
}

void Crowd::Join() {
    for (auto& t : threads_) {
        if (t.joinable())
            t.join();
    }
    threads_.clear();
}

std::vector<StepRecord> Crowd::Records() const {
    const std::scoped_lock guard(lock_);
    return records_;
}

int Crowd::Resent() const {
    int n = 0;
    for (const auto& b : browsers_) n += b->Resent();
    return n;
}

double PercentileMs(const std::vector<StepRecord>& records, const std::string& step, double p) {
    std::vector<double> ms;
    for (const auto& r : records) {
        if (step.empty() || r.step == step)
            ms.push_back(std::chrono::duration<double, std::milli>(r.end - r.start).count());
    }
    if (ms.empty())
        return 0;
    std::sort(ms.begin(), ms.end());
    // The index is rounded down, with no interpolation: for 10 times and p 0.95, 8.55 becomes 8,
    // the ninth smallest.
    return ms[static_cast<std::size_t>(p * static_cast<double>(ms.size() - 1))];
}

}  // namespace clustertest
