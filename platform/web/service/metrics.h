#pragma once
// The process's metrics in the Prometheus text format, and the listener that
// serves them (GET /metrics on an address of its own, never on the page's).
//
//   velmora_build_info{version}                    1
//   velmora_sessions_live                          sessions now
//   velmora_sessions_created_total, velmora_sessions_ended_total
//   velmora_http_requests_total{route,status}      answers sent
//   velmora_http_request_duration_seconds{route}   histogram
//   velmora_sessions_limit                         sessions at most
//   velmora_events_running, velmora_events_limit   events now, and at most
//   velmora_draining                               1 once a stop has begun
//   velmora_http_refusals_total{reason}            requests refused before the
//                                                  site saw them (server.h, OnRefusal)
//   velmora_session_store_*                        with a session store (store.h)
//   process_cpu_seconds_total, process_resident_memory_bytes,
//   process_open_fds, process_start_time_seconds   the process, from /proc,
//                                                  as Prometheus's clients name them
//
// Routes are a fixed few ("page", "event", "file", "healthz", "readyz",
// "other"), so no label takes its value from what a browser sends. The program
// registers metrics of its own beside these (TMetrics::AddCounter and the
// others), under its own names; the platform keeps no list of them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/http/address.h"

namespace web {

class TMetrics;

// Handles to the metrics a program registers with a TMetrics: each counts
// only while that TMetrics counts, and is valid as long as it lives. Safe to
// use from any thread.
class TCounter {
  public:
    void Increment() const;

  private:
    friend class TMetrics;
    struct Impl;
    explicit TCounter(const Impl* impl) : impl_(impl) {}
    const Impl* impl_;
};

// Counters by one label, whose values are the fixed few given when it was
// registered; Increment(i) counts the i-th of them (i below their number).
class TCounterByLabel {
  public:
    void Increment(std::size_t value) const;

  private:
    friend class TMetrics;
    struct Impl;
    explicit TCounterByLabel(Impl* impl) : impl_(impl) {}
    Impl* impl_;
};

// A histogram of durations, observed in seconds.
class THistogram {
  public:
    void Observe(std::chrono::nanoseconds took) const;

  private:
    friend class TMetrics;
    struct Impl;
    explicit THistogram(const Impl* impl) : impl_(impl) {}
    const Impl* impl_;
};

// Counts what it is told only while counting (from the start, or once a
// listener serves it): the process's metrics count nothing, and cost nothing
// past a test of that, while no listener is set.
class TMetrics {
  public:
    explicit TMetrics(bool counting = true);
    ~TMetrics();
    TMetrics(const TMetrics&) = delete;
    TMetrics& operator=(const TMetrics&) = delete;

    void SetBuildInfo(const std::string& version);
    // Read at every scrape: the live sessions and the sessions started and ended so far.
    void SetSessionSource(std::function<std::size_t()> live);
    // Read at every scrape: more metrics, already in the text format.
    void SetMoreSource(std::function<std::string()> more);
    // Read at every scrape: the events running.
    void SetEventSource(std::function<std::size_t()> running);
    void SetLimits(std::size_t sessions, std::size_t events);
    void RequestServed(std::string_view route, int status, std::chrono::nanoseconds took);
    void SetDraining();
    // reason: one of the server's few words for a refusal (server.h, OnRefusal).
    void RequestRefused(std::string_view reason);
    void StartCounting();

    // The program's own metrics, registered once each at start-up, before
    // anything counts them. Names and help follow Prometheus's rules (a
    // counter's name ends in _total).
    // A counter, shown at 0 until it counts.
    TCounter AddCounter(const std::string& name, const std::string& help);
    // A counter for each of values under the label's name; a value is shown
    // once it has been counted.
    TCounterByLabel AddCounterByLabel(const std::string& name, const std::string& help,
                                      const std::string& label, std::vector<std::string> values);
    // A histogram with the given bucket bounds, in seconds, ascending.
    THistogram AddHistogram(const std::string& name, const std::string& help,
                            std::vector<double> bounds);

    // The text exposition of every metric, as of now.
    std::string Text() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process's metrics, not counting until a listener serves them.
TMetrics& Metrics();

// The route label of a request.
std::string_view RouteOf(std::string_view method, std::string_view path, int status);

// Serves GET /metrics (text/plain; version=0.0.4) at an address of its own on
// a thread of its own; anything else is 404, other methods 405 (the header is
// read, never a body). At most kMaxMetricsConnections are open at once (one
// more is closed at once); after a failed accept the next waits a moment. The
// metrics count from then on. Throws
// rtl::Exception naming the address when it cannot listen. The destructor
// stops it.
inline constexpr std::size_t kMaxMetricsConnections = 16;

class TMetricsListener {
  public:
    TMetricsListener(const TEndpoint& at, TMetrics& metrics);
    ~TMetricsListener();
    TMetricsListener(const TMetricsListener&) = delete;
    TMetricsListener& operator=(const TMetricsListener&) = delete;
    int Port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
