#pragma once
// web::TSite: what the server answers, apart from the I/O: the session list,
// the page and event routes, the built-in files, and the order in which one
// session's requests are served.
//
// Submit takes a request and calls its reply once with the answer: at once on
// the calling thread for whatever cannot block (files, refusals, a new
// session, a page), or later, after the session's earlier requests, and for an
// event as a task of the event loop (suspended at its exchange's waits) or on a
// worker thread. Without either (Handle), events run on the calling thread too.
//
// With a session store (TServerOptions::SessionStore; sitestore.cpp), a request
// that changed its session is answered once the change is stored, or once the
// store's time limit has passed; a request for a session this instance does
// not hold waits, holding no thread, for the store to hand it over (one load
// for all the requests that wait for it). Handle is then not for such requests.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/net/looptasks.h"
#include "platform/rtl/clock.h"
#include "platform/web/form/application.h"
#include "platform/web/http/request.h"
#include "platform/web/http/server.h"
#include "platform/web/service/health.h"
#include "platform/web/session/workers.h"

namespace web {

// Headers every answer carries (Cache-Control, nosniff, CSP, Referrer-Policy).
void AddStandardHeaders(TResponse& response);
// A short page of the platform's own (render.h's notice) with the standard
// headers: what happened, in the title and the text, and a link back to the
// page ("/"), named by linkText.
TResponse ErrorResponse(int status, std::string_view title, std::string_view text,
                        std::string_view linkText = "Back to the page");

// The application's part of the look of every such page: the heading it shows
// above the notice and the URL of its style sheet (empty: none), linked after
// the platform's own. Set during start-up, before the server starts; a later
// call replaces the earlier one.
void SetNoticeLook(std::string heading, std::string styleSheetURL);

class TSite;
class TSession;
class TSessionStore;
struct TLoadResult;
enum class TWriteResult;

// With a session store: what is known of a session's entry there. Guarded by
// Lock; written by the session's own requests and by the store's callbacks.
struct TStoreCopy {
    std::mutex Lock;
    std::string Key;              // the key last stored under; empty: none yet
    std::uint64_t Fence = 0;      // this instance's fence on the entry
    std::uint64_t Seq = 0;        // the sequence number of the last write sent
    std::string Plain;            // the last snapshot taken
    bool Unstored = false;        // the last snapshot is not known to be stored
    std::uint64_t CheckedGap = 0; // the store's gap count when last checked
    std::int64_t SnapshotMs = 0;  // the wall time the last snapshot holds
};

// Called once with a request's answer, on whichever thread served it. It must
// not throw.
using TReply = std::function<void(TResponse&&)>;

// One of a session's requests, running or waiting, counted against the
// session's limit and keeping the session from its idle end; the count is given
// back when the ticket goes, on every path.
class TSessionTicket {
  public:
    TSessionTicket() = default;
    TSessionTicket(TSite* site, std::shared_ptr<TSession> session)
        : site_(site), session_(std::move(session)) {}
    TSessionTicket(TSessionTicket&& other) noexcept = default;
    TSessionTicket& operator=(TSessionTicket&& other) noexcept;
    ~TSessionTicket();
    explicit operator bool() const { return session_ != nullptr; }
    const std::shared_ptr<TSession>& Session() const { return session_; }

  private:
    void Reset() noexcept;
    TSite* site_ = nullptr;
    std::shared_ptr<TSession> session_;
};

// A request of a known session, waiting for its turn or being served.
struct TSessionJob {
    TRequest Request;
    TReply Reply;
    std::string CookieId;  // the id the request came with
    bool Event = false;    // a POST, which may block
    TSessionTicket Ticket;
    std::shared_ptr<TSession> Made;  // a session this request started in its place
};

class TSession {
  public:
    TSession(std::string id, std::string token, rtl::String ip, std::string address)
        : Id(std::move(id)),
          Token(std::move(token)),
          App(std::move(ip)),
          Address(std::move(address)) {}

    // Written only by the session's own requests, under the site's list lock.
    std::string Id;
    std::string Token;  // renewed with Id
    TIWApplication App;
    // The client it is counted under: its browser's address, or that
    // address's IPv6 network (TServerLimits::ClientPrefixV6).
    const std::string Address;
    std::atomic<bool> Ended{false};

    // Guarded by the site's list lock.
    std::size_t Requests = 0;  // tickets held: running or waiting
    rtl::MonoTime LastEnd{};
    bool LoggedIn = false;  // has renewed its id
    bool Idle = false;      // in the site's idle list of its kind, at IdleAt
    std::list<TSession*>::iterator IdleAt;
    bool Counted = false;  // in its client's list of its kind, at AddressAt
    std::list<TSession*>::iterator AddressAt;
    std::string StoreKey;  // with a store: the key of Id there

    // With a store: set by a request that changed the session, cleared when
    // the change is sent to the store; touched only by its own requests.
    bool Changed = false;
    std::shared_ptr<TStoreCopy> Copy;

    // The queue of its requests; guarded by QueueLock.
    std::mutex QueueLock;
    bool Running = false;  // one of its requests is being served
    std::list<TSessionJob> Pending;

    // TIWApplication's inner state, for the site.
    std::unique_ptr<TIWAppForm>& Form() { return App.form_; }
    std::vector<rtl::String>& Messages() { return App.messages_; }
    bool TakeRenewRequest() { return std::exchange(App.renewId_, false); }
};

class TSite {
  public:
    // Where events run: as tasks (which Submit's caller, a thread of their
    // loop, starts), else on workers, else on the calling thread. Each given
    // must outlive the site.
    TSite(TIWServerControllerBase& controller, const TServerOptions& options,
          TWorkerPool* workers = nullptr, net::TLoopTasks* tasks = nullptr);
    ~TSite();

    void Submit(TRequest request, TReply reply) noexcept;
    // Serves one request start to end on the calling thread (a site without workers).
    TResponse Handle(const TRequest& request);

    // From now on /healthz answers that the process is stopping (health.h):
    // Draining or Leaving.
    void SetDraining(THealth health) { health_ = health; }
    std::size_t SessionCount() const;
    std::size_t WaitingRequests() const { return waiting_.load(); }
    std::size_t EventsRunning() const { return eventsRunning_.load(); }
    std::size_t SweepIdleSessions();
    // No queued request is served after it; the running ones end as they do.
    void Stop() noexcept;
    void EndAllSessions() noexcept;
    // With a session store (server.h): every session whose last write the
    // store did not take is written once more; how many are not yet stored.
    void WriteUnstored() noexcept { Rewrite(false); }
    std::size_t Unstored() const;

  private:
    friend class TSessionTicket;
    using SessionPtr = std::shared_ptr<TSession>;
    using Ended = std::vector<SessionPtr>;  // freed by the caller, outside the list lock

    // An answer now, or none when the request was queued for its session.
    // resolved: the store has been asked for its session already.
    std::optional<TResponse> Dispatch(TRequest& request, TReply& reply, bool resolved = false);
    void Resume(TRequest request, TReply reply, bool resolved = true) noexcept;
    // A ticket of the live session of that id; empty when there is none. busy:
    // it has Limits.MaxRequestsPerSession tickets out, and this one is refused.
    TSessionTicket Enter(const std::string& id, bool& busy);
    void Release(TSession& session) noexcept;
    // Serves the front job of batch and then the session's queue, on this
    // thread, until the queue is empty or an event goes on as a task or on a worker.
    void Drive(std::list<TSessionJob> batch) noexcept;
    // claimed: the job holds an event place, given back with its answer.
    void Serve(TSessionJob& job, bool claimed) noexcept;
    // Sends the answer, its session cookie marked Secure when the request asks,
    // with Retry-After on a 503 that has none.
    static void Send(const TReply& reply, const TRequest& request, TResponse&& response) noexcept;
    // Moves the session's next queued job into batch; false (and the session no
    // longer running) when there is none, or when stopping.
    bool Next(TSession& session, std::list<TSessionJob>& batch) noexcept;
    void Abandon(TSession& session) noexcept;
    TResponse Answer(TSessionJob& job);

    TResponse Page(TSession& session);
    // made: the new session, when one was started.
    TResponse NewSession(const TRequest& request, std::shared_ptr<TSession>* made = nullptr);
    // Makes the session's page, as for a new session; throws what making it throws.
    void StartPage(TSession& session);
    TResponse Event(TSession& session, const TRequest& request);
    TResponse RenderFor(TSession& session);
    void FinishResponse(TSession& session, TResponse& response);
    TResponse File(const std::string& path);
    static TResponse SessionEnded();
    static TResponse BusyResponse();
    static TResponse ServerBusyResponse();
    // The 500 for what escaped the serving of a request, logged; never throws.
    TResponse Failure(std::string_view route, std::string_view kind, const char* type) noexcept;
    template <class F>
    TResponse Guarded(std::string_view route, F&& serve) noexcept;
    void Log(const std::string& line) noexcept;

    // The caller holds listLock_ for these.
    bool IsExpired(const TSession& session, rtl::MonoTime now) const;
    // tombstone: with a store, the session's entry there ends too.
    void EndLocked(TSession& session, Ended& ended, bool tombstone = true);
    // Puts a session in its client's list of its kind (last, as the one idle
    // the shortest), or takes it out.
    void CountLocked(TSession& session);
    void UncountLocked(TSession& session);
    void TakeExpiredLocked(rtl::MonoTime now, Ended& ended);
    // At the session cap: ends a session to make room for one of client's, by
    // the order TServerLimits::MaxSessions states; false when none may end.
    bool MakeRoomLocked(const std::string& client, Ended& ended);
    // An event place, counted in all and for the client; false when either is
    // full (the event then gets the busy page). Given back with GiveEventPlace.
    bool TakeEventPlace(const std::string& client) noexcept;
    void GiveEventPlace(const std::string& client) noexcept;

    // With a store (sitestore.cpp). Keep stores the session's change and then
    // calls send; the others are the store's side of a request and its hooks.
    void Keep(const SessionPtr& session, std::function<void()> send) noexcept;
    void Settled(const std::weak_ptr<TSession>& session, const std::string& key, std::uint64_t seq,
                 TWriteResult result) noexcept;
    void Load(const std::string& id, TRequest& request, TReply& reply);
    void Loaded(const std::string& key, const std::string& id, TLoadResult&& result) noexcept;
    void Verify(TSessionTicket ticket, TRequest& request, TReply& reply);
    SessionPtr Restore(const std::string& id, const std::string& key, TLoadResult& result,
                       const std::string& address);
    std::optional<std::string> Snapshot(TSession& session);
    const TSession& Pristine();
    void Rewrite(bool all) noexcept;
    // A page request of a session whose stored request time is a minute old
    // changes it: the idle end is judged by that time on every instance.
    void Touch(TSession& session);
    void TakenElsewhere(const std::string& key) noexcept;
    void SetStoreKeyLocked(TSession& session);
    void StartStore();
    void StopStore() noexcept;

    TIWServerControllerBase& controller_;
    const TServerOptions& options_;
    const rtl::Clock& clock_;
    TWorkerPool* workers_;
    net::TLoopTasks* tasks_;
    std::chrono::milliseconds timeout_;
    std::atomic<bool> stopping_{false};
    std::atomic<THealth> health_{THealth::Serving};
    TReadiness readiness_;
    std::atomic<std::size_t> waiting_{0};
    std::atomic<std::size_t> eventsRunning_{0};
    mutable std::mutex listLock_;
    std::map<std::string, SessionPtr, std::less<>> sessions_;
    // Sessions with no request, in the order their last request ended.
    std::list<TSession*> idleAnonymous_;
    std::list<TSession*> idleLoggedIn_;
    // What each client holds, each list the session idle the longest first.
    struct TClientShare {
        std::list<TSession*> anonymous;  // never logged in
        std::list<TSession*> loggedIn;
        std::size_t Total() const { return anonymous.size() + loggedIn.size(); }
    };
    std::unordered_map<std::string, TClientShare> clients_;
    // Events running per client.
    std::mutex eventsLock_;
    std::unordered_map<std::string, std::size_t> eventsByClient_;

    // With a session store.
    TSessionStore* store_ = nullptr;
    // Sessions by their key in the store; guarded by listLock_.
    std::unordered_map<std::string, TSession*> byStoreKey_;
    // Requests waiting for a load, by key; guarded by listLock_.
    struct TWaiting {
        TRequest Request;
        TReply Reply;
    };
    std::unordered_map<std::string, std::vector<TWaiting>> loading_;
    std::atomic<std::size_t> unstored_{0};
    std::mutex pristineLock_;
    std::unique_ptr<TSession> pristine_;
};

}  // namespace web
