#pragma once
// web::TSite: what the server answers, apart from the I/O: the routes (health
// and readiness, the page, an event, a new session, the built-in files), over
// the session table (sessiontable.h) and each session's queue (sessionqueue.h).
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
// The store's side keeps its entries under the table's lock, which is why the
// site is built on the table rather than beside it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/looptasks.h"
#include "platform/web/form/servercontroller.h"
#include "platform/web/http/request.h"
#include "platform/web/http/serveroptions.h"
#include "platform/web/service/health.h"
#include "platform/web/session/session.h"
#include "platform/web/session/sessionqueue.h"
#include "platform/web/session/sessiontable.h"
#include "platform/web/session/workers.h"

namespace web {

class TSessionStore;
struct TLoadResult;
enum class TWriteResult;

class TSite final : private TSessionTable, private TJobServer {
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
    std::size_t SessionCount() const { return Count(); }
    std::size_t WaitingRequests() const { return queue_.Waiting(); }
    std::size_t EventsRunning() const { return queue_.EventsRunning(); }
    std::size_t SweepIdleSessions() { return Sweep(); }
    // No queued request is served after it; the running ones end as they do.
    void Stop() noexcept;
    void EndAllSessions() noexcept;
    // With a session store (server.h): every session whose last write the
    // store did not take is written once more; how many are not yet stored.
    void WriteUnstored() noexcept { Rewrite(false); }
    std::size_t Unstored() const;

  private:
    // An answer now, or none when the request went on to its session's queue
    // or to the store. resolved: the store has been asked for its session already.
    std::optional<TResponse> Dispatch(TRequest& request, TReply& reply, bool resolved = false);
    static void HoldClient(TRequest& request) noexcept;
    void Resume(TRequest request, TReply reply, bool resolved = true) noexcept;
    // What the queue asks of the site (TJobServer).
    void Serve(TSessionJob& job) noexcept override;
    void Refuse(TSessionJob& job, bool busy) noexcept override;
    // Sends the answer, its session cookie marked Secure when the request asks,
    // with Retry-After on a 503 that has none.
    static void Send(const TReply& reply, const TRequest& request, TResponse&& response) noexcept;
    TResponse Answer(TSessionJob& job);

    // The routes.
    std::optional<TResponse> Health(const TRequest& request, std::string_view path, TReply& reply);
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
    void StartStore();
    void StopStore() noexcept;

    TIWServerControllerBase& controller_;
    const TServerOptions& options_;
    TWorkerPool* workers_;
    std::atomic<THealth> health_{THealth::Serving};
    TReadiness readiness_;
    TSessionQueue queue_;

    // With a session store.
    std::atomic<std::size_t> unstored_{0};
    std::mutex pristineLock_;
    std::unique_ptr<TSession> pristine_;
};

}  // namespace web
