/*
 * Turns the process's VELMORA_ variables into checked settings and configures the web server's
 * start from them. ConfigureService takes a snapshot of the environment, has it parsed, and fills
 * the start options, adding a back-end probe and a drain limit. Parsing comes first, so an invalid
 * value throws before TIWStart::Configure is called.
 */
#include "app/ServiceSettings.h"

#include <unistd.h>

#include <cstring>

#include "app/UserSessionUnit.h"
#include "platform/net/tcpclient.h"
#include "platform/rtl/exception.h"
#include "platform/web/start.h"

extern char** environ;

namespace {

// Null stands for both unset and empty, so callers need one test for the default. The pointer
// refers into env and is valid only while that entry exists.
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
    // Words such as "true" or "yes" end here instead of counting as off.
    throw rtl::Exception(std::string(name) + ": '" + *v + "' is not 0 or 1");
}

int ReadSeconds(const TEnvironment& env, std::string_view name, int fallback, int max) {
    const std::string* v = Value(env, name);
    if (v == nullptr)
        return fallback;
    int n = 0;
    // Five digits give at most 99999, so n cannot overflow. The length counts leading zeros too:
    // "000030" is refused, while "00030" gives 30.
    bool ok = v->size() <= 5;
    for (char c : *v) {
        ok = ok && c >= '0' && c <= '9';
        if (ok)
            n = n * 10 + (c - '0');
    }
    // Signs and spaces have already cleared ok. With max 3600, "3600" passes and "3601" throws.
    if (!ok || n > max) {
        throw rtl::Exception(std::string(name) + ": '" + *v +
                             "' is not a number of seconds from 0 to " + std::to_string(max));
    }
    return n;
}

// A connect and close, nothing sent: the back end is reachable when it accepts.
std::string ProbeBackend() {
    const std::string host = rtl::TextToAscii(ConfiguredBackendAddress());
    TIdTCPClient client;
    client.Host = ConfiguredBackendAddress();
    client.Port = kBackendPort;
    client.ConnectTimeout = 2000;
    // An empty result means reachable; a failure becomes text with the host, port and error rather
    // than an exception.
    try {
        client.Connect();
    } catch (const std::exception& e) {
        return "back end " + host + ":" + std::to_string(kBackendPort) + ": " + e.what();
    }
    client.Disconnect();
    return {};
}

}  // namespace

TEnvironment VelmoraEnvironment() {
    TEnvironment env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (entry.rfind("VELMORA_", 0) != 0)
            continue;
        // The first equals sign splits the entry, so "VELMORA_X=a=b" gives the value "a=b".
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
    s.DrainSeconds = ReadSeconds(env, "VELMORA_DRAIN_SECONDS", 30, 3600);
    s.AccessLog = ReadSwitch(env, "VELMORA_ACCESS_LOG");
    if (const std::string* v = Value(env, "VELMORA_METRICS_LISTEN"))
        s.MetricsListen = web::ParseEndpoint(*v, "VELMORA_METRICS_LISTEN");
    return s;
}

void ConfigureService() {
    const ServiceSettings s = ReadServiceSettings(VelmoraEnvironment());
    TIWStartOptions start;
    web::TServerOptions& options = start.Server;
    // Without a configured endpoint, the address and port keep the defaults of TServerOptions.
    if (s.Listen) {
        options.Address = s.Listen->Address;
        options.Port = s.Listen->Port;
    }
    options.TrustedProxies = s.TrustedProxies;
    options.CookieSecure = s.CookieSecure;
    options.ReadinessProbe = ProbeBackend;
    // At the drain limit every exchange still waiting on the back end ends at
    // once, and none starts afterwards: the process is about to end.
    options.OnCut = [] { TIdTCPClient::AbortAll(); };
    start.DrainLimit = std::chrono::seconds(s.DrainSeconds);
    TIWStart::Configure(std::move(start));
}
