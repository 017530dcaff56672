#pragma once
// Health and readiness as a load balancer asks for them.
//
// /healthz says whether this process is serving (200 "ok") or has begun to
// stop, in one of two ways (see THealth). /readyz says whether the back end it depends on is
// reachable: 200 when the back end accepted a TCP connection within the last
// FreshFor, else 503 (with the reason, to those who may know it). The probe (a connect and close,
// nothing sent) runs at most once per ProbeEvery however often readiness is asked; callers that ask
// while a probe runs wait for its result. Neither answer touches the session list or sets a cookie.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/rtl/clock.h"
#include "platform/rtl/result.h"

namespace web {

struct TResponse;

class TReadiness {
  public:
    // Ready, or why not: what keeps the back end from accepting a connection.
    using TReady = rtl::Result<void, std::string>;
    // Whether the back end accepted a connection.
    using Probe = std::function<TReady()>;

    // An empty probe means there is nothing to depend on: always ready.
    TReadiness(Probe probe, const rtl::Clock& clock,
               std::chrono::milliseconds freshFor = std::chrono::seconds(10),
               std::chrono::milliseconds probeEvery = std::chrono::seconds(5));

    // Ready, or the reason not. Runs the probe when the last one is older
    // than ProbeEvery (or none ran yet).
    TReady Check();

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

// What /healthz tells a balancer.
enum class THealth {
    Serving,  // 200 "ok"
    // Stopping, its sessions held here only: 404 "draining", which HAProxy
    // (http-check disable-on-404) reads as drain: the browsers whose sessions
    // are here keep coming, new ones go elsewhere.
    Draining,
    // Stopping and leaving: 503 "draining", which marks it down, so that every
    // request goes elsewhere. With a session store from the stop's start;
    // without one once its sessions are quiet.
    Leaving,
};

// The answers, for GET and HEAD (the server leaves the body out for HEAD).
// tellWhy: the reason is in the answer (for a client on loopback or a trusted
// proxy); else the answer says only "not ready", as the reason names the back
// end and its error.
TResponse HealthResponse(THealth health);
TResponse ReadyResponse(const TReadiness::TReady& ready, bool tellWhy = true);

}  // namespace web
