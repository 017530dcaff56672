// A session's queue and the session table together: one request of a session
// at a time, in order; every count a request holds (its ticket, its place in
// the queue, its event place) given back whether it was served, dropped by a
// stop or refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/session/sessionqueue.h"
#include "platform/web/session/sessiontable.h"
#include "tests/support/fixed_clock.h"

namespace {

using web::TSession;
using web::TSessionJob;

// Serves a job by noting its target; "/hold" waits until Open.
class Server final : public web::TJobServer {
  public:
    // running_ counts the calls now inside Serve. fetch_add returns the count from before, so
    // anything but zero means another call had not finished, and the flag stays set for
    // Overlapped. The lock alone would not show this, because the wait below lets go of it.
    void Serve(TSessionJob& job) noexcept override {
        if (running_.fetch_add(1) != 0)
            overlapped_ = true;
        {
            std::unique_lock guard(lock_);
            ++arrived_;
            changed_.notify_all();
            // The wait releases lock_, so AwaitArrivals, Served and Refused still work while
            // "/hold" is parked here. Other targets pass at once, even before Open.
            changed_.wait(guard, [&] { return open_ || job.Request.Target != "/hold"; });
            served_.push_back(job.Request.Target);
        }
        --running_;
        // Assigning empty ones gives the ticket and the event place back before Serve returns, so
        // the counts do not depend on how long the job object lives.
        job.Ticket = web::TSessionTicket();
        job.EventPlace = web::TQueueSlot();
    }
    void Refuse(TSessionJob& job, bool busy) noexcept override {
        const std::scoped_lock guard(lock_);
        refused_.push_back(job.Request.Target + (busy ? " busy" : " failed"));
    }

    // arrived_ counts jobs that entered Serve, held ones included, and never falls, so a call made
    // after the arrival returns at once.
    void AwaitArrivals(int n) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return arrived_ >= n; });
    }
    // One way: open_ is never cleared, so a later "/hold" would not wait.
    void Open() {
        const std::scoped_lock guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    // A copy taken under the lock, since other threads may still be adding to the list.
    std::vector<std::string> Served() {
        const std::scoped_lock guard(lock_);
        return served_;
    }
    std::vector<std::string> Refused() {
        const std::scoped_lock guard(lock_);
        return refused_;
    }
    bool Overlapped() const { return overlapped_; }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
    std::vector<std::string> served_;
    std::vector<std::string> refused_;
    // Atomic because both are touched outside lock_.
    std::atomic<int> running_{0};
    std::atomic<bool> overlapped_{false};
};

std::list<TSessionJob> Job(web::TSessionTicket ticket, std::string target, bool event) {
    std::list<TSessionJob> batch(1);
    batch.front().Request.Target = std::move(target);
    batch.front().Event = event;
    batch.front().Ticket = std::move(ticket);
    return batch;
}

// Sessions differ only in id and client; token and address are the same for all.
std::shared_ptr<TSession> NewSession(std::string id, std::string client) {
    return std::make_shared<TSession>(std::move(id), "token", u"127.0.0.1", std::move(client));
}

TEST(SessionQueue, ConcurrentRequestsWaitingBehindAnEventGiveTheirCountsBackServedOrDropped) {
    struct Case {
        const char* what;
        bool stop;  // stopped while the event runs
        std::vector<std::string> served;
    };
    const Case cases[] = {
        {"served in turn", false, {"/hold", "/1", "/2", "/3"}},
        {"dropped by a stop", true, {"/hold"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        web::TServerLimits limits;
        // Four is the held event plus the three pages, so the next Enter meets the limit exactly.
        limits.MaxRequestsPerSession = 4;
        limits.MaxEventsRunning = 1;
        FixedClock clock;
        web::TSessionTable table(limits, clock, std::chrono::minutes(20), nullptr);
        Server server;
        web::TSessionQueue queue(server, limits, nullptr, nullptr);
        const auto a = NewSession(std::string(32, 'a'), "127.0.0.1");
        // A second session with nothing else out, so its refusal can only come from the limit on
        // events, not from its own queue.
        const auto b = NewSession(std::string(32, 'b'), "127.0.0.2");
        web::TSessionTicket first = table.Admit(a);
        ASSERT_TRUE(first);
        // On its own thread, as this Submit does not return until Open. Waiting for the arrival
        // makes sure "/hold" is running before any page is queued behind it.
        std::thread event([&] { queue.Submit(Job(std::move(first), "/hold", true)); });
        server.AwaitArrivals(1);
        for (const char* page : {"/1", "/2", "/3"}) {
            auto entry = table.Enter(a->Id);
            ASSERT_TRUE(entry);
            // This Submit must return while "/hold" still runs. If it waited for its turn, the
            // test would never reach Open.
            queue.Submit(Job(std::move(entry).Value(), page, false));
        }
        // The running job is not counted: four are out, three wait.
        EXPECT_EQ(queue.Waiting(), 3u);
        const auto fifth = table.Enter(a->Id);
        ASSERT_FALSE(fifth);
        EXPECT_EQ(fifth.Error(), web::TSessionTable::TNoEntry::Busy) << "four requests out";
        // Another session's event finds the one event place taken.
        queue.Submit(Job(table.Admit(b), "/b", true));
        EXPECT_EQ(server.Refused(), std::vector<std::string>{"/b busy"});
        EXPECT_EQ(queue.EventsRunning(), 1u);

        // Stopped before Open, or the event could end and the pages be served before the stop took
        // hold.
        if (c.stop)
            queue.Stop();
        server.Open();
        // The lists and counts are final only after the join.
        event.join();
        EXPECT_EQ(server.Served(), c.served);
        EXPECT_EQ(queue.Waiting(), 0u);
        EXPECT_EQ(queue.EventsRunning(), 0u);
        EXPECT_EQ(a->Requests, 0u);
        EXPECT_EQ(b->Requests, 0u);
        // Room is back under the limit, and a stop of the queue leaves the session in the table.
        EXPECT_TRUE(table.Enter(a->Id));
    }
}

// Threads race to hand one session their requests: each is served once, never
// two at once, each thread's in the order it sent them, and nothing is left
// counted. Repeated, as the interleavings differ from round to round.
TEST(SessionQueue, ConcurrentRequestsOfOneSessionAreServedOneAtATimeInTheirOrder) {
    constexpr int kRounds = 200;
    constexpr int kThreads = 4;
    constexpr int kEach = 20;
    web::TServerLimits limits;
    // Equal to all the requests of a round, 4 * 20 = 80, so no Enter is refused even when every
    // one is out at once.
    limits.MaxRequestsPerSession = kThreads * kEach;
    FixedClock clock;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        web::TSessionTable table(limits, clock, std::chrono::minutes(20), nullptr);
        Server server;
        web::TSessionQueue queue(server, limits, nullptr, nullptr);
        const auto s = NewSession(std::string(32, 'c'), "127.0.0.1");
        // The ticket is a temporary and dies with this statement, so the session stays in the
        // table with no request counted when the threads start.
        ASSERT_TRUE(table.Admit(s));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    auto entry = table.Enter(s->Id);
                    ASSERT_TRUE(entry);
                    // Even numbers go as events, odd ones as pages, so both kinds share one order.
                    queue.Submit(Job(std::move(entry).Value(),
                                     std::to_string(t) + "/" + std::to_string(i), i % 2 == 0));
                }
            });
        }
        for (auto& t : threads) t.join();
        const auto served = server.Served();
        // Nothing is waited for after the joins: once the last Submit has returned, no job may be
        // left unserved.
        ASSERT_EQ(served.size(), static_cast<std::size_t>(kThreads * kEach));
        // The number each thread's next target must carry. Threads may interleave freely, but
        // "2/7" may come only after "2/6". One digit names the thread, which holds while kThreads
        // is at most 10.
        std::vector<int> next(kThreads, 0);
        for (const std::string& target : served) {
            const int t = target[0] - '0';
            EXPECT_EQ(target, std::to_string(t) + "/" + std::to_string(next[t]));
            ++next[t];
        }
        EXPECT_FALSE(server.Overlapped());
        EXPECT_EQ(queue.Waiting(), 0u);
        EXPECT_EQ(queue.EventsRunning(), 0u);
        EXPECT_EQ(s->Requests, 0u);
    }
}

}  // namespace
