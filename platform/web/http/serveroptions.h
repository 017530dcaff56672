#pragma once
// What a web server is given: where it listens, the limits that keep one
// client from taking the others' share, the hooks of the layers around it
// (access log, metrics, routes of their own, the session store) and the page
// of a new session. TWebServer (server.h) takes them, and the site it holds
// (session/site.h) reads them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rtl/clock.h"
#include "platform/rtl/memory.h"
#include "platform/web/form/appform.h"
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
    // How much the process keeps for reuse and how freed memory leaves it: the
    // server makes it the process's as it starts (rtl::SetMemoryPolicy).
    rtl::TMemoryPolicy Memory;

    // Hooks for the layers around the server; each may be left empty.
    // Answers a request before the site's own routes (nullopt: not one of
    // its routes). Runs on an I/O thread, so it must not block.
    std::function<std::optional<TResponse>(const TRequest&)> Route;
    // True for a further peer whose connections are not counted per address
    // (besides TrustedProxies).
    std::function<bool(const std::string& peer)> UncountedPeer;
    // The session store, started; null: sessions live in this process only.
    // The server's I/O threads serve its connections from the server's start
    // (TSessionStore::RunOn), and the server stops it when it stops.
    std::shared_ptr<TSessionStore> SessionStore;
    // Where the server's own events go, one line each (a request that failed);
    // empty: stderr. Never given a request's fields.
    std::function<void(const std::string& line)> Log;
};

}  // namespace web
