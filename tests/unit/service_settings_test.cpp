// The service settings as read from the environment, the values the modules
// are handed, the style-sheet host, and --check's parts.
#include <gtest/gtest.h>

#include <tuple>

#include "app/UserSessionUnit.h"
#include "main/ServiceSettings.h"
#include "main/settingscheck.h"
#include "page/uwfVelmoraSearch.h"
#include "platform/rtl/exception.h"
#include "platform/web/http/server.h"
#include "platform/web/service/start.h"
#include "platform/web/session/store.h"
#include "text/velmoraencrypt.h"

namespace {

// Runs one set of expectations over two environments, one with no variables and one with eleven of
// them set to the empty string, so an empty value has to read exactly like a missing one. The
// expected values come mostly from default-built server objects. A default changed on one side
// only, in the settings or in the server, therefore fails here.
TEST(ServiceSettings, UnsetOrEmptyKeepsTheServerAsItIs) {
    for (const TEnvironment& env :
         {TEnvironment{}, TEnvironment{{"VELMORA_LISTEN", ""},
                                       {"VELMORA_TRUSTED_PROXIES", ""},
                                       {"VELMORA_COOKIE_SECURE", ""},
                                       {"VELMORA_DRAIN_SECONDS", ""},
                                       {"VELMORA_LAME_DUCK_SECONDS", ""},
                                       {"VELMORA_ACCESS_LOG", ""},
                                       {"VELMORA_METRICS_LISTEN", ""},
                                       {"VELMORA_MAX_EVENTS", ""},
                                       {"VELMORA_EVENTS_ON_WORKERS", ""},
                                       {"VELMORA_MAX_SESSIONS_PER_ADDRESS", ""},
                                       {"VELMORA_MAX_CONNECTIONS_PER_ADDRESS", ""}}}) {
        const ServiceSettings s = ReadServiceSettings(env);
        EXPECT_FALSE(s.Listen);
        EXPECT_TRUE(s.TrustedProxies.Empty());
        EXPECT_FALSE(s.CookieSecure);
        // The two times are pinned as plain numbers here and compared with the start routine's
        // defaults further down. Changing a default means changing the settings, the start options
        // and this line together.
        EXPECT_EQ(s.DrainSeconds, 30);
        EXPECT_EQ(s.LameDuckSeconds, 2);
        EXPECT_FALSE(s.AccessLog);
        EXPECT_FALSE(s.MetricsListen);
        // There is no literal here: either default passes, as long as the settings and the server
        // options agree.
        EXPECT_EQ(s.EventsOnWorkers, web::TServerOptions().EventsOnWorkers);
        // Unset, the limits are the server's own.
        const web::TServerLimits limits;
        // The setting is an int, so it is cast to compare as unsigned. A negative value would turn
        // into a huge one and fail the match rather than slip through.
        EXPECT_EQ(static_cast<std::size_t>(s.MaxEvents), limits.MaxEventsRunning);
        EXPECT_EQ(static_cast<std::size_t>(s.MaxSessionsPerAddress),
                  limits.MaxAnonymousSessionsPerAddress);
        EXPECT_EQ(static_cast<std::size_t>(s.MaxConnectionsPerAddress),
                  limits.MaxConnectionsPerAddress);
        EXPECT_EQ(static_cast<std::size_t>(s.MaxSessions), limits.MaxSessions);
        EXPECT_EQ(static_cast<std::size_t>(s.MaxLoggedInSessionsPerAddress),
                  limits.MaxLoggedInSessionsPerAddress);
        EXPECT_EQ(static_cast<std::size_t>(s.MaxEventsPerAddress), limits.MaxEventsPerAddress);
        EXPECT_EQ(s.ClientPrefixV6, limits.ClientPrefixV6);
        // And the stop's and the store's times are the start routine's and the store's own.
        const TIWStartOptions start;
        // The setting is a bare count, so the unit is given here. Durations of different units
        // compare by length of time, so 30 seconds would also equal a limit held as 30000
        // milliseconds.
        EXPECT_EQ(std::chrono::seconds(s.DrainSeconds), start.DrainLimit);
        EXPECT_EQ(std::chrono::seconds(s.LameDuckSeconds), start.LameDuck);
        EXPECT_EQ(std::chrono::milliseconds(s.SessionStoreTimeoutMs),
                  web::TSessionStoreSettings().Timeout);
        EXPECT_EQ(s.SessionStoreReplicas, web::TSessionStoreSettings().Replicas);
        // An empty string is how the settings say that there is no session store.
        EXPECT_EQ(s.SessionStore, "");
    }
}

// Covers accepted values: first several settings read together, then single ones at the ends of
// their ranges. The first values just past those ends are refused in InvalidValuesNameTheSetting,
// so a range has to be changed in both tests.
TEST(ServiceSettings, ValuesTakeEffect) {
    const ServiceSettings s = ReadServiceSettings({{"VELMORA_LISTEN", "[::1]:9000"},
                                                   {"VELMORA_TRUSTED_PROXIES", "127.0.0.1,::1"},
                                                   {"VELMORA_COOKIE_SECURE", "1"},
                                                   {"VELMORA_DRAIN_SECONDS", "0"},
                                                   {"VELMORA_ACCESS_LOG", "1"},
                                                   {"VELMORA_METRICS_LISTEN", "127.0.0.1:9100"},
                                                   {"VELMORA_EVENTS_ON_WORKERS", "1"}});
    // ASSERT rather than EXPECT, because the next line dereferences Listen, which must not happen
    // when it is unset.
    ASSERT_TRUE(s.Listen);
    EXPECT_EQ(s.Listen->ToString(), "[::1]:9000");
    EXPECT_EQ(s.TrustedProxies.ToString(), "127.0.0.1/32,::1/128");
    EXPECT_TRUE(s.CookieSecure);
    // Zero is a value of its own and must not be taken for unset, which would give 30.
    EXPECT_EQ(s.DrainSeconds, 0);
    EXPECT_TRUE(s.AccessLog);
    ASSERT_TRUE(s.MetricsListen);
    EXPECT_EQ(s.MetricsListen->ToString(), "127.0.0.1:9100");
    EXPECT_TRUE(s.EventsOnWorkers);
    // An explicit 0 switches a flag off. 0 and 1 are the spellings accepted in these tests; yes,
    // on, true and 2 are refused below.
    EXPECT_FALSE(ReadServiceSettings({{"VELMORA_EVENTS_ON_WORKERS", "0"}}).EventsOnWorkers);
    EXPECT_FALSE(ReadServiceSettings({{"VELMORA_COOKIE_SECURE", "0"}}).CookieSecure);
    EXPECT_EQ(ReadServiceSettings({{"VELMORA_DRAIN_SECONDS", "3600"}}).DrainSeconds, 3600);
    // The timeout and replicas are read together with a store because they are refused without
    // one. The test creates neither the socket nor the key file, so reading the settings must not
    // depend on either being there.
    const ServiceSettings stored =
        ReadServiceSettings({{"VELMORA_SESSION_STORE", "unix:/run/velmora/redis.sock"},
                             {"VELMORA_SESSION_KEY_FILE", "/etc/velmora/session-keys"},
                             {"VELMORA_SESSION_STORE_TIMEOUT_MS", "200"},
                             {"VELMORA_SESSION_STORE_REPLICAS", "2"}});
    EXPECT_EQ(stored.SessionStoreTimeoutMs, 200);
    EXPECT_EQ(stored.SessionStoreReplicas, 2);

    // The limits at both ends of their ranges and in between.
    struct Case {
        const char* name;
        const char* value;
        // A pointer to member lets one loop check a different field for each row. It fits int
        // fields only, so a setting of another type needs its own check.
        int ServiceSettings::*field;
        int expected;
    } limits[] = {
        {"VELMORA_LAME_DUCK_SECONDS", "0", &ServiceSettings::LameDuckSeconds, 0},
        {"VELMORA_LAME_DUCK_SECONDS", "600", &ServiceSettings::LameDuckSeconds, 600},
        {"VELMORA_MAX_EVENTS", "1", &ServiceSettings::MaxEvents, 1},
        {"VELMORA_MAX_EVENTS", "2000", &ServiceSettings::MaxEvents, 2000},
        {"VELMORA_MAX_EVENTS", "4096", &ServiceSettings::MaxEvents, 4096},
        {"VELMORA_MAX_SESSIONS_PER_ADDRESS", "1", &ServiceSettings::MaxSessionsPerAddress, 1},
        {"VELMORA_MAX_SESSIONS_PER_ADDRESS", "0064", &ServiceSettings::MaxSessionsPerAddress, 64},
        {"VELMORA_MAX_SESSIONS_PER_ADDRESS", "10000", &ServiceSettings::MaxSessionsPerAddress,
         10'000},
        {"VELMORA_MAX_CONNECTIONS_PER_ADDRESS", "1", &ServiceSettings::MaxConnectionsPerAddress, 1},
        {"VELMORA_MAX_CONNECTIONS_PER_ADDRESS", "1000", &ServiceSettings::MaxConnectionsPerAddress,
         1000},
        {"VELMORA_MAX_CONNECTIONS_PER_ADDRESS", "4096", &ServiceSettings::MaxConnectionsPerAddress,
         4096},
        {"VELMORA_MAX_SESSIONS", "1", &ServiceSettings::MaxSessions, 1},
        {"VELMORA_MAX_SESSIONS", "1000000", &ServiceSettings::MaxSessions, 1'000'000},
        {"VELMORA_MAX_LOGGED_IN_SESSIONS_PER_ADDRESS", "3",
         &ServiceSettings::MaxLoggedInSessionsPerAddress, 3},
        {"VELMORA_MAX_EVENTS_PER_ADDRESS", "512", &ServiceSettings::MaxEventsPerAddress, 512},
        {"VELMORA_IPV6_PREFIX", "48", &ServiceSettings::ClientPrefixV6, 48},
        {"VELMORA_IPV6_PREFIX", "128", &ServiceSettings::ClientPrefixV6, 128},
    };
    // The row with 0064 expects 64: leading zeros are allowed and the number stays decimal, where
    // an octal reading would give 52.
    for (const auto& c : limits) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // Each row sets one variable and leaves the rest at their defaults, so limits that depend
        // on each other must still agree. VELMORA_MAX_EVENTS=1 passes because the unset events per
        // address shrink with it, and 512 events per address pass because they do not exceed the
        // default for all events. The .* operator binds after the dot in c.field, so no brackets
        // are needed.
        EXPECT_EQ(ReadServiceSettings({{c.name, c.value}}).*c.field, c.expected);
    }
}

// Each row must be refused with an rtl::Exception whose message starts with the variable's name,
// so that whoever starts the service knows which one to change. Numbers must be bare digits within
// range: a sign, a unit, a trailing space, an exponent, a hex prefix and a value too long for an
// integer are all refused.
TEST(ServiceSettings, InvalidValuesNameTheSetting) {
    struct Case {
        const char* name;
        const char* value;
        const char* message = nullptr;  // the whole message, where a row states it
    } cases[] = {
        {"VELMORA_LISTEN", "8888",
         "VELMORA_LISTEN: the value is not address:port (an IPv4 address such as "
         "127.0.0.1:8888, or [::1]:8888)"},
        {"VELMORA_LISTEN", "localhost:8888"},
        {"VELMORA_TRUSTED_PROXIES", "10.0.0.0/40"},
        {"VELMORA_TRUSTED_PROXIES", "proxy.example"},
        {"VELMORA_TRUSTED_PROXIES", "10.0.0.0/8,10.0.0.1/8",
         "VELMORA_TRUSTED_PROXIES: entry 2 has address bits set beyond its prefix length"},
        {"VELMORA_COOKIE_SECURE", "yes"},
        {"VELMORA_COOKIE_SECURE", "2"},
        {"VELMORA_DRAIN_SECONDS", "-1"},
        {"VELMORA_DRAIN_SECONDS", "3601"},
        {"VELMORA_DRAIN_SECONDS", "30s"},
        {"VELMORA_LAME_DUCK_SECONDS", "601"},
        {"VELMORA_LAME_DUCK_SECONDS", "-1"},
        {"VELMORA_ACCESS_LOG", "true"},
        {"VELMORA_METRICS_LISTEN", "9100"},
        {"VELMORA_METRICS_LISTEN", "127.0.0.1:0",
         "VELMORA_METRICS_LISTEN: the value has no port from 1 to 65535"},
        {"VELMORA_MAX_EVENTS", "0"},
        {"VELMORA_MAX_EVENTS", "4097"},
        {"VELMORA_MAX_EVENTS", "-1"},
        {"VELMORA_MAX_EVENTS", "512 "},
        {"VELMORA_MAX_EVENTS", "1e3"},
        {"VELMORA_EVENTS_ON_WORKERS", "on"},
        {"VELMORA_MAX_SESSIONS_PER_ADDRESS", "0"},
        {"VELMORA_MAX_SESSIONS_PER_ADDRESS", "10001"},
        {"VELMORA_MAX_SESSIONS_PER_ADDRESS", "99999999999999999999"},
        {"VELMORA_MAX_SESSIONS_PER_ADDRESS", "+64"},
        {"VELMORA_MAX_CONNECTIONS_PER_ADDRESS", "0"},
        {"VELMORA_MAX_CONNECTIONS_PER_ADDRESS", "4097"},
        {"VELMORA_MAX_CONNECTIONS_PER_ADDRESS", "0x100"},
        {"VELMORA_MAX_SESSIONS", "0"},
        {"VELMORA_MAX_SESSIONS", "1000001"},
        {"VELMORA_MAX_LOGGED_IN_SESSIONS_PER_ADDRESS", "0"},
        {"VELMORA_MAX_EVENTS_PER_ADDRESS", "0"},
        {"VELMORA_MAX_EVENTS_PER_ADDRESS", "513"},  // more than VELMORA_MAX_EVENTS
        {"VELMORA_IPV6_PREFIX", "0"},
        {"VELMORA_IPV6_PREFIX", "129"},
        {"VELMORA_SESSION_STORE", "localhost:6379",
         "VELMORA_SESSION_STORE: expected redis://host:port[/db] or unix:/path"},
        {"VELMORA_SESSION_STORE", "unix:run/redis.sock",
         "VELMORA_SESSION_STORE: unix: takes an absolute path"},
        {"VELMORA_SESSION_STORE", "redis://127.0.0.1:6379/1001",
         "VELMORA_SESSION_STORE: the database is not a number from 0 to 1000"},
        {"VELMORA_SESSION_STORE", "redis://127.0.0.1:0",
         "VELMORA_SESSION_STORE: the port is not a number from 1 to 65535"},
        {"VELMORA_SESSION_STORE", "redis://[::1:6379",
         "VELMORA_SESSION_STORE: an unclosed [ in the host"},
        {"VELMORA_SESSION_STORE", "redis://:6379", "VELMORA_SESSION_STORE: no host"},
        // The store's own settings, given without a store, would do nothing.
        {"VELMORA_SESSION_STORE_REPLICAS", "1",
         "VELMORA_SESSION_STORE_REPLICAS: set, yet VELMORA_SESSION_STORE is not (no session "
         "store)"},
        {"VELMORA_SESSION_STORE_REPLICAS", "0"},
        {"VELMORA_SESSION_STORE_TIMEOUT_MS", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // Written out instead of using EXPECT_THROW because the message has to be examined. An
        // exception of another type is not caught here and would end the test, leaving the later
        // rows unchecked.
        try {
            ReadServiceSettings({{c.name, c.value}});
            // Reached only when the value was accepted. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const rtl::Exception& e) {
            // With a start position of 0, rfind can match only at the very beginning, which makes
            // this a test for a prefix. It gives 0 on a match and npos otherwise.
            EXPECT_EQ(std::string(e.what()).rfind(c.name, 0), 0u) << e.what();
            if (c.message != nullptr) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

// The rows fit an eighth of VELMORA_MAX_EVENTS, rounded down, with a floor of 1: 4096 gives 512,
// 16 gives 2, and 7 would give 0 but is raised to 1. The empty row takes the default for all
// events and gives the same 64 as 512 does.
TEST(ServiceSettings, EventsPerAddressFollowTheEventsUnlessSet) {
    // (VELMORA_MAX_EVENTS, the events per address read)
    const struct {
        const char* events;
        int perAddress;
    } cases[] = {{"", 64}, {"512", 64}, {"4096", 512}, {"16", 2}, {"7", 1}, {"1", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.events);
        EXPECT_EQ(ReadServiceSettings({{"VELMORA_MAX_EVENTS", c.events}}).MaxEventsPerAddress,
                  c.perAddress);
    }
}

// The modules are handed the environment's values, the table's default where
// a setting is unset or empty; a refused value leaves the module as it was.
TEST(ConfigureModules, HandsEachModuleItsSetting) {
    struct Case {
        TEnvironment env;
        const char* backend;  // nullptr: refused
        // The key expected after the call. In refused rows it is the Z set just before, so a
        // refused backend host must not leave a new key behind either.
        char16_t key;
    };
    const Case cases[] = {
        {{{"VELMORA_BACKEND_HOST", "127.0.0.9"}}, "127.0.0.9", kDefaultScrambleKey},
        {{}, "127.0.0.1", kDefaultScrambleKey},
        {{{"VELMORA_BACKEND_HOST", ""}}, "127.0.0.1", kDefaultScrambleKey},
        {{{"VELMORA_BACKEND_HOST", "backend"}}, nullptr, u'Z'},
        {{{"VELMORA_SCRAMBLE_KEY", "Q"}}, "127.0.0.1", u'Q'},
        // Set empty, the key is unset as every setting is, and as --check shows it.
        {{{"VELMORA_SCRAMBLE_KEY", ""}}, "127.0.0.1", kDefaultScrambleKey},
        {{{"VELMORA_SCRAMBLE_KEY", "ab"}}, nullptr, u'Z'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backend != nullptr ? c.backend : "refused");
        // Starting values that differ from the defaults and from what any accepted row expects. A
        // call that changed nothing would otherwise pass in the rows that expect a default.
        ConfigureBackend("10.9.8.7");
        SetScrambleKey("Z");
        if (c.backend != nullptr) {
            // The returned text is empty when no style-sheet host is set, which holds for all the
            // rows here.
            EXPECT_EQ(ConfigureModules(c.env), "") << "the built-in style sheet";
            EXPECT_EQ(rtl::TextToAscii(ConfiguredBackendAddress()), c.backend);
        } else {
            EXPECT_THROW(ConfigureModules(c.env), rtl::Exception);
        }
        // Both sides are cast to int so that a mismatch is printed as plain numbers.
        EXPECT_EQ(static_cast<int>(ScrambleKey()), static_cast<int>(c.key));
    }
    ConfigureBackend("127.0.0.1");
    SetScrambleKey("K");
}

TEST(StyleSheetHost, SchemeAndHost) {
    struct Case {
        const char* value;
        const char* url;
    } cases[] = {
        {"", "/velmora/css/velmora.css"},
        {"styles.example", "http://styles.example/velmora/css/velmora.css"},
        {"styles.example:8080", "http://styles.example:8080/velmora/css/velmora.css"},
        {"https://styles.example", "https://styles.example/velmora/css/velmora.css"},
        {"https://styles.example:8443", "https://styles.example:8443/velmora/css/velmora.css"},
        {"http://styles.example", "http://styles.example/velmora/css/velmora.css"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(StyleSheetURLFor(c.value), c.url);
    }
    // In turn: a scheme with no host, a scheme other than http or https, a host followed by a
    // path, port 0, a doubled scheme, and a colon with no port after it.
    for (const char* bad : {"https://", "ftp://styles.example", "https://styles.example/x",
                            "https://styles.example:0", "https://https://x", "styles.example:"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(StyleSheetURLFor(bad), rtl::Exception);
    }
}

// A misspelt variable would otherwise be ignored in silence, so an unknown name is an error that
// suggests the closest known one. Names starting with VELMORA_DEMO_ pass whatever follows, as the
// made-up VELMORA_DEMO_ANYTHING shows, and a few other names that are not service settings pass
// too.
TEST(SettingNames, UnknownNamesStopStartUpNamingTheNearestSetting) {
    struct Case {
        const char* name;
        const char* nearest;  // nullptr: let through
    } cases[] = {
        {"VELMORA_BACKEND", "VELMORA_BACKEND_HOST"},
        {"VELMORA_BACKEND_HOTS", "VELMORA_BACKEND_HOST"},
        {"VELMORA_LISTEN_ADDRESS", "VELMORA_LISTEN"},
        {"VELMORA_TRUSTED_PROXY", "VELMORA_TRUSTED_PROXIES"},
        {"VELMORA_COOKIE_SECURED", "VELMORA_COOKIE_SECURE"},
        {"VELMORA_ACCESSLOG", "VELMORA_ACCESS_LOG"},
        {"VELMORA_METRIC_LISTEN", "VELMORA_METRICS_LISTEN"},
        {"VELMORA_MAX_EVENT", "VELMORA_MAX_EVENTS"},
        {"VELMORA_MAX_SESSIONS_PER_ADDR", "VELMORA_MAX_SESSIONS_PER_ADDRESS"},
        {"VELMORA_MAX_CONNECTIONS_PER_IP", "VELMORA_MAX_CONNECTIONS_PER_ADDRESS"},
        {"VELMORA_MAX_EVENTS", nullptr},
        {"VELMORA_", "VELMORA_LISTEN"},
        {"VELMORA_LISTEN", nullptr},
        {"VELMORA_SCRAMBLE_KEY", nullptr},
        {"VELMORA_DEMO_USER", nullptr},
        {"VELMORA_DEMO_ANYTHING", nullptr},
        {"VELMORA_BENCH_CORES", nullptr},
        {"VELMORA_PROBE_PORT", nullptr},
        {"VELMORA_CHROMIUM", nullptr},
        {"VELMORA_UNDER_SANITIZER", nullptr},
        {"VELMORA_PREBUILT", nullptr},  // the package build's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The value is the same for every row because only names are judged here.
            // VELMORA_LISTEN=x passes this check, although ReadServiceSettings would refuse x as
            // an address.
            CheckSettingNames({{c.name, "x"}});
            // Reached only when nothing was thrown, which is right just for rows without a
            // suggestion.
            EXPECT_EQ(c.nearest, nullptr) << "let through";
        } catch (const rtl::Exception& e) {
            // This has to stop the test, since the lines below build a string from c.nearest and a
            // null pointer there would be undefined behaviour.
            ASSERT_NE(c.nearest, nullptr) << e.what();
            const std::string message = e.what();
            EXPECT_EQ(message.rfind(std::string(c.name) + " is not a setting", 0), 0u) << message;
            // The closing bracket is part of the search so that the whole name must match. Without
            // it, a suggestion of VELMORA_MAX_EVENTS_PER_ADDRESS would satisfy a row expecting
            // VELMORA_MAX_EVENTS.
            EXPECT_NE(message.find(std::string("nearest is ") + c.nearest + ")"), std::string::npos)
                << message;
        }
    }
    EXPECT_NO_THROW(CheckSettingNames({}));
}

// The default mark goes by the value, not by whether the variable was given: VELMORA_DRAIN_SECONDS
// is set to 30 here and still shown as the default. The scramble key is reported only as set, so
// the output does not reveal it.
TEST(SettingNames, CheckShowsEverySettingWithDefaultsMarked) {
    const std::string shown = DescribeSettings({{"VELMORA_LISTEN", "127.0.0.1:9000"},
                                                {"VELMORA_DRAIN_SECONDS", "30"},
                                                {"VELMORA_MAX_EVENTS", "100"},
                                                {"VELMORA_SCRAMBLE_KEY", "Q"},
                                                {"VELMORA_DEMO_USER", "someone"}});
    for (const char* line :
         {"VELMORA_BACKEND_HOST=127.0.0.1 (default)\n", "VELMORA_LISTEN=127.0.0.1:9000\n",
          "VELMORA_DRAIN_SECONDS=30 (default)\n", "VELMORA_SCRAMBLE_KEY=(set, not shown)\n",
          "VELMORA_TRUSTED_PROXIES=(none) (default)\n", "VELMORA_MAX_EVENTS=100\n",
          "VELMORA_MAX_SESSIONS_PER_ADDRESS=64 (default)\n",
          "VELMORA_MAX_CONNECTIONS_PER_ADDRESS=256 (default)\n"}) {
        // The expected lines end in a newline, so VELMORA_MAX_EVENTS=100 matches only if no
        // default mark follows it.
        EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
    }
    // A name that is let through at start-up but is not in the settings table is left out of the
    // listing.
    EXPECT_EQ(shown.find("VELMORA_DEMO_USER"), std::string::npos);
    // Looks for the key's value anywhere in the output, not just on the key's own line.
    EXPECT_EQ(shown.find("=Q"), std::string::npos);
    std::size_t lines = 0;
    // The comparison adds 1 for each newline and 0 for any other character. One line per row of
    // the table means that a setting added there must also appear in the listing.
    for (char c : shown) lines += c == '\n';
    EXPECT_EQ(lines, SettingsTable().size());
}

// A settings file as systemd's EnvironmentFile= reads it (systemd.exec(5),
// "EnvironmentFile="; the quoting and joining rules of its env-file parser).
TEST(SettingsFile, ReadAsSystemdReadsAnEnvironmentFile) {
    using Assigned = std::vector<std::tuple<std::string, std::string, int>>;
    const struct Case {
        const char* text;
        Assigned assigned;
        std::vector<int> problemLines;
    } cases[] = {
        {"", {}, {}},
        {"# a comment\n; another\n\n   \n", {}, {}},
        {"A=1\nB=two words\n", {{"A", "1", 1}, {"B", "two words", 2}}, {}},
        {"  A = 1  \n", {{"A", "1", 1}}, {}},
        {"A=\n", {{"A", "", 1}}, {}},
        {"A=x=y\n", {{"A", "x=y", 1}}, {}},
        {"A=\"quoted # not a comment  \"\n", {{"A", "quoted # not a comment  ", 1}}, {}},
        {"A='single \\n kept'\n", {{"A", "single \\n kept", 1}}, {}},
        {"A=\"esc \\\" \\\\ \\$ \\n\"\n", {{"A", "esc \" \\ $ \\n", 1}}, {}},
        {"A=one \\\ntwo\nB=3\n", {{"A", "one two", 1}, {"B", "3", 3}}, {}},
        {"# joined \\\nA=not an assignment\nB=1", {{"B", "1", 3}}, {}},
        {"A=1\nA=2\n", {{"A", "1", 1}, {"A", "2", 2}}, {}},
        {"A=1\r\n", {{"A", "1", 1}}, {}},
        {"no equals sign\nB=1\n", {{"B", "1", 2}}, {1}},
        {"A=1\n1BAD=x\nBAD-NAME=y\n=z\n", {{"A", "1", 1}}, {2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const SettingsFile file = ParseSettingsFile(c.text);
        Assigned got;
        for (const SettingAssignment& a : file.Assignments)
            got.emplace_back(a.Name, a.Value, a.Line);
        // Compares names, values, line numbers and order at once. A name assigned twice must
        // appear twice, so choosing between the two values is left to the caller.
        EXPECT_EQ(got, c.assigned);
        std::vector<int> lines;
        for (const SettingsFile::Problem& p : file.Problems) lines.push_back(p.Line);
        EXPECT_EQ(lines, c.problemLines);
    }
}

// Every problem is found, not the first only: each setting a start-up message
// names is left out and start-up runs again.
TEST(SettingsFile, EveryProblemIsReportedWithItsSetting) {
    // Three faults of different kinds, namely a bad address, a misspelt name and a value that is
    // not a number, next to one good setting that must survive to the last run.
    const TEnvironment given = {{"VELMORA_LISTEN", "8888"},
                                {"VELMORA_ACESS_LOG", "1"},
                                {"VELMORA_DRAIN_SECONDS", "soon"},
                                {"VELMORA_MAX_EVENTS", "100"}};
    std::vector<TEnvironment> runs;
    // Stands in for start-up: it keeps a copy of each environment it is tried with, then throws at
    // the first fault, as the two checks do. Names are checked before values, so the misspelt name
    // is reported first even though VELMORA_LISTEN is bad as well.
    const auto start = [&runs](const TEnvironment& env) {
        runs.push_back(env);
        CheckSettingNames(env);
        (void)ReadServiceSettings(env);
    };
    const auto problems = EverySettingProblem(given, start);
    std::vector<std::string> names;
    for (const SettingProblem& p : problems) {
        names.push_back(p.Name);
        EXPECT_NE(p.Message.find(p.Name), std::string::npos) << p.Message;
    }
    // The order is the one in which the runs meet the faults, not alphabetical: VELMORA_LISTEN
    // comes before VELMORA_DRAIN_SECONDS.
    EXPECT_EQ(names, (std::vector<std::string>{"VELMORA_ACESS_LOG", "VELMORA_LISTEN",
                                               "VELMORA_DRAIN_SECONDS"}));
    // Three runs fail and each costs one setting, so the environments tried hold four, three, two
    // and one settings, and the fourth run succeeds. ASSERT is needed because calling back() on an
    // empty vector is undefined.
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs.back(), (TEnvironment{{"VELMORA_MAX_EVENTS", "100"}}));
    // This also expects the test to be run with nothing for VelmoraEnvironment to find.
    EXPECT_EQ(VelmoraEnvironment(), TEnvironment{}) << "the process's own is not touched";

    // A message that names no setting ends the search with it.
    const auto unnamed = EverySettingProblem({{"VELMORA_LISTEN", "8888"}}, [](const TEnvironment&) {
        // Throws whatever it is given, so leaving settings out could not cure it. The search must
        // stop after this one problem instead of trying again.
        throw rtl::Exception("no controller registered");
    });
    // Guards the index on the next line.
    ASSERT_EQ(unnamed.size(), 1u);
    EXPECT_EQ(unnamed[0].Name, "");
    // An environment that starts at the first attempt yields an empty list.
    EXPECT_TRUE(EverySettingProblem({{"VELMORA_MAX_EVENTS", "1"}}, start).empty());
}

}  // namespace
