#pragma once
// The settings for running Velmora as a service: where it listens, which
// proxies it believes, the session cookie, the stop, logs and metrics. They
// come from the environment, are read once at start-up and checked; an invalid
// value throws rtl::Exception naming the setting. Unset or empty, each keeps
// the server as it is without it: plain HTTP on 0.0.0.0:8888, no proxy
// believed, no request log, no metrics listener.
#include <map>
#include <optional>
#include <string>

#include "platform/web/address.h"

using TEnvironment = std::map<std::string, std::string, std::less<>>;

// The process's environment variables whose names begin with VELMORA_.
TEnvironment VelmoraEnvironment();

struct ServiceSettings {
    // VELMORA_LISTEN; unset: the server controller's Port on 0.0.0.0 (8888).
    std::optional<web::TEndpoint> Listen;
    web::TCidrList TrustedProxies;                // VELMORA_TRUSTED_PROXIES
    bool CookieSecure = false;                    // VELMORA_COOKIE_SECURE (0 or 1)
    int DrainSeconds = 30;                        // VELMORA_DRAIN_SECONDS (0 to 3600)
    bool AccessLog = false;                       // VELMORA_ACCESS_LOG (0 or 1)
    std::optional<web::TEndpoint> MetricsListen;  // VELMORA_METRICS_LISTEN
};

ServiceSettings ReadServiceSettings(const TEnvironment& environment);

// Reads the process's settings and hands them to the start routine, with the
// back end's reachability as readiness. Call after ConfigureBackend.
void ConfigureService();
