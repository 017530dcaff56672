#pragma once
// The composition root's reading of the settings: the environment is read once
// (VelmoraEnvironment), each module is handed its values (ConfigureModules),
// and the settings for running Velmora as a service are read and checked
// (ReadServiceSettings) and handed to the start routine (ConfigureService).
// An invalid value throws rtl::Exception naming the setting. Unset or empty,
// each keeps the server as it is without it: plain HTTP on 0.0.0.0:8888, no
// proxy believed, no request log, no metrics listener, the server's own limits.
// Names, defaults and ranges are those of the settings table.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/settingstable.h"
#include "platform/web/http/address.h"

namespace web {
class TSessionStore;
}

// The process's environment variables whose names begin with VELMORA_.
TEnvironment VelmoraEnvironment();

// The service's settings as read, each field its setting's value (the table
// says its range and its value when unset); what each does is said where it
// is used, in the start routine's and the server's options.
struct ServiceSettings {
    std::optional<web::TEndpoint> Listen;         // VELMORA_LISTEN; none: the controller's Port
    web::TCidrList TrustedProxies;                // VELMORA_TRUSTED_PROXIES
    bool CookieSecure = false;                    // VELMORA_COOKIE_SECURE
    int DrainSeconds = 0;                         // VELMORA_DRAIN_SECONDS
    int LameDuckSeconds = 0;                      // VELMORA_LAME_DUCK_SECONDS
    bool AccessLog = false;                       // VELMORA_ACCESS_LOG
    std::optional<web::TEndpoint> MetricsListen;  // VELMORA_METRICS_LISTEN
    int MaxEvents = 0;                            // VELMORA_MAX_EVENTS
    bool EventsOnWorkers = false;                 // VELMORA_EVENTS_ON_WORKERS
    int MaxSessionsPerAddress = 0;                // VELMORA_MAX_SESSIONS_PER_ADDRESS
    int MaxConnectionsPerAddress = 0;             // VELMORA_MAX_CONNECTIONS_PER_ADDRESS
    std::string SessionStore;                     // VELMORA_SESSION_STORE; empty: none
    std::string SessionKeyFile;                   // VELMORA_SESSION_KEY_FILE
    std::string SessionStorePasswordFile;         // VELMORA_SESSION_STORE_PASSWORD_FILE
    int SessionStoreTimeoutMs = 0;                // VELMORA_SESSION_STORE_TIMEOUT_MS
    int SessionStoreReplicas = 0;                 // VELMORA_SESSION_STORE_REPLICAS
    int MaxSessions = 0;                          // VELMORA_MAX_SESSIONS
    int MaxLoggedInSessionsPerAddress = 0;        // VELMORA_MAX_LOGGED_IN_SESSIONS_PER_ADDRESS
    int MaxEventsPerAddress = 0;                  // VELMORA_MAX_EVENTS_PER_ADDRESS
    int ClientPrefixV6 = 0;                       // VELMORA_IPV6_PREFIX
};

// Throws rtl::Exception naming the first setting that is not valid, or the
// store's key file missing while a store is set (or set without a store).
ServiceSettings ReadServiceSettings(const TEnvironment& environment);

// The session store the settings name, started (its canary checked when it
// answers within two seconds), or null without one. Throws rtl::Exception
// naming the setting for a key file that is missing, short or readable by
// others, a password file that cannot be read or is empty, or a store whose
// canary these keys do not open.
std::shared_ptr<web::TSessionStore> StartSessionStore(const ServiceSettings& settings);

// Hands the modules their settings, in this order: the back end's address and
// the source address of exchanges, the scrambling key, the page's style sheet
// host; registers the page and the server controller. Returns the style
// sheet's address when VELMORA_STYLESHEET_HOST is set, else empty (built in).
// Throws rtl::Exception, with the module's message, for the first refused.
std::string ConfigureModules(const TEnvironment& environment);

// Hands the service's settings to the start routine, with the back end's
// reachability as readiness, the program's version and its style sheet's
// address (empty: built in) for the log; tells the log and metrics of every
// exchange. Starts the session store the settings name (see
// StartSessionStore). Call after ConfigureModules.
void ConfigureService(const std::string& version, const ServiceSettings& settings,
                      const std::string& styleSheet);
