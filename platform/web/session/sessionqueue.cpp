#include "platform/web/session/sessionqueue.h"

#include <exception>
#include <memory>
#include <utility>

#include "platform/web/session/hashtable.h"

namespace web {

TQueueSlot& TQueueSlot::operator=(TQueueSlot&& other) noexcept {
    if (this != &other) {
        Reset();
        queue_ = std::exchange(other.queue_, nullptr);
        client_ = other.client_;
    }
    return *this;
}

void TQueueSlot::Reset() noexcept {
    if (queue_ != nullptr)
        std::exchange(queue_, nullptr)->Give(client_);
}

TSessionQueue::TSessionQueue(TJobServer& server, const TServerLimits& limits, TWorkerPool* workers,
                             net::TLoopTasks* tasks)
    : server_(server), limits_(limits), workers_(workers), tasks_(tasks) {}

void TSessionQueue::Submit(std::list<TSessionJob> batch) noexcept {
    TSession& s = *batch.front().Ticket.Session();
    {
        const std::scoped_lock guard(s.QueueLock);
        if (s.Running) {
            // It waits: a look at its browser, taken here on the thread that
            // handed it over, tells at its turn whether anyone still waits.
            if (const auto& client = batch.front().Request.Client)
                client->Hold();
            ++waiting_;
            batch.front().Waiting = TQueueSlot(*this, nullptr);
            s.Pending.splice(s.Pending.end(), batch);
            return;
        }
        s.Running = true;
    }
    Drive(std::move(batch));
}

void TSessionQueue::Drive(std::list<TSessionJob> batch) noexcept {
    const std::shared_ptr<TSession> session = batch.front().Ticket.Session();
    TSession& s = *session;
    for (;;) {
        TSessionJob& job = batch.front();
        if (!job.Event) {
            server_.Serve(job);
        } else if (job.EventPlace = TakeEventPlace(s.Address); !job.EventPlace) {
            job.Ticket = TSessionTicket();
            server_.Refuse(job, true);
        } else if ((tasks_ != nullptr || workers_ != nullptr) && !TWorkerPool::OnWorker() &&
                   !net::TLoopTasks::InTask()) {
            // The event, with its event place, and the rest of the session's
            // queue go on as a task (here, until its exchange waits) or on a worker.
            bool posted = false;
            try {
                auto moved = std::make_shared<std::list<TSessionJob>>(std::move(batch));
                auto serve = [this, moved, session] {
                    std::list<TSessionJob> b = std::move(*moved);
                    server_.Serve(b.front());
                    b.clear();
                    if (Next(*session, b))
                        Drive(std::move(b));
                };
                posted = tasks_ != nullptr ? tasks_->Start(std::move(serve))
                                           : workers_->Post(std::move(serve));
            } catch (const std::exception&) {
                // No room to hand it over (allocation, a worker that could not start).
                posted = false;
            }
            if (!posted) {
                if (!batch.empty()) {
                    batch.front().EventPlace = TQueueSlot();
                    server_.Refuse(batch.front(), false);
                }
                batch.clear();
                std::list<TSessionJob> dropped;  // let go outside the queue's lock
                const std::scoped_lock guard(s.QueueLock);
                s.Running = false;
                dropped.swap(s.Pending);
            }
            return;
        } else {
            server_.Serve(job);
        }
        batch.clear();  // its ticket and slots are given back here, outside every lock
        if (!Next(s, batch))
            return;
    }
}

bool TSessionQueue::Next(TSession& s, std::list<TSessionJob>& batch) noexcept {
    std::list<TSessionJob> dropped;  // let go outside the queue's lock
    const std::scoped_lock guard(s.QueueLock);
    if (!s.Pending.empty() && !stopping_) {
        batch.splice(batch.end(), s.Pending, s.Pending.begin());
        batch.back().Waiting = TQueueSlot();
        return true;
    }
    s.Running = false;
    dropped.swap(s.Pending);
    return false;  // when stopping, the queued requests go unanswered
}

void TSessionQueue::Drop(TSession& s) noexcept {
    std::list<TSessionJob> dropped;  // let go outside the queue's lock
    const std::scoped_lock guard(s.QueueLock);
    dropped.swap(s.Pending);
}

TQueueSlot TSessionQueue::TakeEventPlace(const std::string& client) noexcept {
    if (eventsRunning_.fetch_add(1) >= limits_.MaxEventsRunning) {
        --eventsRunning_;
        return {};
    }
    try {
        const std::scoped_lock guard(eventsLock_);
        std::size_t& mine = eventsByClient_[client];
        if (mine < limits_.MaxEventsPerAddress) {
            ++mine;
            return TQueueSlot(*this, &client);
        }
        if (mine == 0)
            eventsByClient_.erase(client);
    } catch (const std::exception&) {
        // No room to count it: refused as busy.
    }
    --eventsRunning_;
    return {};
}

void TSessionQueue::Give(const std::string* client) noexcept {
    if (client == nullptr) {
        --waiting_;
        return;
    }
    {
        const std::scoped_lock guard(eventsLock_);
        auto it = eventsByClient_.find(*client);
        if (it != eventsByClient_.end() && --it->second == 0)
            EraseAndShrink(eventsByClient_, it);
    }
    --eventsRunning_;
}

}  // namespace web
