// velmora-demo-backend: a stand-in results server with demo patients, for trying
// Velmora out and for its tests. Settings come from the environment:
//   VELMORA_DEMO_ADDRESS   address to listen on (default 127.0.0.1), port 24150
//   VELMORA_DEMO_USER      demo login (default demo)
//   VELMORA_DEMO_PASSWORD  demo password (default demo)
//   VELMORA_DEMO_DB        patient file (default velmora-demo.db beside the program)
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "demo-backend/server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: velmora-demo-backend\n"
    "A stand-in Dorvanta results server with demo patients, on port 24150.\n"
    "Environment: VELMORA_DEMO_ADDRESS (default 127.0.0.1), VELMORA_DEMO_USER and\n"
    "VELMORA_DEMO_PASSWORD (default demo / demo), VELMORA_DEMO_DB (default\n"
    "velmora-demo.db beside the program). SIGINT or SIGTERM stop it.\n";

// An unset variable gives the default; a set but empty one is a mistake.
std::string Setting(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return fallback;
    if (*value == '\0')
        throw demo::ServerError(std::string(name) + " is set but empty");
    return value;
}

std::string DefaultDbPath(const char* argv0) {
    std::error_code ec;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        program = std::filesystem::absolute(argv0, ec);
    return (program.parent_path() / "velmora-demo.db").string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string_view arg = argv[1];
        const bool help = arg == "--help" || arg == "-h";
        (help ? std::cout : std::cerr) << kUsage;
        return help ? 0 : 2;
    }
    // Blocked before any thread starts, so every thread inherits the mask and the
    // signals reach only the sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        demo::ServerConfig config;
        config.Address = Setting("VELMORA_DEMO_ADDRESS", "127.0.0.1");
        config.Credentials.User = Setting("VELMORA_DEMO_USER", "demo");
        config.Credentials.Password = Setting("VELMORA_DEMO_PASSWORD", "demo");
        config.DbPath = Setting("VELMORA_DEMO_DB", DefaultDbPath(argv[0]));

        demo::DemoServer server(config);
        server.Start();
        const demo::PatientStore& store = server.Store();
        std::cout << "velmora-demo-backend: listening on " << server.Address() << ":"
                  << server.Port() << ", demo login " << config.Credentials.User << " / "
                  << config.Credentials.Password << ", " << store.PatientCount() << " patients in "
                  << config.DbPath;
        if (store.Created()) {
            std::cout << " (created in " << store.CreationTime().count() / 1000 << " ms)";
        }
        std::cout << std::endl;

        int received = 0;
        sigwait(&stopSignals, &received);
        server.Stop();
        std::cout << "velmora-demo-backend: stopped" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "velmora-demo-backend: " << e.what() << std::endl;
        return 1;
    }
}
