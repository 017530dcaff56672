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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/rtl/clock.h"
#include "platform/web/form/appform.h"
#include "platform/web/form/servercontroller.h"
#include "platform/web/http/address.h"
#include "platform/web/http/request.h"
#include "platform/web/service/health.h"

namespace web {

class TSessionStore;

struct TServerLimits {
    std::size_t HeaderLimit = 8 * 1024;
    std::size_t BodyLimit = 64 * 1024;
    std::chrono::milliseconds RequestReadTime{10'000};
    std::chrono::milliseconds IdleKeepAlive{10'000};
    // Every limit "per address" below counts per client: an IPv4 address, or
    // the IPv6 network of this many bits (address.h, ClientOf), as one machine
    // or household is handed a whole /64.
    int ClientPrefixV6 = 64;
    // Open connections; at the cap a new one closes the connection that has
    // been quiet the longest (idle between requests, or still sending its
    // header), else it is closed at once.
    std::size_t MaxConnections = 4096;
    // Open connections per client; behind a trusted proxy, requests being
    // served per forwarded client (one past it gets 503).
    std::size_t MaxConnectionsPerAddress = 256;
    // Sessions. At the cap a new session ends, in turn: expired ones; the
    // longest-idle never-logged-in session of the client holding the most (the
    // new session's own client when it holds as many); the longest-idle
    // never-logged-in session; the longest-idle logged-in session of the
    // client holding the most, when it holds more than an even share. Else 503.
    std::size_t MaxSessions = 10'000;
    // Sessions that never logged in, per client; a new one past it ends the
    // client's longest idle.
    std::size_t MaxAnonymousSessionsPerAddress = 64;
    // Logged-in sessions per client (a shared ward PC holds several); a login
    // past it ends the client's longest-idle logged-in session.
    std::size_t MaxLoggedInSessionsPerAddress = 256;
    // Events (which may wait minutes on the back end) running at once; past it
    // an event is refused at once with 503 rather than queued.
    std::size_t MaxEventsRunning = 512;
    // Events running at once per client (by its session's client); past it the
    // client's event gets the same 503 while other clients' events run.
    std::size_t MaxEventsPerAddress = 64;
    // Characters (16-bit codes) in one posted edit's text; a longer one gets 413
    // and nothing of the post is kept.
    std::size_t MaxEditLength = 1024;
    // Requests of one session running or waiting for its lock; past it a request
    // gets 503 at once, so one browser (a reload loop during a slow exchange,
    // say) cannot tie up the workers.
    std::size_t MaxRequestsPerSession = 4;
    int IoThreads = 2;
};

// One answer as the access log and the metrics see it: no header, cookie or
// body of the request.
struct TAnswerRecord {
    std::string_view Method;
    std::string_view Path;     // the target without its query
    std::string_view Browser;  // the browser's address (forwarded.h)
    int Status = 0;
    std::size_t Bytes = 0;            // of the body
    std::chrono::nanoseconds Took{};  // from the complete request to the answer
    // A 503 of overload (the server, a session or the session list busy), not of a stop.
    bool Busy = false;
};

struct TServerOptions {
    std::string Address = "0.0.0.0";  // IPv4 or IPv6 address to listen on
    int Port = -1;                    // -1: the controller's Settings.Port; 0: any free port
    // Peers whose X-Forwarded-For and X-Forwarded-Proto are believed (forwarded.h);
    // their connections are not counted per address.
    TCidrList TrustedProxies;
    // Every session cookie carries Secure (else only when a trusted proxy says https).
    bool CookieSecure = false;
    // What /readyz asks; empty: always ready.
    TReadiness::Probe ReadinessProbe;
    // The sessions are kept elsewhere too (a session store): a stop hands them
    // over, /healthz answering Leaving (health.h) from its start, rather than
    // Draining.
    bool HandOverOnDrain = false;
    // Run by Cut, before the requests still running are answered with 503.
    std::function<void()> OnCut;
    // Told of every answer to a complete request, on the thread that made it,
    // just before it is sent (for the access log and metrics).
    std::function<void(const TAnswerRecord&)> OnAnswer;
    // Told when a new session is refused because the session list is full.
    std::function<void(std::string_view browser)> OnSessionCap;
    // Told of every request refused before it reached the site (header or body
    // too large, malformed, badly framed), with the reason in a word
    // ("header_too_large", "body_too_large", "malformed", "framing",
    // "other_server", "no_room"), its status and the connection's peer.
    std::function<void(std::string_view reason, int status, std::string_view peer)> OnRefusal;
    TServerLimits Limits;
    // Clock of the sessions' idle time; null: rtl::SystemClock(). Must outlive the server.
    const rtl::Clock* Clock = nullptr;
    // The page of a new session; empty: the one registered by SetAsMainForm.
    TIWFormFactory MainForm;
    // How often idle sessions are looked for (SweepIdleSessions also runs on demand).
    std::chrono::milliseconds SweepInterval{1'000};
    // Events run on worker threads, each blocking its thread while it waits,
    // rather than on the I/O threads.
    bool EventsOnWorkers = false;

    // Hooks for the layers around the server; each may be left empty.
    // Answers a request before the site's own routes (nullopt: not one of
    // its routes). Runs on an I/O thread, so it must not block.
    std::function<std::optional<TResponse>(const TRequest&)> Route;
    // True for a further peer whose connections are not counted per address
    // (besides TrustedProxies).
    std::function<bool(const std::string& peer)> UncountedPeer;
    // The session store, started; null: sessions live in this process only.
    // The server stops it when it stops.
    std::shared_ptr<TSessionStore> SessionStore;
    // Where the server's own events go, one line each (a request that failed);
    // empty: stderr. Never given a request's fields.
    std::function<void(const std::string& line)> Log;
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
