// The server that `make bench` measures from outside: Velmora as the program
// builds it (its modules started the same way, the same server controller,
// page and server defaults), listening on a loopback address and port of the
// caller's choosing, with an idle clock the caller can move on so that sessions
// end at once instead of after SessionTimeout minutes.
//
//   velmora_bench_server ADDRESS PORT
//
// Prints "listening PORT" once it serves. Then reads commands, one a line, on
// standard input: "end-sessions" moves the idle clock past SessionTimeout,
// sweeps, and answers "ended N left M"; "sessions" answers "sessions M".
// End of input stops the server (every session ends) and exits 0.
// With VELMORA_SESSION_STORE (and its key and password files) in the
// environment, sessions are kept in that session store too, as the program keeps them;
// VELMORA_EVENTS_ON_WORKERS=1 runs events on worker threads, as it does the program.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "app/ServerController.h"
#include "bench/support.h"
#include "main/ServiceSettings.h"
#include "platform/rtl/random.h"
#include "platform/web/http/server.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ADDRESS PORT\n", argv[0]);
        return 2;
    }
    try {
        rtl::Randomize();
        const TEnvironment env = VelmoraEnvironment();
        ConfigureModules(env);

        benchsupport::AdvancingClock clock;
        TIWServerController controller;
        controller.Activate();
        web::TServerOptions options;
        options.Address = argv[1];
        options.Port = std::atoi(argv[2]);
        options.Clock = &clock;
        const ServiceSettings settings = ReadServiceSettings(env);
        options.SessionStore = StartSessionStore(settings);
        options.EventsOnWorkers = settings.EventsOnWorkers;
        // The load generator's one client address stands for many browsers.
        options.Limits.MaxLoggedInSessionsPerAddress = 1'000'000;
        options.Limits.MaxEventsPerAddress = options.Limits.MaxEventsRunning;
        web::TWebServer server(controller, options);
        std::printf("listening %d\n", server.Port());
        std::fflush(stdout);

        std::string command;
        while (std::getline(std::cin, command)) {
            if (command == "end-sessions") {
                clock.Advance(std::chrono::minutes(controller.Settings.SessionTimeout + 1));
                const std::size_t ended = server.SweepIdleSessions();
                std::printf("ended %zu left %zu\n", ended, server.SessionCount());
            } else if (command == "sessions") {
                std::printf("sessions %zu\n", server.SessionCount());
            } else {
                std::printf("unknown command\n");
            }
            std::fflush(stdout);
        }
        server.Stop();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_bench_server: %s\n", e.what());
        return 1;
    }
}
