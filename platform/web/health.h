#pragma once
// Health and readiness as a load balancer asks for them.
//
// /healthz says whether this process is serving (200 "ok") or has begun to
// stop (503 "draining"). /readyz says whether the back end it depends on is
// reachable: 200 when the back end accepted a TCP connection within the last
// FreshFor, else 503 with the reason. The probe (a connect and close, nothing
// sent) runs at most once per ProbeEvery however often readiness is asked;
// callers that ask while a probe runs wait for its result. Neither answer
// touches the session list or sets a cookie.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/rtl/clock.h"

namespace web {

struct TResponse;

class TReadiness {
  public:
    // Returns "" when the back end accepted a connection, else why not.
    using Probe = std::function<std::string()>;

    // An empty probe means there is nothing to depend on: always ready.
    TReadiness(Probe probe, const rtl::Clock& clock,
               std::chrono::milliseconds freshFor = std::chrono::seconds(10),
               std::chrono::milliseconds probeEvery = std::chrono::seconds(5));

    // "" when ready, else the reason. Runs the probe when the last one is older
    // than ProbeEvery (or none ran yet).
    std::string Check();

  private:
    Probe probe_;
    const rtl::Clock& clock_;
    const std::chrono::milliseconds freshFor_;
    const std::chrono::milliseconds probeEvery_;
    std::mutex probing_;  // one probe at a time; held while it runs
    std::mutex lock_;     // the fields below
    std::optional<rtl::MonoTime> lastProbe_;
    std::optional<rtl::MonoTime> lastSuccess_;
    std::string lastFailure_;
};

// The answers, for GET and HEAD (the server leaves the body out for HEAD).
TResponse HealthResponse(bool draining);
TResponse ReadyResponse(const std::string& notReadyReason);

}  // namespace web
