#pragma once
// The settings for running Velmora as a service: where it listens, which
// proxies it believes, the session cookie, the stop, logs, metrics and the
// limits on exchanges at once and per browser address. They come from the
// environment, are read once at start-up and checked; an invalid value throws
// rtl::Exception naming the setting. Unset or empty, each keeps the server as
// it is without it: plain HTTP on 0.0.0.0:8888, no proxy believed, no request
// log, no metrics listener, the server's own limits.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/http/address.h"

namespace web {
class TSessionStore;
}

using TEnvironment = std::map<std::string, std::string, std::less<>>;

// The process's environment variables whose names begin with VELMORA_.
TEnvironment VelmoraEnvironment();

// The server's own limits, kept when the settings are unset.
inline constexpr int kDefaultMaxEvents = 512;
inline constexpr int kDefaultMaxSessionsPerAddress = 64;
inline constexpr int kDefaultMaxConnectionsPerAddress = 256;
inline constexpr int kDefaultMaxSessions = 10'000;
inline constexpr int kDefaultMaxLoggedInSessionsPerAddress = 256;
inline constexpr int kDefaultClientPrefixV6 = 64;
// Events per address, unset: this fraction of the events at once.
inline constexpr int kEventsPerAddressShare = 8;

struct ServiceSettings {
    // VELMORA_LISTEN; unset: the server controller's Port on 0.0.0.0 (8888).
    std::optional<web::TEndpoint> Listen;
    web::TCidrList TrustedProxies;  // VELMORA_TRUSTED_PROXIES
    bool CookieSecure = false;      // VELMORA_COOKIE_SECURE (0 or 1)
    int DrainSeconds = 30;          // VELMORA_DRAIN_SECONDS (0 to 3600)
    // How long a stop serves on while /healthz fails, and how long its
    // sessions must then be quiet. VELMORA_LAME_DUCK_SECONDS (0 to 600).
    int LameDuckSeconds = 2;
    bool AccessLog = false;                       // VELMORA_ACCESS_LOG (0 or 1)
    std::optional<web::TEndpoint> MetricsListen;  // VELMORA_METRICS_LISTEN
    // Events (exchanges with the back end) running at once; past it an event
    // is refused at once. VELMORA_MAX_EVENTS (1 to 4096).
    int MaxEvents = kDefaultMaxEvents;
    // Events run on worker threads, each blocking its own while it waits for
    // the back end, instead of on the I/O threads, suspended at each wait.
    // VELMORA_EVENTS_ON_WORKERS (0 or 1).
    bool EventsOnWorkers = false;
    // Sessions that never logged in, per browser address; a new one past it
    // ends the oldest. VELMORA_MAX_SESSIONS_PER_ADDRESS (1 to 10000).
    int MaxSessionsPerAddress = kDefaultMaxSessionsPerAddress;
    // Open connections from one address; one past it is closed at once.
    // VELMORA_MAX_CONNECTIONS_PER_ADDRESS (1 to 4096).
    int MaxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
    // The session store: VELMORA_SESSION_STORE (redis://host:port[/db] or
    // unix:/path; unset: sessions live in this process only), its key file
    // VELMORA_SESSION_KEY_FILE (required with a store), the file holding its
    // password VELMORA_SESSION_STORE_PASSWORD_FILE (unset: none), and its time
    // limit VELMORA_SESSION_STORE_TIMEOUT_MS (1 to 10000, default 50).
    std::string SessionStore;
    std::string SessionKeyFile;
    std::string SessionStorePasswordFile;
    int SessionStoreTimeoutMs = 50;
    // Sessions in all; at the cap the client holding the most gives way first.
    // VELMORA_MAX_SESSIONS (1 to 1000000).
    int MaxSessions = kDefaultMaxSessions;
    // Logged-in sessions per browser address; a login past it ends the
    // address's longest-idle one. VELMORA_MAX_LOGGED_IN_SESSIONS_PER_ADDRESS (1 to 100000).
    int MaxLoggedInSessionsPerAddress = kDefaultMaxLoggedInSessionsPerAddress;
    // Events running at once per browser address; past it that address's
    // event is refused at once. VELMORA_MAX_EVENTS_PER_ADDRESS (1 to
    // VELMORA_MAX_EVENTS; unset: an eighth of it, at least 1).
    int MaxEventsPerAddress = kDefaultMaxEvents / kEventsPerAddressShare;
    // The IPv6 prefix length an IPv6 browser is counted by, as one address.
    // VELMORA_IPV6_PREFIX (1 to 128).
    int ClientPrefixV6 = kDefaultClientPrefixV6;
};

ServiceSettings ReadServiceSettings(const TEnvironment& environment);

// The session store the settings name, started (its canary checked when it
// answers within two seconds), or null without one. Throws rtl::Exception
// naming the setting for a key file that is missing, short or readable by
// others, a password file that cannot be read or is empty, or a store whose
// canary these keys do not open.
std::shared_ptr<web::TSessionStore> StartSessionStore(const ServiceSettings& settings);

// Every setting of the program, in the order --help and --check show them.
struct SettingInfo {
    const char* Name;
    const char* Unset;  // what it is when unset, as --check shows it
};
const std::vector<SettingInfo>& AllSettings();

// True for a VELMORA_ name that is not a setting but is known: the demo back
// end's (VELMORA_DEMO_*) and those of the project's own tools and tests. The
// server ignores them.
bool IsKnownOtherName(std::string_view name);

// Throws rtl::Exception for the first VELMORA_ variable that is neither a
// setting nor a known other name, naming it and the nearest setting.
void CheckSettingNames(const TEnvironment& environment);

// One assignment of a settings file, with the line it begins on (from 1).
struct SettingAssignment {
    std::string Name;
    std::string Value;
    int Line = 0;
};

// A settings file read as systemd reads an EnvironmentFile: NAME=value lines;
// blank lines and lines beginning with # or ; are comments; blanks around the
// name and before the value are dropped, and after an unquoted value; a value
// may be quoted, '...' as it stands, "..." with \" \\ \` \$ escaped; a
// backslash at a line's end joins the next line (in a comment too). A later
// assignment of a name overrides an earlier one. Lines that systemd would
// skip (no "=", a name that is not a variable name) are in Problems.
struct SettingsFile {
    struct Problem {
        int Line = 0;
        std::string Message;
    };
    std::vector<SettingAssignment> Assignments;
    std::vector<Problem> Problems;
};
SettingsFile ParseSettingsFile(std::string_view text);

// Replaces the process's VELMORA_ variables with those of `environment`
// (for --check of a settings file).
void SetVelmoraEnvironment(const TEnvironment& environment);

// Every problem that stops start-up, one message each, rather than the first:
// `start` reads and checks the settings of the process's environment as
// start-up does (throwing rtl::Exception for the first problem). Each
// problem's setting is left out and `start` runs again, until it passes or a
// problem names no setting of `environment`. Leaves the process's environment
// as `environment` without the settings found wrong.
struct SettingProblem {
    std::string Name;  // the setting the message names; empty: none
    std::string Message;
};
std::vector<SettingProblem> EverySettingProblem(TEnvironment environment,
                                                const std::function<void()>& start);

// The settings in effect, one "NAME=value" line each, "(default)" after a
// value that is the default; a scrambling key that is set is not shown.
std::string DescribeSettings(const TEnvironment& environment);

// Reads the process's settings and hands them to the start routine, with the
// back end's reachability as readiness, the program's version and its style
// sheet's address (empty: built in) for the log; tells the log and metrics of
// every exchange. Call after ConfigureBackend.
void ConfigureService(const std::string& version, const std::string& styleSheet);
