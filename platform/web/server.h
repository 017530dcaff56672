#pragma once
// web::TWebServer: the HTTP/1.1 server with its session list. TIWStart runs one
// for the program; tests and benchmarks run their own on a loopback address.
//
// Requests are read on a small pool of I/O threads; each complete request is
// then served start to end on a worker thread of its own (the pool grows up to
// Limits.MaxWorkers, later requests wait for a free worker; workers stay until
// Stop), so a handler that blocks delays no other session. Requests of one session run one at a
// time under the session's lock.
//
// Answers: GET and POST only (else 405); a header over HeaderLimit 431; a body
// over BodyLimit 413; a request not read within RequestReadTime, or a
// keep-alive connection idle for IdleKeepAlive, is closed; connections past
// MaxConnections are closed at once; a new session past MaxSessions gets a 503
// page (existing sessions are unaffected), and so does a request of a session
// that already has MaxRequestsPerSession running or waiting. Every answer
// carries Cache-Control: no-store, X-Content-Type-Options: nosniff,
// Referrer-Policy: no-referrer and a Content-Security-Policy with no inline
// script and frame-ancestors 'none'.
//
// Routes: GET and HEAD "/healthz" and "/readyz" (health.h; never a session);
// GET "/" the session's page (a new session when the request has no
// valid session cookie); POST "/" an event; GET <InternalFilesURL>velmora.js,
// <InternalFilesURL>velmora-web.css, <InternalFilesURL>img/<hash>.gif and the
// files of files.h; anything else 404.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/rtl/clock.h"
#include "platform/web/address.h"
#include "platform/web/appform.h"
#include "platform/web/health.h"
#include "platform/web/servercontroller.h"

namespace web {

struct TServerLimits {
    std::size_t HeaderLimit = 8 * 1024;
    std::size_t BodyLimit = 64 * 1024;
    std::chrono::milliseconds RequestReadTime{10'000};
    std::chrono::milliseconds IdleKeepAlive{10'000};
    std::size_t MaxConnections = 4096;
    std::size_t MaxSessions = 10'000;
    std::size_t MaxWorkers = 1024;
    // Requests of one session running or waiting for its lock; past it a request
    // gets 503 at once, so one browser (a reload loop during a slow exchange,
    // say) cannot tie up the workers.
    std::size_t MaxRequestsPerSession = 4;
    int IoThreads = 2;
};

struct TServerOptions {
    std::string Address = "0.0.0.0";  // IPv4 or IPv6 address to listen on
    int Port = -1;                    // -1: the controller's Settings.Port; 0: any free port
    // Peers whose X-Forwarded-For and X-Forwarded-Proto are believed (forwarded.h).
    TCidrList TrustedProxies;
    // Every session cookie carries Secure (else only when a trusted proxy says https).
    bool CookieSecure = false;
    // What /readyz asks; empty: always ready.
    TReadiness::Probe ReadinessProbe;
    TServerLimits Limits;
    // Clock of the sessions' idle time; null: rtl::SystemClock(). Must outlive the server.
    const rtl::Clock* Clock = nullptr;
    // The page of a new session; empty: the one registered by SetAsMainForm.
    TIWFormFactory MainForm;
    // How often idle sessions are looked for (SweepIdleSessions also runs on demand).
    std::chrono::milliseconds SweepInterval{1'000};
};

class TWebServer {
  public:
    // Listens at once. Throws rtl::Exception "Could not bind socket. Address and
    // port already in use." when the port is taken, or another rtl::Exception
    // naming the failure. The controller must outlive the server.
    TWebServer(TIWServerControllerBase& controller, TServerOptions options);
    ~TWebServer();  // Stop()
    TWebServer(const TWebServer&) = delete;
    TWebServer& operator=(const TWebServer&) = delete;

    // Stops accepting, closes every connection, waits for requests in progress,
    // then ends and frees every session. noexcept; safe to call twice.
    void Stop() noexcept;

    int Port() const;                  // the port listened on
    std::size_t SessionCount() const;  // live sessions
    // Ends every session idle (by the clock) for at least SessionTimeout minutes
    // and not serving a request; returns how many ended.
    std::size_t SweepIdleSessions();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
