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

#include "main/ServiceSettings.h"
#include "main/settingscheck.h"
#include "main/settingstable.h"
#include "platform/rtl/random.h"
#include "platform/web/service/start.h"

namespace {

constexpr const char* kVersion = "1.0.0";

void PrintHelp() {
    // Only this first part is a format, for the version, so a percent sign added to it must be
    // doubled. The later parts go through fputs and are printed as they stand.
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
        "Settings (environment):\n",
        kVersion);
    std::fputs(SettingsHelp().c_str(), stdout);
    std::fputs(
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
        stdout);
}

// The settings are checked and handed to the modules once, before anything
// is served.
void InitializeModules(const TEnvironment& env) {
    // Each step throws on a bad setting, so the order decides which problem a normal start
    // reports: unknown names, then the modules' values, then the service's. ConfigureModules must
    // come before ConfigureService, which needs its style sheet address and the back end it
    // configured.
    CheckSettingNames(env);
    rtl::Randomize();
    const std::string styleSheet = ConfigureModules(env);
    ConfigureService(kVersion, ReadServiceSettings(env), styleSheet);
}

}  // namespace

// --check: every problem of the settings (those of envFile when given, else
// the environment's, env) on stderr, each with its line in the file; 0 and the
// settings in effect on stdout when there is none, else 1.
int Check(const char* envFile, TEnvironment env) {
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
        // An empty file sets a fail state on text, but str() still gives an empty string, so it is
        // checked as a file without settings.
        text << in.rdbuf();
        const SettingsFile file = ParseSettingsFile(text.str());
        for (const SettingsFile::Problem& p : file.Problems)
            report.emplace_back(p.Line,
                                where + "line " + std::to_string(p.Line) + ": " + p.Message);
        // env is this function's own copy. It is emptied so that variables of the calling shell
        // cannot fill gaps in the file or add problems to it.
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
    // Problems without a line sort first, then syntax and value problems mix by line: 7, 0, 3
    // becomes 0, 3, 7. The sort is stable, so problems sharing a line keep the order in which they
    // were found.
    std::stable_sort(report.begin(), report.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [line, message] : report)
        std::fprintf(stderr, "velmora: %s\n", message.c_str());
    if (!report.empty())
        return 1;
    std::fputs(DescribeSettings(env).c_str(), stdout);
    return 0;
}

// Exits with 0 after help, version or a clean check, 1 when settings or start-up fail, and 2 for
// wrong usage. Arguments are taken from left to right, so --help after an unknown argument is not
// reached.
int main(int argc, char** argv) {
    bool check = false;
    const char* envFile = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
            continue;
        }
        // As the last argument it has no file to take and falls through to the unknown-argument
        // error. Otherwise the next argument is taken whatever it looks like: "--env-file --check"
        // names a file called --check.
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
    // Tested after the loop so that the two options may come in either order.
    if (envFile != nullptr && !check) {
        std::fprintf(stderr, "velmora: --env-file goes with --check (try --help)\n");
        return 2;
    }
    // The one reading of the environment.
    const TEnvironment env = VelmoraEnvironment();
    if (check)
        return Check(envFile, env);
    try {
        InitializeModules(env);
    } catch (const std::exception& e) {
        TIWStart::ReportStartError(e.what());
        return 1;
    }
    // Reached only when every setting was accepted and Configure has the options; its result
    // becomes the exit code.
    return TIWStart::Execute(true);
}
