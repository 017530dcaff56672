#include "main/ServiceSettings.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "app/UserSessionUnit.h"
#include "platform/net/tcpclient.h"
#include "platform/rtl/exception.h"
#include "platform/web/http/server.h"
#include "platform/web/service/log.h"
#include "platform/web/service/metrics.h"
#include "platform/web/service/start.h"
#include "platform/web/session/store.h"

extern char** environ;

namespace {

static_assert(web::TServerLimits{}.MaxEventsRunning == kDefaultMaxEvents);
static_assert(web::TServerLimits{}.MaxAnonymousSessionsPerAddress == kDefaultMaxSessionsPerAddress);
static_assert(web::TServerLimits{}.MaxConnectionsPerAddress == kDefaultMaxConnectionsPerAddress);
static_assert(web::TServerLimits{}.MaxSessions == kDefaultMaxSessions);
static_assert(web::TServerLimits{}.MaxLoggedInSessionsPerAddress ==
              kDefaultMaxLoggedInSessionsPerAddress);
static_assert(web::TServerLimits{}.MaxEventsPerAddress ==
              kDefaultMaxEvents / kEventsPerAddressShare);
static_assert(web::TServerLimits{}.ClientPrefixV6 == kDefaultClientPrefixV6);

const std::string* Value(const TEnvironment& env, std::string_view name) {
    auto it = env.find(name);
    if (it == env.end() || it->second.empty())
        return nullptr;
    return &it->second;
}

bool ReadSwitch(const TEnvironment& env, std::string_view name) {
    const std::string* v = Value(env, name);
    if (v == nullptr || *v == "0")
        return false;
    if (*v == "1")
        return true;
    throw rtl::Exception(std::string(name) + ": the value is not 0 or 1");
}

// A whole number from min to max, digits only; unset or empty: fallback.
int ReadNumber(const TEnvironment& env, std::string_view name, int fallback, int min, int max,
               std::string_view what) {
    const std::string* v = Value(env, name);
    if (v == nullptr)
        return fallback;
    int n = 0;
    bool ok = v->size() <= 9;
    for (char c : *v) {
        ok = ok && c >= '0' && c <= '9';
        if (ok)
            n = n * 10 + (c - '0');
    }
    if (!ok || n < min || n > max) {
        throw rtl::Exception(std::string(name) + ": the value is not " + std::string(what) +
                             " from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return n;
}

// A connect and close, nothing sent, from where exchanges leave: the back end
// is reachable when it accepts.
std::string ProbeBackend() {
    const std::string host = rtl::TextToAscii(ConfiguredBackendAddress());
    TIdTCPClient client;
    client.Host = ConfiguredBackendAddress();
    client.Port = kBackendPort;
    client.SourceAddress = ConfiguredBackendSource();  // the way every exchange goes
    client.ConnectTimeout = 2000;
    try {
        client.Connect();
    } catch (const std::exception& e) {
        return "back end " + host + ":" + std::to_string(kBackendPort) + ": " + e.what();
    }
    client.Disconnect();
    return {};
}

// The metrics' name of an exchange's outcome; the log keeps the code.
std::string_view OutcomeName(const ExchangeReport& r) {
    if (!r.error.empty())
        return "error";
    switch (r.outcome) {
        case kExchangeOk:
            return "ok";
        case kExchangeNoConnection:
            return "no_connection";
        case kExchangeNotSent:
            return "not_sent";
        case kExchangeNoEcho:
            return "no_echo";
        case kExchangeLate:
            return "late";
        default:
            return "other";
    }
}

// Every exchange is counted; a failed one is logged with what says why,
// never with a field of its request or reply.
// The store's password: the file's first line, which must not be empty.
std::string ReadPasswordFile(const std::string& path) {
    const std::string where = "VELMORA_SESSION_STORE_PASSWORD_FILE " + path;
    std::ifstream in(path);
    if (!in)
        throw rtl::Exception(where + ": cannot be read");
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    if (line.empty())
        throw rtl::Exception(where + ": empty");
    return line;
}

void ReportExchange(const ExchangeReport& r) {
    web::Metrics().ExchangeDone(OutcomeName(r), r.took);
    if (r.outcome == kExchangeOk)
        return;
    namespace log = web::log;
    std::vector<log::Field> fields = {
        {"outcome", r.error.empty() ? std::to_string(r.outcome) : "error"},
        {"attempts", std::to_string(r.attempts)},
        {"ms",
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(r.took).count())},
        {"backend", r.backend}};
    if (!r.error.empty())
        fields.push_back({"error", r.error});
    log::Event(log::Level::Warn, "exchange_failed", fields);
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

const std::vector<SettingInfo>& AllSettings() {
    static const std::vector<SettingInfo> settings = {
        {"VELMORA_BACKEND_HOST", "127.0.0.1"},
        {"VELMORA_BACKEND_SOURCE", "(the system's choice)"},
        {"VELMORA_STYLESHEET_HOST", "(Velmora serves its own copy)"},
        {"VELMORA_SCRAMBLE_KEY", "(the built-in key)"},
        {"VELMORA_LISTEN", "0.0.0.0:8888"},
        {"VELMORA_TRUSTED_PROXIES", "(none)"},
        {"VELMORA_COOKIE_SECURE", "0"},
        {"VELMORA_DRAIN_SECONDS", "30"},
        {"VELMORA_LAME_DUCK_SECONDS", "2"},
        {"VELMORA_ACCESS_LOG", "0"},
        {"VELMORA_METRICS_LISTEN", "(none)"},
        {"VELMORA_MAX_EVENTS", "512"},
        {"VELMORA_EVENTS_ON_WORKERS", "0"},
        {"VELMORA_MAX_SESSIONS_PER_ADDRESS", "64"},
        {"VELMORA_MAX_CONNECTIONS_PER_ADDRESS", "256"},
        {"VELMORA_SESSION_STORE", "(none: sessions live in this process)"},
        {"VELMORA_SESSION_KEY_FILE", "(none)"},
        {"VELMORA_SESSION_STORE_PASSWORD_FILE", "(none)"},
        {"VELMORA_SESSION_STORE_TIMEOUT_MS", "50"},
        {"VELMORA_MAX_SESSIONS", "10000"},
        {"VELMORA_MAX_LOGGED_IN_SESSIONS_PER_ADDRESS", "256"},
        {"VELMORA_MAX_EVENTS_PER_ADDRESS", "(an eighth of VELMORA_MAX_EVENTS)"},
        {"VELMORA_IPV6_PREFIX", "64"},
    };
    return settings;
}

bool IsKnownOtherName(std::string_view name) {
    // The demo back end's settings, the benchmarks' knobs, and the names the
    // build, the test scripts and the cluster scripts use.
    for (std::string_view prefix : {"VELMORA_DEMO_", "VELMORA_BENCH_"}) {
        if (name.rfind(prefix, 0) == 0)
            return true;
    }
    static constexpr std::string_view kOthers[] = {
        "VELMORA_BENCHMARKS",
        "VELMORA_BIN",
        "VELMORA_CHROMIUM",
        "VELMORA_EMBED_SCRIPT",
        "VELMORA_FUZZ",
        "VELMORA_HAPROXY",
        "VELMORA_NGINX",
        "VELMORA_NODE",
        "VELMORA_OPENSSL",
        "VELMORA_PORT",
        "VELMORA_PROBE_PORT",
        "VELMORA_SANITIZE",
        "VELMORA_UNDER_SANITIZER",
        "VELMORA_WEB_BENCH_PINNED",
    };
    for (std::string_view other : kOthers) {
        if (name == other)
            return true;
    }
    return false;
}

void CheckSettingNames(const TEnvironment& env) {
    for (const auto& [name, value] : env) {
        if (IsKnownOtherName(name))
            continue;
        const SettingInfo* nearest = nullptr;
        std::size_t best = 0;
        for (const SettingInfo& s : AllSettings()) {
            if (name == s.Name) {
                nearest = nullptr;
                best = 0;
                break;
            }
            const std::size_t d = EditDistance(name, s.Name);
            if (nearest == nullptr || d < best) {
                nearest = &s;
                best = d;
            }
        }
        if (nearest != nullptr) {
            throw rtl::Exception(name + " is not a setting (the nearest is " + nearest->Name +
                                 "); unset it or correct its name");
        }
    }
}

std::string DescribeSettings(const TEnvironment& env) {
    std::string out;
    for (const SettingInfo& s : AllSettings()) {
        const std::string* v = Value(env, s.Name);
        out += s.Name;
        out += '=';
        if (v == nullptr) {
            out += s.Unset;
            out += " (default)";
        } else if (std::string_view(s.Name) == "VELMORA_SCRAMBLE_KEY") {
            out += "(set, not shown)";
        } else {
            out += *v;
            if (*v == s.Unset)
                out += " (default)";
        }
        out += '\n';
    }
    return out;
}

namespace {

bool IsNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsNameChar(char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9');
}
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// The setting named in a start-up message: the one of `environment` whose
// name begins earliest in it (the longest where two begin at one place).
std::string NamedSetting(const std::string& message, const TEnvironment& environment) {
    std::string named;
    std::size_t at = std::string::npos;
    for (const auto& [name, value] : environment) {
        for (std::size_t p = message.find(name); p != std::string::npos;
             p = message.find(name, p + 1)) {
            // A whole name only: VELMORA_BACKEND is not found in VELMORA_BACKEND_HOST.
            const std::size_t end = p + name.size();
            if (end < message.size() && IsNameChar(message[end]))
                continue;
            if (p < at || (p == at && name.size() > named.size())) {
                at = p;
                named = name;
            }
            break;
        }
    }
    return named;
}

}  // namespace

SettingsFile ParseSettingsFile(std::string_view text) {
    SettingsFile file;
    std::size_t i = 0;
    int line = 1;
    const auto next = [&]() -> char {
        const char c = text[i++];
        if (c == '\n')
            ++line;
        return c;
    };
    while (i < text.size()) {
        while (i < text.size() && (IsBlank(text[i]) || text[i] == '\n')) next();
        if (i >= text.size())
            break;
        const int first = line;
        if (text[i] == '#' || text[i] == ';') {
            // To the line's end; a backslash joins the next line to the comment.
            while (i < text.size()) {
                const char c = next();
                if (c == '\n')
                    break;
                if (c == '\\' && i < text.size())
                    next();
            }
            continue;
        }
        std::string name;
        while (i < text.size() && text[i] != '=' && text[i] != '\n') name += next();
        while (!name.empty() && IsBlank(name.back())) name.pop_back();
        if (i >= text.size() || text[i] == '\n') {
            file.Problems.push_back({first, "not NAME=value (systemd skips the line)"});
            continue;
        }
        next();  // '='
        while (i < text.size() && IsBlank(text[i])) next();
        std::string value;
        std::size_t kept = 0;  // the value's length up to its last quoted or escaped character
        while (i < text.size() && text[i] != '\n') {
            const char c = next();
            if (c == '\'') {
                while (i < text.size() && text[i] != '\'') value += next();
                if (i < text.size())
                    next();
                kept = value.size();
            } else if (c == '"') {
                while (i < text.size() && text[i] != '"') {
                    const char q = next();
                    if (q == '\\' && i < text.size()) {
                        const char e = next();
                        if (e == '\n')
                            continue;
                        if (e != '"' && e != '\\' && e != '`' && e != '$')
                            value += '\\';
                        value += e;
                    } else {
                        value += q;
                    }
                }
                if (i < text.size())
                    next();
                kept = value.size();
            } else if (c == '\\' && i < text.size()) {
                const char e = next();
                if (e != '\n') {
                    value += e;
                    kept = value.size();
                }
            } else {
                value += c;
                if (!IsBlank(c))
                    kept = value.size();
            }
        }
        value.resize(kept);
        const bool validName = !name.empty() && IsNameStart(name[0]) &&
                               std::all_of(name.begin(), name.end(), IsNameChar);
        if (!validName) {
            file.Problems.push_back(
                {first, "the name is not a variable name (systemd skips the line)"});
            continue;
        }
        file.Assignments.push_back({std::move(name), std::move(value), first});
    }
    return file;
}

void SetVelmoraEnvironment(const TEnvironment& environment) {
    for (const auto& [name, value] : VelmoraEnvironment()) ::unsetenv(name.c_str());
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<SettingProblem> EverySettingProblem(TEnvironment environment,
                                                const std::function<void()>& start) {
    std::vector<SettingProblem> problems;
    for (;;) {
        SetVelmoraEnvironment(environment);
        try {
            start();
            return problems;
        } catch (const std::exception& e) {
            std::string name = NamedSetting(e.what(), environment);
            problems.push_back({name, e.what()});
            if (name.empty())
                return problems;
            environment.erase(name);
        }
    }
}

TEnvironment VelmoraEnvironment() {
    TEnvironment env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.rfind("VELMORA_", 0) != 0)
            continue;
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos)
            continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

ServiceSettings ReadServiceSettings(const TEnvironment& env) {
    ServiceSettings s;
    if (const std::string* v = Value(env, "VELMORA_LISTEN"))
        s.Listen = web::ParseEndpoint(*v, "VELMORA_LISTEN");
    if (const std::string* v = Value(env, "VELMORA_TRUSTED_PROXIES"))
        s.TrustedProxies = web::TCidrList::Parse(*v, "VELMORA_TRUSTED_PROXIES");
    s.CookieSecure = ReadSwitch(env, "VELMORA_COOKIE_SECURE");
    s.DrainSeconds = ReadNumber(env, "VELMORA_DRAIN_SECONDS", 30, 0, 3600, "a number of seconds");
    s.LameDuckSeconds =
        ReadNumber(env, "VELMORA_LAME_DUCK_SECONDS", 2, 0, 600, "a number of seconds");
    s.AccessLog = ReadSwitch(env, "VELMORA_ACCESS_LOG");
    if (const std::string* v = Value(env, "VELMORA_METRICS_LISTEN"))
        s.MetricsListen = web::ParseEndpoint(*v, "VELMORA_METRICS_LISTEN");
    s.MaxEvents =
        ReadNumber(env, "VELMORA_MAX_EVENTS", kDefaultMaxEvents, 1, 4096, "a number of exchanges");
    s.EventsOnWorkers = ReadSwitch(env, "VELMORA_EVENTS_ON_WORKERS");
    s.MaxSessionsPerAddress =
        ReadNumber(env, "VELMORA_MAX_SESSIONS_PER_ADDRESS", kDefaultMaxSessionsPerAddress, 1,
                   10'000, "a number of sessions");
    s.MaxConnectionsPerAddress =
        ReadNumber(env, "VELMORA_MAX_CONNECTIONS_PER_ADDRESS", kDefaultMaxConnectionsPerAddress, 1,
                   4096, "a number of connections");
    if (const std::string* v = Value(env, "VELMORA_SESSION_STORE")) {
        web::TRedisAddress::Parse(*v, "VELMORA_SESSION_STORE");
        s.SessionStore = *v;
    }
    if (const std::string* v = Value(env, "VELMORA_SESSION_KEY_FILE"))
        s.SessionKeyFile = *v;
    if (const std::string* v = Value(env, "VELMORA_SESSION_STORE_PASSWORD_FILE"))
        s.SessionStorePasswordFile = *v;
    s.SessionStoreTimeoutMs = ReadNumber(env, "VELMORA_SESSION_STORE_TIMEOUT_MS", 50, 1, 10'000,
                                         "a number of milliseconds");
    if (!s.SessionStore.empty() && s.SessionKeyFile.empty())
        throw rtl::Exception(
            "VELMORA_SESSION_KEY_FILE: required with VELMORA_SESSION_STORE (the keys that hash "
            "session ids and seal their state)");
    if (s.SessionStore.empty() && (!s.SessionKeyFile.empty() || !s.SessionStorePasswordFile.empty()))
        throw rtl::Exception(
            "VELMORA_SESSION_STORE: not set, yet the session store's key or password file is");
    s.MaxSessions = ReadNumber(env, "VELMORA_MAX_SESSIONS", kDefaultMaxSessions, 1, 1'000'000,
                               "a number of sessions");
    s.MaxLoggedInSessionsPerAddress =
        ReadNumber(env, "VELMORA_MAX_LOGGED_IN_SESSIONS_PER_ADDRESS",
                   kDefaultMaxLoggedInSessionsPerAddress, 1, 100'000, "a number of sessions");
    s.MaxEventsPerAddress = ReadNumber(env, "VELMORA_MAX_EVENTS_PER_ADDRESS",
                                       std::max(1, s.MaxEvents / kEventsPerAddressShare), 1,
                                       s.MaxEvents, "a number of exchanges");
    s.ClientPrefixV6 =
        ReadNumber(env, "VELMORA_IPV6_PREFIX", kDefaultClientPrefixV6, 1, 128, "a prefix length");
    return s;
}

std::shared_ptr<web::TSessionStore> StartSessionStore(const ServiceSettings& s) {
    if (s.SessionStore.empty())
        return nullptr;
    web::TSessionStoreSettings settings;
    settings.Address = web::TRedisAddress::Parse(s.SessionStore, "VELMORA_SESSION_STORE");
    if (!s.SessionStorePasswordFile.empty())
        settings.Password = ReadPasswordFile(s.SessionStorePasswordFile);
    settings.Timeout = std::chrono::milliseconds(s.SessionStoreTimeoutMs);
    auto store = std::make_shared<web::TSessionStore>(
        std::move(settings), web::TSessionKeys::FromFile(s.SessionKeyFile));
    store->Start(std::chrono::seconds(2));
    return store;
}

void ConfigureService(const std::string& version, const std::string& styleSheet) {
    const ServiceSettings s = ReadServiceSettings(VelmoraEnvironment());
    TIWStartOptions start;
    web::TServerOptions& options = start.Server;
    if (s.Listen) {
        options.Address = s.Listen->Address;
        options.Port = s.Listen->Port;
    }
    options.TrustedProxies = s.TrustedProxies;
    options.CookieSecure = s.CookieSecure;
    options.Limits.MaxEventsRunning = static_cast<std::size_t>(s.MaxEvents);
    options.EventsOnWorkers = s.EventsOnWorkers;
    options.Limits.MaxAnonymousSessionsPerAddress =
        static_cast<std::size_t>(s.MaxSessionsPerAddress);
    options.Limits.MaxConnectionsPerAddress = static_cast<std::size_t>(s.MaxConnectionsPerAddress);
    options.Limits.MaxSessions = static_cast<std::size_t>(s.MaxSessions);
    options.Limits.MaxLoggedInSessionsPerAddress =
        static_cast<std::size_t>(s.MaxLoggedInSessionsPerAddress);
    options.Limits.MaxEventsPerAddress = static_cast<std::size_t>(s.MaxEventsPerAddress);
    options.Limits.ClientPrefixV6 = s.ClientPrefixV6;
    // The reason goes to the log (a probe runs at most once in a few
    // seconds); /readyz tells it only to the operator's side.
    options.ReadinessProbe = [] {
        std::string why = ProbeBackend();
        if (!why.empty())
            web::log::Event(web::log::Level::Warn, "not_ready", {{"reason", why}});
        return why;
    };
    // At the drain limit every exchange still waiting on the back end ends at
    // once, and none starts afterwards: the process is about to end.
    options.OnCut = [] { TIdTCPClient::AbortAll(); };
    options.SessionStore = StartSessionStore(s);
    // With a store a stop hands its sessions over: /healthz fails at once, and
    // their next requests go to another instance, which takes them over.
    options.HandOverOnDrain = options.SessionStore != nullptr;
    if (options.SessionStore) {
        std::weak_ptr<web::TSessionStore> weak = options.SessionStore;
        web::Metrics().SetMoreSource([weak] {
            const auto store = weak.lock();
            return store ? store->MetricsText() : std::string();
        });
    }
    start.DrainLimit = std::chrono::seconds(s.DrainSeconds);
    start.LameDuck = std::chrono::seconds(s.LameDuckSeconds);
    start.MetricsListen = s.MetricsListen;
    start.AccessLog = s.AccessLog;
    start.ListenSetting = "VELMORA_LISTEN";
    start.Title = "Velmora";
    start.Version = version;
    start.About = {
        {"backend",
         rtl::TextToAscii(ConfiguredBackendAddress()) + ":" + std::to_string(kBackendPort)},
        {"stylesheet", styleSheet.empty() ? "built-in" : styleSheet},
        {"drain_seconds", std::to_string(s.DrainSeconds)},
        {"lame_duck_seconds", std::to_string(s.LameDuckSeconds)},
        {"access_log", s.AccessLog ? "1" : "0"},
        {"max_events", std::to_string(s.MaxEvents)},
        {"events_on_workers", s.EventsOnWorkers ? "1" : "0"},
        {"max_sessions_per_address", std::to_string(s.MaxSessionsPerAddress)},
        {"max_connections_per_address", std::to_string(s.MaxConnectionsPerAddress)},
        {"session_store", s.SessionStore.empty() ? "none" : s.SessionStore},
        {"max_sessions", std::to_string(s.MaxSessions)},
        {"max_logged_in_sessions_per_address", std::to_string(s.MaxLoggedInSessionsPerAddress)},
        {"max_events_per_address", std::to_string(s.MaxEventsPerAddress)},
        {"ipv6_prefix", std::to_string(s.ClientPrefixV6)},
    };
    TIWStart::Configure(std::move(start));
    SetExchangeObservers(ReportExchange, [] { web::Metrics().ConnectFailed(); });
}
