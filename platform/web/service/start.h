#pragma once
// TIWStart: the start routine of the stand-alone server.
//
// Execute creates the registered server controller (its settings from its form
// description), starts the HTTP server on the configured address (by default
// Settings.Port on all IPv4 addresses),
// and shows the console server window: the title and version (by default the
// controller's AppName, Description and Version), the address to open, and the number of live sessions
// (rewritten in place on a terminal; otherwise one line when the count has changed, at most once a
// minute). Events (started, stopping, stopped, 5xx answers, the session cap,
// and with AccessLog every request) go to the event log (log.h); with
// MetricsListen the metrics (metrics.h) are served there.
// It serves until SIGINT or SIGTERM (SIGHUP is logged and ignored); then it
// drains, in steps
// (TWebServer): /healthz fails at once while everything else is served for the
// lame-duck time; then, unless the sessions are handed over
// (Server.HandOverOnDrain), the sessions held here go on being served until
// they have been quiet for the lame-duck time (or the drain limit is one
// lame-duck time away), and /healthz says it is leaving for one more lame-duck
// time; then it stops accepting and lets the requests being served finish,
// until none is left; with the sessions handed over, those whose last write
// the session store did not take are written once more, and it waits until
// they are stored. All of it within the drain limit, and a second signal
// ends the wait at once; requests still
// running then are cut (TWebServer::Cut) and answered with 503. Then it ends
// and frees every session, and returns 0.
//
// An exception that escapes (no controller class registered, a setting the
// platform refuses, the port in use: "Could not bind socket. Address and port
// already in use." followed by the address and ListenSetting) is appended as "yyyy-mm-dd
// hh:nn:ss.zzz <message>" to
// "<program name>.log" in the program's folder (when it can be written; never
// under systemd, where stderr is the journal: INVOCATION_ID or JOURNAL_STREAM
// set), printed on stderr, and Execute returns 1. Call from the main thread,
// once, after module initialisation.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/web/http/server.h"

// How the start routine runs the server.
struct TIWStartOptions {
    // Server.Port -1 keeps the controller's Port.
    web::TServerOptions Server;
    // How long a stop waits for the requests being served before it cuts them.
    std::chrono::milliseconds DrainLimit = std::chrono::seconds(30);
    // How long a stop goes on serving as before while /healthz fails, so that
    // a balancer's checks see it before any connection is refused; without a
    // hand-over also how long the sessions must be quiet before it stops
    // accepting. Within the drain limit.
    std::chrono::milliseconds LameDuck = std::chrono::seconds(2);
    // Where /metrics is served; none: nowhere.
    std::optional<web::TEndpoint> MetricsListen;
    // A log line for every request.
    bool AccessLog = false;
    // The setting that names Server's address and port, for the message when
    // it cannot listen there (empty: none).
    std::string ListenSetting;
    // The program's name and version in the server window (empty: the
    // controller's AppName and Version), and what else the "started" line
    // says about it, in order.
    std::string Title;
    std::string Version;
    std::vector<std::pair<std::string, std::string>> About;
};

class TIWStart {
  public:
    static int Execute(bool aForceGUI);

    // How the server is to run, set before Execute (unset: the controller's
    // Port on 0.0.0.0, no proxy trusted, readiness always true, a 30 s drain).
    static void Configure(TIWStartOptions options);

    // For an error before Execute (an invalid setting, say): reported as an
    // error escaping Execute is, on stderr and in the log file.
    static void ReportStartError(const std::string& message);
};
