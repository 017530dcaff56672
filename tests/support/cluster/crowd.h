#pragma once
// Many browsers, each with a source address and a search of its own, driven
// through the balancer by a few threads. Every step's result is recorded with
// its times and the instance that held the browser's session when it began, so
// that a test can tell what a kill or a restart cost, and whom.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cluster/browsing.h"
#include "tests/support/cluster/cluster.h"

namespace clustertest {

using SteadyClock = std::chrono::steady_clock;

struct StepRecord {
    int browser = 0;
    int instance = 0;  // that held the session when the step began (0: unknown)
    SteadyClock::time_point start, end;
    std::string step;  // "open", "login", "search"
    StepResult result;
};

class Crowd {
  public:
    // Where the browsers go: the balancer over TLS (the default), or any
    // address over plain HTTP (trust null).
    struct Target {
        std::string host;
        int port = 0;
        TlsTrust* trust = nullptr;
    };
    // Browsers first..first+count-1 of the cluster's addresses and searches.
    Crowd(Cluster& cluster, int first, int count);
    Crowd(Cluster& cluster, int first, int count, const Target& target);
    ~Crowd();

    // Every browser opens the page and logs in, `threads` at a time. Returns
    // the records of those steps.
    std::vector<StepRecord> LogInAll(int threads);
    // Each browser searches `rounds` times (or, when rounds is 0, until Stop),
    // round after round; a browser whose session has gone opens and logs in
    // again and goes on; one whose step failed waits a quarter of a second, as
    // a person would, and tries again. Runs on `threads` threads until Join or Stop.
    void StartSearching(int threads, int rounds = 0);
    // As StartSearching until Stop, but at a fixed rate in all (an open loop:
    // each thread starts its next search on a schedule, not when its last one
    // ended, so the time of a search is not set by how fast the others go).
    // A thread that falls behind goes on at once.
    void StartPaced(int threads, double searchesPerSecond);
    void Stop();
    void Join();

    // The instance holding browser i's session (0: unknown), as last looked up.
    int InstanceOf(int i) const;
    // Looks up every browser's instance again (the balancer's route cookie).
    void MapInstances();
    // Steps in flight right now, per instance (index 0: unknown).
    std::vector<int> InFlight() const;
    // Search steps finished so far, by all browsers.
    long FinishedSearches() const { return searches_.load(); }

    std::vector<StepRecord> Records() const;
    // Requests the browsers sent again after a reused connection closed
    // unanswered (read once the threads are joined).
    int Resent() const;
    int Size() const { return static_cast<int>(browsers_.size()); }
    TlsBrowser& Browser(int i) { return *browsers_.at(static_cast<std::size_t>(i)); }

  private:
    struct Slot;
    // interval zero: each search as soon as the last one ended; otherwise the
    // first at `first` and then one each interval.
    void Drive(std::stop_token stop, std::vector<int> mine, int rounds,
               SteadyClock::duration interval, SteadyClock::time_point first);
    StepRecord Step(int i, const char* step, const std::function<StepResult()>& body);
    int LookUp(int i) const;

    Cluster& cluster_;
    int first_;
    std::vector<std::unique_ptr<TlsBrowser>> browsers_;
    std::unique_ptr<std::atomic<int>[]> instances_;
    std::unique_ptr<std::atomic<int>[]> inFlight_;
    std::atomic<long> searches_{0};
    mutable std::mutex lock_;
    std::vector<StepRecord> records_;
    std::vector<std::jthread> threads_;
};

// The instance the balancer's cookie names for the browser (0: none).
int RouteOf(const TlsBrowser& browser);

// Percentile p (0..1) of the step times in milliseconds of the records that
// match `step` ("" all).
double PercentileMs(const std::vector<StepRecord>& records, const std::string& step, double p);

}  // namespace clustertest
