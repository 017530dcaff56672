/*
 * Turns the process's VELMORA_ variables into checked values and passes them to the modules and
 * the web server's start options. The environment is copied into a map first, and the readers work
 * on that map, so the same code can judge settings from another source. Reading stops with an
 * exception at the first bad value. The modules must be configured before the service, because the
 * readiness probe and the start-up details ask for the back end's configured address. Key and
 * password files are opened only when the session store is started, not while the settings are
 * read.
 */
#include "main/ServiceSettings.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "app/ServerController.h"
#include "app/UserSessionUnit.h"
#include "app/exchangestats.h"
#include "page/uwfVelmoraSearch.h"
#include "platform/net/tcpclient.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/parse.h"
#include "platform/web/http/server.h"
#include "platform/web/service/log.h"
#include "platform/web/service/metrics.h"
#include "platform/web/service/start.h"
#include "platform/web/session/store.h"
#include "text/velmoraencrypt.h"

extern char** environ;

namespace {

// Unset, the events per address are this fraction of the events at once, as
// the server's own limits have them.
constexpr int kEventsPerAddressShare = 8;
// Stops the build when the server's own default limits no longer stand in this ratio, since the
// fallback worked out in ReadServiceSettings would then differ from them.
static_assert(web::TServerLimits{}.MaxEventsPerAddress ==
              web::TServerLimits{}.MaxEventsRunning / kEventsPerAddressShare);

bool ReadSwitch(const TEnvironment& env, std::string_view name) {
    // Only the exact texts 0 and 1 count: "true" or "01" is refused rather than taken as off.
    const std::string* v = ValueSet(env, name);
    if (v == nullptr || *v == "0")
        return false;
    if (*v == "1")
        return true;
    throw rtl::Exception(std::string(name) + ": the value is not 0 or 1");
}

// Where an address setting's parse becomes the start-up error: the setting's
// name, then what is wrong with its value.
template <class T>
T ReadAddressSetting(rtl::Result<T, web::TAddressError> parsed, std::string_view name) {
    if (!parsed)
        throw rtl::Exception(std::string(name) + ": " + parsed.Error());
    return std::move(parsed).Value();
}

// A whole number, digits only, in the row's range (up to `max` where the row
// bounds it by another setting); unset or empty: `fallback`.
int ReadNumber(const TEnvironment& env, const SettingRow& row, int fallback, int max) {
    // The fallback is returned without a range check, so the caller must pass one that is valid.
    const std::string* v = ValueSet(env, row.Name);
    if (v == nullptr)
        return fallback;
    const auto n = rtl::ParseDecimal(*v, row.Min, max);
    if (!n) {
        throw rtl::Exception(row.Name + ": the value is not " + row.Unit + " from " +
                             std::to_string(row.Min) + " to " + std::to_string(max));
    }
    return static_cast<int>(*n);
}

// A number setting with the table's default and range (the settings table's
// test holds every default inside its range).
int ReadNumber(const TEnvironment& env, std::string_view name) {
    const SettingRow& row = SettingNamed(name);
    // The default is parsed even when the environment gives a value, so the row must hold a
    // numeric default. A default that depends on another setting goes through the overload above.
    const int fallback = static_cast<int>(rtl::ParseDecimal(row.Default, row.Min, row.Max).value());
    return ReadNumber(env, row, fallback, row.Max);
}

// A connect and close, nothing sent, from where exchanges leave: the back end
// is reachable when it accepts.
web::TReadiness::TReady ProbeBackend() {
    const std::string host = rtl::TextToAscii(ConfiguredBackendAddress());
    TIdTCPClient client;
    client.Host = ConfiguredBackendAddress();
    client.Port = kBackendPort;
    client.SourceAddress = ConfiguredBackendSource();  // the way every exchange goes
    client.ConnectTimeout = 2000;
    try {
        // A failed connect arrives as an exception and leaves as a failed result with host, port
        // and reason, because the caller tests the result and does not catch.
        client.Connect();
    } catch (const std::exception& e) {
        return rtl::Fail("back end " + host + ":" + std::to_string(kBackendPort) + ": " + e.what());
    }
    client.Disconnect();
    return {};
}

// The store's password: the file's first line, which must not be empty.
std::string ReadPasswordFile(const std::string& path) {
    const std::string where = "VELMORA_SESSION_STORE_PASSWORD_FILE " + path;
    std::ifstream in(path);
    if (!in)
        throw rtl::Exception(where + ": cannot be read");
    std::string line;
    // getline drops the newline; the loop then drops carriage returns and spaces, so "abc \r\n"
    // gives "abc". A password therefore cannot end in a space, while leading spaces are kept. A
    // file with only a blank first line counts as empty.
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty())
        throw rtl::Exception(where + ": empty");
    return line;
}

}  // namespace

TEnvironment VelmoraEnvironment() {
    TEnvironment env;
    // environ ends with a null entry, and can itself be null after the environment has been
    // cleared.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.rfind("VELMORA_", 0) != 0)
            continue;
        // Splits at the first equals sign, so a value may contain more of them: "VELMORA_X=a=b"
        // gives the name VELMORA_X and the value "a=b".
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos)
            continue;
        // emplace keeps the first entry if a name occurs twice. An empty value is stored too;
        // ValueSet is what later treats it as unset.
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

ServiceSettings ReadServiceSettings(const TEnvironment& env) {
    ServiceSettings s;
    if (const std::string* v = ValueSet(env, "VELMORA_LISTEN"))
        s.Listen = ReadAddressSetting(web::ParseEndpoint(*v), "VELMORA_LISTEN");
    if (const std::string* v = ValueSet(env, "VELMORA_TRUSTED_PROXIES"))
        s.TrustedProxies = ReadAddressSetting(web::TCidrList::Parse(*v), "VELMORA_TRUSTED_PROXIES");
    s.CookieSecure = ReadSwitch(env, "VELMORA_COOKIE_SECURE");
    s.DrainSeconds = ReadNumber(env, "VELMORA_DRAIN_SECONDS");
    s.LameDuckSeconds = ReadNumber(env, "VELMORA_LAME_DUCK_SECONDS");
    s.AccessLog = ReadSwitch(env, "VELMORA_ACCESS_LOG");
    if (const std::string* v = ValueSet(env, "VELMORA_METRICS_LISTEN"))
        s.MetricsListen = ReadAddressSetting(web::ParseEndpoint(*v), "VELMORA_METRICS_LISTEN");
    s.MaxEvents = ReadNumber(env, "VELMORA_MAX_EVENTS");
    s.EventsOnWorkers = ReadSwitch(env, "VELMORA_EVENTS_ON_WORKERS");
    s.MaxSessionsPerAddress = ReadNumber(env, "VELMORA_MAX_SESSIONS_PER_ADDRESS");
    s.MaxConnectionsPerAddress = ReadNumber(env, "VELMORA_MAX_CONNECTIONS_PER_ADDRESS");
    if (const std::string* v = ValueSet(env, "VELMORA_SESSION_STORE")) {
        // Parsed here only for the error, so that a bad address is refused before anything
        // connects. The text is what is kept, and StartSessionStore parses it again.
        ReadAddressSetting(web::TRedisAddress::Parse(*v), "VELMORA_SESSION_STORE");
        s.SessionStore = *v;
    }
    s.SessionKeyFile = SettingValue(env, "VELMORA_SESSION_KEY_FILE");
    s.SessionStorePasswordFile = SettingValue(env, "VELMORA_SESSION_STORE_PASSWORD_FILE");
    s.SessionStoreTimeoutMs = ReadNumber(env, "VELMORA_SESSION_STORE_TIMEOUT_MS");
    s.SessionStoreReplicas = ReadNumber(env, "VELMORA_SESSION_STORE_REPLICAS");
    if (!s.SessionStore.empty() && s.SessionKeyFile.empty())
        throw rtl::Exception(
            "VELMORA_SESSION_KEY_FILE: required with VELMORA_SESSION_STORE (the keys that hash "
            "session ids and seal their state)");
    // The password file is optional with a store, but neither file may be named without one: a
    // forgotten store address then stops the start instead of quietly running without a store.
    if (s.SessionStore.empty() &&
        (!s.SessionKeyFile.empty() || !s.SessionStorePasswordFile.empty()))
        throw rtl::Exception(
            "VELMORA_SESSION_STORE: not set, yet the session store's key or password file is");
    // Without a store they would be silently without effect.
    for (const char* name :
         {"VELMORA_SESSION_STORE_TIMEOUT_MS", "VELMORA_SESSION_STORE_REPLICAS"}) {
        // Asks the environment, not the fields, because an unset number already holds its default
        // there. Even a value equal to the default is refused without a store.
        if (s.SessionStore.empty() && ValueSet(env, name) != nullptr)
            throw rtl::Exception(std::string(name) +
                                 ": set, yet VELMORA_SESSION_STORE is not (no session store)");
    }
    s.MaxSessions = ReadNumber(env, "VELMORA_MAX_SESSIONS");
    s.MaxLoggedInSessionsPerAddress = ReadNumber(env, "VELMORA_MAX_LOGGED_IN_SESSIONS_PER_ADDRESS");
    // Needs MaxEvents, read above, both for the fallback and as the upper bound. With MaxEvents at
    // 64 the fallback is 8 and a value of 65 is refused; with 4 the division gives 0, which max
    // raises to 1 so that an address can still run an event.
    s.MaxEventsPerAddress =
        ReadNumber(env, SettingNamed("VELMORA_MAX_EVENTS_PER_ADDRESS"),
                   std::max(1, s.MaxEvents / kEventsPerAddressShare), s.MaxEvents);
    s.ClientPrefixV6 = ReadNumber(env, "VELMORA_IPV6_PREFIX");
    return s;
}

std::string ConfigureModules(const TEnvironment& env) {
    ConfigureBackend(SettingValue(env, "VELMORA_BACKEND_HOST"));
    ConfigureBackendSource(SettingValue(env, "VELMORA_BACKEND_SOURCE"));
    // Empty, as every setting, the key is unset: the built-in one.
    const std::string* key = ValueSet(env, "VELMORA_SCRAMBLE_KEY");
    ConfigureScrambleKey(key != nullptr ? std::optional<std::string_view>(*key) : std::nullopt);
    const std::string styleHost = SettingValue(env, "VELMORA_STYLESHEET_HOST");
    std::string styleSheet = InitializeVelmoraSearchModule(styleHost);
    InitializeServerControllerModule();
    // The module returns an address even when no host is set; it is dropped then, and an empty
    // string tells ConfigureService to report the built-in sheet.
    return styleHost.empty() ? std::string() : styleSheet;
}

std::shared_ptr<web::TSessionStore> StartSessionStore(const ServiceSettings& s) {
    if (s.SessionStore.empty())
        return nullptr;
    web::TSessionStoreSettings settings;
    settings.Address =
        ReadAddressSetting(web::TRedisAddress::Parse(s.SessionStore), "VELMORA_SESSION_STORE");
    if (!s.SessionStorePasswordFile.empty())
        settings.Password = ReadPasswordFile(s.SessionStorePasswordFile);
    settings.Timeout = std::chrono::milliseconds(s.SessionStoreTimeoutMs);
    settings.Replicas = s.SessionStoreReplicas;
    // The key file is read before the store is constructed, so a bad key file throws without a
    // store having been made or contacted.
    auto store = std::make_shared<web::TSessionStore>(
        std::move(settings), web::TSessionKeys::FromFile(s.SessionKeyFile));
    store->Start(std::chrono::seconds(2));
    return store;
}

void ConfigureService(const std::string& version, const ServiceSettings& s,
                      const std::string& styleSheet) {
    TIWStartOptions start;
    web::TServerOptions& options = start.Server;
    if (s.Listen) {
        options.Address = s.Listen->Address;
        options.Port = s.Listen->Port;
    }
    options.TrustedProxies = s.TrustedProxies;
    options.CookieSecure = s.CookieSecure;
    // The casts rely on the range checks in ReadNumber: a negative number would become a huge
    // limit. A ServiceSettings that was never filled by ReadServiceSettings would set these limits
    // to 0.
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
        // Runs on each probe, long after this function has returned, so it captures nothing and
        // reads the back end's address afresh.
        web::TReadiness::TReady ready = ProbeBackend();
        if (!ready)
            web::log::Event(web::log::Level::Warn, "not_ready", {{"reason", ready.Error()}});
        return ready;
    };
    // At the drain limit every exchange still waiting on the back end ends at
    // once, and none starts afterwards: the process is about to end.
    options.OnCut = [] { TIdTCPClient::AbortAll(); };
    // May throw for the store's files or keys. That happens before Configure below, so the start
    // routine never receives half-filled options.
    options.SessionStore = StartSessionStore(s);
    // With a store a stop hands its sessions over: /healthz fails at once, and
    // their next requests go to another instance, which takes them over.
    options.HandOverOnDrain = options.SessionStore != nullptr;
    if (options.SessionStore) {
        // The metrics source can outlive the server's options, so it holds the store weakly: it
        // does not prolong the store's life, and gives empty text once the store is gone.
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
    // Shows the values in effect, not the raw variables: an unset limit appears as its default or
    // computed number.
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
    // options refers into start, so neither may be used after this move.
    TIWStart::Configure(std::move(start));
    ObserveExchanges();
}
