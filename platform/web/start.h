#pragma once
// TIWStart: the start routine of the stand-alone server.
//
// Execute creates the registered server controller (its settings from its form
// description), starts the HTTP server on the configured address (by default
// Settings.Port on all IPv4 addresses),
// and shows the console server window: AppName, Description, Version, the
// address to open, and the number of live sessions (rewritten in place on a
// terminal; otherwise one line when the count has changed, at most once a
// minute). It serves until SIGINT or SIGTERM: then it stops accepting, ends and
// frees every session, and returns 0.
//
// An exception that escapes (no controller class registered, a setting the
// platform refuses, the port in use: "Could not bind socket. Address and port
// already in use.") is appended as "yyyy-mm-dd hh:nn:ss.zzz <message>" to
// "<program name>.log" in the program's folder, printed on stderr, and Execute
// returns 1. Call from the main thread, once, after module initialisation.
#include "platform/web/server.h"

class TIWStart {
  public:
    static int Execute(bool aForceGUI);

    // How the server is to run, set before Execute (unset: the controller's
    // Port on 0.0.0.0, no proxies trusted, readiness always true). Options.Port
    // -1 keeps the controller's Port.
    static void Configure(web::TServerOptions options);
};
