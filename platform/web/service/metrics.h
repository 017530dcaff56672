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
//   velmora_exchanges_total{outcome}               back-end exchanges by outcome name
//   velmora_exchange_duration_seconds              histogram
//   velmora_backend_connect_failures_total         connect tries that failed
//   velmora_draining                               1 once a stop has begun
//   velmora_http_refusals_total{reason}            requests refused before the
//                                                  site saw them (server.h, OnRefusal)
//   velmora_session_store_*                        with a session store (store.h)
//   process_cpu_seconds_total, process_resident_memory_bytes,
//   process_open_fds, process_start_time_seconds   the process, from /proc,
//                                                  as Prometheus's clients name them
//
// Routes are a fixed few ("page", "event", "file", "healthz", "readyz",
// "other"), so no label takes its value from what a browser sends.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/web/http/address.h"

namespace web {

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
    // outcome: a name from a fixed few the caller keeps ("ok", "late", ...),
    // never a text from a request or reply.
    void ExchangeDone(std::string_view outcome, std::chrono::nanoseconds took);
    void ConnectFailed();
    void SetDraining();
    // reason: one of the server's few words for a refusal (server.h, OnRefusal).
    void RequestRefused(std::string_view reason);
    void StartCounting();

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
