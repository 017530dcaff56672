#pragma once
// web::TWebServer: the HTTP/1.1 server with its session list. TIWStart runs one
// for the program; tests and benchmarks run their own on a loopback address.
//
// Threads: requests are read and answered on a small pool of I/O threads. A
// request that cannot block (a page, a file, a new session, a refusal) is served
// there at once. An event, which may run a back-end exchange, runs there too,
// as a task that is suspended at each wait of its exchange and resumed when the
// back end answers (net::TLoopTasks), so that a waiting exchange holds no thread;
// with EventsOnWorkers it runs on a worker thread that may block for minutes
// instead. At most Limits.MaxEventsRunning run at once, and an event past that
// gets a 503 "busy" page at once. The requests of one
// session are served one at a time, in order of arrival: one that arrives while
// its session serves another waits in the session's queue, holding no thread.
// Different sessions are served at the same time.
//
// Answers: GET and POST only (else 405); no answer to HEAD carries a body; an
// absolute-form target is served as its path when it names the server the Host
// field names, else 400; a header over HeaderLimit 431; a body
// over BodyLimit 413; a Transfer-Encoding whose last coding is not chunked, and
// an HTTP/1.1 request without exactly one Host, 400 and the connection closed;
// a request not read within RequestReadTime, or a keep-alive connection idle for
// IdleKeepAlive, is closed; the limits on connections, sessions and events are
// kept per client as well as in all (TServerLimits says how each gives way). A
// request of a session that already has MaxRequestsPerSession running or
// waiting gets 503. An event whose browser has closed its connection (or shut
// down its sending side) before the event's turn came is not run, and nothing
// is sent. Every 503 carries
// Retry-After. An exception or allocation failure that leaves the serving of a
// request is that request's 500, logged without any of the request's fields.
// Every answer carries Cache-Control: no-store, X-Content-Type-Options: nosniff,
// Referrer-Policy: no-referrer and a Content-Security-Policy with no inline
// script and frame-ancestors 'none'.
//
// Routes: GET and HEAD "/healthz" and "/readyz" (health.h; never a session;
// readiness, which may wait on the back end, is answered on a worker, and says
// why it is not ready only to loopback and the trusted proxies);
// then Options.Route; then GET "/" the session's page (a new session
// when the request has no valid session cookie, or several); POST "/" an event;
// GET <InternalFilesURL>velmora.js, <InternalFilesURL>velmora-web.css,
// <InternalFilesURL>img/<hash>.gif and the files of files.h; anything else 404.
#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/web/form/servercontroller.h"
#include "platform/web/http/serveroptions.h"

namespace web {

class TWebServer {
  public:
    // Listens at once. Throws rtl::Exception "Could not bind socket. Address and
    // port already in use." when the port is taken, or another rtl::Exception
    // naming the failure. The controller must outlive the server.
    TWebServer(TIWServerControllerBase& controller, TServerOptions options);
    ~TWebServer();  // Stop()
    TWebServer(const TWebServer&) = delete;
    TWebServer& operator=(const TWebServer&) = delete;

    // The graceful stop, in steps. BeginDrain: /healthz answers that the
    // process is stopping (Draining, or Leaving with HandOverOnDrain);
    // everything else is served as before, new connections and keep-alive
    // included, so that a balancer learns of the stop before any connection
    // is refused. Quiet(d): no request is being served (health checks aside)
    // and none was begun or answered within d. Leave: /healthz answers
    // Leaving from now on, and all else is served as before. StopAccepting: the listener
    // closes (connections the system has already completed are still
    // served), idle keep-alive connections close, and every answer from now on
    // carries Connection: close; requests being served go on. Drained: no
    // connection is left. Cut: for requests still running at the drain limit:
    // OnCut runs (the program ends its exchanges there), every answer from now
    // on is a 503 page, and it waits up to `grace` for those answers to go out.
    // All noexcept; each safe to call more than once, each implies the steps
    // before it.
    void BeginDrain() noexcept;
    bool Quiet(std::chrono::milliseconds quietFor) const noexcept;
    void Leave() noexcept;
    void StopAccepting() noexcept;
    bool Drained() const noexcept;
    void Cut(std::chrono::milliseconds grace) noexcept;
    // With a session store, the last step of a stop that hands its sessions
    // over: WriteUnstored writes once more every session whose last write the
    // store did not take (it was down, slow or full), and Unstored counts the
    // sessions not yet known to be stored (0 without a store), for the stop
    // to wait on.
    void WriteUnstored() noexcept;
    std::size_t Unstored() const;

    // Stops accepting, closes every connection, waits for requests in progress,
    // then ends and frees every session. noexcept; safe to call twice.
    void Stop() noexcept;

    int Port() const;                  // the port listened on
    std::size_t SessionCount() const;  // live sessions
    // Requests waiting in their session's queue for an earlier one to end.
    std::size_t WaitingRequests() const;
    // Events running now.
    std::size_t EventsRunning() const;
    // Open connections that are quiet: idle between requests or still sending
    // a header (those that make room, the quietest first, at the connection cap).
    std::size_t QuietConnections() const;
    // For a watchdog: true when the I/O threads ran, within `within` of now,
    // the beat an earlier call posted to them (so false when every one of them
    // is stuck); posts the next beat. Call more often than `within`.
    bool IoThreadsAnswering(std::chrono::milliseconds within) noexcept;
    // Ends every session idle (by the clock) for at least SessionTimeout minutes
    // and not serving a request; returns how many ended. When many ended, their
    // memory goes back to the system: the idle event workers end and new I/O
    // threads take over from the old ones first, so that no thread keeps freed
    // blocks cached among theirs; requests wait meanwhile, well under a
    // millisecond. Runs by itself every SweepInterval.
    std::size_t SweepIdleSessions();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
