#pragma once
// web::TSessionQueue: the order in which one session's requests are served,
// and where each runs. A session serves one request at a time; one that comes
// meanwhile waits in the session's queue, holding no thread, and is served in
// turn by whichever thread ends the one before it. A page or a file is served
// on the thread that drives the queue; an event takes an event place (in all
// and for its client, TServerLimits::MaxEventsRunning, MaxEventsPerAddress)
// and, from an I/O thread, goes on with the rest of the queue as a task of the
// event loop (suspended at its exchange's waits) or on a worker. An event that
// finds no place is refused at once.
//
// Each request waiting and each event running holds a slot (session.h) that
// gives its count back when it goes, on every path.
#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/net/looptasks.h"
#include "platform/web/http/serveroptions.h"
#include "platform/web/session/session.h"
#include "platform/web/session/workers.h"

namespace web {

// What the queue asks of the site for a job. Neither may throw.
class TJobServer {
  public:
    // Answers the job; its event place, when it holds one, and its ticket are
    // let go before the answer leaves.
    virtual void Serve(TSessionJob& job) noexcept = 0;
    // Answers an event that found no event place (busy: true), or that could
    // not go on as a task or on a worker (busy: false).
    virtual void Refuse(TSessionJob& job, bool busy) noexcept = 0;

  protected:
    ~TJobServer() = default;
};

class TSessionQueue {
  public:
    // Where events run: as tasks, else on workers, else on the calling thread.
    // Each given must outlive the queue.
    TSessionQueue(TJobServer& server, const TServerLimits& limits, TWorkerPool* workers,
                  net::TLoopTasks* tasks);
    TSessionQueue(const TSessionQueue&) = delete;
    TSessionQueue& operator=(const TSessionQueue&) = delete;

    // Serves the one job of batch (a list, made before anything was moved into
    // it), at once when its session serves nothing else, else after the
    // session's earlier requests; a job that waits has its client link held
    // first (TClientLink::Hold), on the calling thread.
    void Submit(std::list<TSessionJob> batch) noexcept;
    // No queued request is served after it; the running ones end as they do,
    // and the ones waiting go unanswered.
    void Stop() noexcept { stopping_ = true; }
    bool Stopping() const noexcept { return stopping_.load(); }
    // Drops the requests waiting in the session's queue (one a stop left behind).
    static void Drop(TSession& session) noexcept;

    std::size_t Waiting() const { return waiting_.load(); }
    std::size_t EventsRunning() const { return eventsRunning_.load(); }

  private:
    friend class TQueueSlot;
    // Serves the front job of batch and then the session's queue, on this
    // thread, until the queue is empty or an event goes on as a task or on a worker.
    void Drive(std::list<TSessionJob> batch) noexcept;
    // Moves the session's next queued job into batch; false (and the session no
    // longer running) when there is none, or when stopping.
    bool Next(TSession& session, std::list<TSessionJob>& batch) noexcept;
    // An event place for the client; empty when all are taken or the client's are.
    TQueueSlot TakeEventPlace(const std::string& client) noexcept;
    void Give(const std::string* client) noexcept;

    TJobServer& server_;
    const TServerLimits& limits_;
    TWorkerPool* const workers_;
    net::TLoopTasks* const tasks_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> waiting_{0};
    std::atomic<std::size_t> eventsRunning_{0};
    // Events running per client.
    std::mutex eventsLock_;
    std::unordered_map<std::string, std::size_t> eventsByClient_;
};

}  // namespace web
