// The program's entry: module start-up in order, then the web server until it
// is told to stop.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/ServerController.h"
#include "main/ServiceSettings.h"
#include "app/UserSessionUnit.h"
#include "page/uwfVelmoraSearch.h"
#include "platform/rtl/random.h"
#include "platform/web/service/start.h"
#include "text/velmoraencrypt.h"

namespace {

constexpr const char* kVersion = "1.0.0";

void PrintHelp() {
    std::printf(
        "velmora %s: the web front end of the pathology results enquiry service.\n"
        "\n"
        "Usage: velmora [--help | --version | --check [--env-file FILE]]\n"
        "\n"
        "Serves the results enquiry page over plain HTTP (by default on 0.0.0.0:8888)\n"
        "and talks to the back-end results server on port 24150. Ctrl+C (SIGINT) or\n"
        "SIGTERM stop it: requests being served finish first (a second signal ends\n"
        "the wait at once). SIGHUP is logged and ignored: settings are read at start;\n"
        "restart to change them.\n"
        "\n"
        "Settings (environment):\n"
        "  VELMORA_BACKEND_HOST     the back end's IPv4 address, dotted (default 127.0.0.1)\n"
        "  VELMORA_BACKEND_SOURCE   this machine's IPv4 address that exchanges leave from\n"
        "                           (unset: the system's choice)\n"
        "  VELMORA_STYLESHEET_HOST  host[:port] serving /velmora/css/velmora.css\n"
        "                           (unset: Velmora serves its own copy)\n"
        "  VELMORA_SCRAMBLE_KEY     the access-level scrambling key, one printable ASCII\n"
        "                           character (unset: the built-in default)\n"
        "  VELMORA_LISTEN           address:port to listen on, IPv4 or [IPv6]\n"
        "                           (default 0.0.0.0:8888)\n"
        "  VELMORA_TRUSTED_PROXIES  comma-separated address ranges whose X-Forwarded-For\n"
        "                           and X-Forwarded-Proto are believed (default none)\n"
        "  VELMORA_COOKIE_SECURE    1: the session cookie always carries Secure (default 0)\n"
        "  VELMORA_DRAIN_SECONDS    how long a stop waits for requests being served,\n"
        "                           0 to 3600 (default 30)\n"
        "  VELMORA_LAME_DUCK_SECONDS how long a stop serves on while /healthz fails, and\n"
        "                           how long its sessions must then be quiet, 0 to 600\n"
        "                           (default 2)\n"
        "  VELMORA_ACCESS_LOG       1: a log line on stderr for every request (default 0)\n"
        "  VELMORA_METRICS_LISTEN   address:port serving /metrics for Prometheus\n"
        "                           (default none)\n"
        "  VELMORA_MAX_EVENTS       exchanges with the back end running at once; past it\n"
        "                           an event is refused at once, 1 to 4096 (default 512)\n"
        "  VELMORA_EVENTS_ON_WORKERS \n"
        "                           1: events run on worker threads, each blocking its\n"
        "                           thread while it waits for the back end (default 0:\n"
        "                           on the I/O threads, suspended while they wait)\n"
        "  VELMORA_MAX_SESSIONS_PER_ADDRESS \n"
        "                           sessions never logged in per browser address; a new\n"
        "                           one ends the oldest, 1 to 10000 (default 64)\n"
        "  VELMORA_MAX_CONNECTIONS_PER_ADDRESS \n"
        "                           open connections from one address; one past it is\n"
        "                           closed at once, 1 to 4096 (default 256)\n"
        "  VELMORA_SESSION_STORE    the session store, redis://host:port[/db] or\n"
        "                           unix:/path (default: none, sessions live here only)\n"
        "  VELMORA_SESSION_KEY_FILE the store's keys: id <hex> and seal <hex> lines\n"
        "  VELMORA_SESSION_STORE_PASSWORD_FILE \n"
        "                           a file holding the store's password\n"
        "  VELMORA_SESSION_STORE_TIMEOUT_MS \n"
        "                           how long an answer waits for the store, 1 to 10000\n"
        "                           (default 50)\n"
        "  VELMORA_MAX_SESSIONS     sessions in all; at the cap the address holding the\n"
        "                           most gives way first, 1 to 1000000 (default 10000)\n"
        "  VELMORA_MAX_LOGGED_IN_SESSIONS_PER_ADDRESS \n"
        "                           logged-in sessions per browser address; a login past\n"
        "                           it ends the address's longest idle, 1 to 100000\n"
        "                           (default 256)\n"
        "  VELMORA_MAX_EVENTS_PER_ADDRESS \n"
        "                           exchanges running at once per browser address; past it\n"
        "                           that address's event is refused at once, 1 to\n"
        "                           VELMORA_MAX_EVENTS (default an eighth of it)\n"
        "  VELMORA_IPV6_PREFIX      an IPv6 browser counts per network of this many bits\n"
        "                           wherever an address is counted, 1 to 128 (default 64)\n"
        "\n"
        "Any other VELMORA_ variable stops start-up (the demo back end's VELMORA_DEMO_*\n"
        "are let through). --check prints the settings in effect and exits 0, or\n"
        "reports every invalid or unknown setting and exits 1, without listening.\n"
        "--check --env-file FILE checks the settings of FILE (the service's\n"
        "EnvironmentFile, /etc/default/velmora) instead of the environment, naming\n"
        "each problem's line.\n"
        "\n"
        "GET or HEAD /healthz answers 200 while serving; /readyz 200 while the back end\n"
        "accepts connections. Neither makes a session.\n",
        kVersion);
}

// The settings are read and checked once, before anything is served.
void InitializeModules() {
    CheckSettingNames(VelmoraEnvironment());
    rtl::Randomize();
    ConfigureBackend();
    ConfigureScrambleKey();
    InitializeVelmoraSearchModule();
    InitializeServerControllerModule();
    const char* styleHost = std::getenv("VELMORA_STYLESHEET_HOST");
    ConfigureService(kVersion,
                     styleHost != nullptr && *styleHost != '\0' ? StyleSheetURLFor(styleHost) : "");
}

}  // namespace

// --check: every problem of the settings (those of envFile when given, else
// the environment's) on stderr, each with its line in the file; 0 and the
// settings in effect on stdout when there is none, else 1.
int Check(const char* envFile) {
    TEnvironment env = VelmoraEnvironment();
    std::map<std::string, int, std::less<>> lines;
    // Each problem with its line (0: none), in the file's order.
    std::vector<std::pair<int, std::string>> report;
    const std::string where = envFile != nullptr ? std::string(envFile) + ": " : "";
    if (envFile != nullptr) {
        std::ifstream in(envFile, std::ios::binary);
        if (!in.is_open()) {
            std::fprintf(stderr, "velmora: %s: cannot be read\n", envFile);
            return 1;
        }
        std::stringstream text;
        text << in.rdbuf();
        const SettingsFile file = ParseSettingsFile(text.str());
        for (const SettingsFile::Problem& p : file.Problems)
            report.emplace_back(p.Line,
                                where + "line " + std::to_string(p.Line) + ": " + p.Message);
        env.clear();
        for (const SettingAssignment& a : file.Assignments) {
            if (a.Name.rfind("VELMORA_", 0) != 0)
                continue;
            env[a.Name] = a.Value;
            lines[a.Name] = a.Line;
        }
    }
    for (const SettingProblem& p : EverySettingProblem(env, InitializeModules)) {
        const auto line = lines.find(p.Name);
        if (line == lines.end())
            report.emplace_back(0, where + p.Message);
        else
            report.emplace_back(line->second,
                                where + "line " + std::to_string(line->second) + ": " + p.Message);
    }
    std::stable_sort(report.begin(), report.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [line, message] : report)
        std::fprintf(stderr, "velmora: %s\n", message.c_str());
    if (!report.empty())
        return 1;
    std::fputs(DescribeSettings(env).c_str(), stdout);
    return 0;
}

int main(int argc, char** argv) {
    bool check = false;
    const char* envFile = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
            continue;
        }
        if (std::strcmp(argv[i], "--env-file") == 0 && i + 1 < argc) {
            envFile = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("velmora %s\n", kVersion);
            return 0;
        }
        std::fprintf(stderr, "velmora: unknown argument '%s' (try --help)\n", argv[i]);
        return 2;
    }
    if (envFile != nullptr && !check) {
        std::fprintf(stderr, "velmora: --env-file goes with --check (try --help)\n");
        return 2;
    }
    if (check)
        return Check(envFile);
    try {
        InitializeModules();
    } catch (const std::exception& e) {
        TIWStart::ReportStartError(e.what());
        return 1;
    }
    return TIWStart::Execute(true);
}
