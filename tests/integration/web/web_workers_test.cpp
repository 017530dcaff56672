// The event workers: idle ones end on request and their threads are joined,
// busy ones go on, and no task is lost or run twice while that happens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "platform/web/session/workers.h"
#include "tests/support/threads.h"

namespace {

using namespace std::chrono_literals;

// The threads there before a test. A sanitizer's runtime may start a thread of
// its own with the process's first; that happens first.
std::vector<testsupport::ThreadEntry> ThreadsBefore() {
    std::thread([] {}).join();
    return testsupport::SettledThreads();
}

// The pool's threads: those listed now that were not there before it.
std::size_t PoolThreads(const std::vector<testsupport::ThreadEntry>& before) {
    return testsupport::ThreadsNotIn(testsupport::SettledThreads(), before).size();
}

TEST(WorkerPool, EndingIdleWorkersLeavesTheBusyOneRunningAndLaterTasksStillRun) {
    const auto before = ThreadsBefore();
    web::TWorkerPool pool(8);
    std::latch busyEntered(1);
    std::latch releaseBusy(1);
    ASSERT_TRUE(pool.Post([&] {
        busyEntered.count_down();
        releaseBusy.wait();
    }));
    busyEntered.wait();
    std::latch othersEntered(2);
    std::latch releaseOthers(1);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.Post([&] {
            othersEntered.count_down();
            releaseOthers.wait();
        }));
    }
    othersEntered.wait();
    EXPECT_EQ(PoolThreads(before), 3u) << "every worker was busy, so each task got one";

    // Once their tasks are done the two are idle; only those end.
    releaseOthers.count_down();
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (PoolThreads(before) > 1 && std::chrono::steady_clock::now() < giveUp) {
        pool.EndIdleWorkers();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(PoolThreads(before), 1u);

    releaseBusy.count_down();
    std::latch later(1);
    ASSERT_TRUE(pool.Post([&] { later.count_down(); }));
    later.wait();
    pool.Stop();
    const auto left = testsupport::ThreadsLeftSince(before);
    EXPECT_TRUE(left.empty()) << "threads left behind: " << testsupport::Describe(left);
}

TEST(WorkerPool, ConcurrentPostsWhileIdleWorkersEndRunEveryTaskOnce) {
    const auto before = ThreadsBefore();
    constexpr int kPosters = 4;
    constexpr int kTasks = 400;  // each poster's
    std::atomic<int> ran{0};
    std::latch allRan(kPosters * kTasks);
    {
        web::TWorkerPool pool(6);
        std::atomic<bool> posting{true};
        std::jthread ender([&] {
            while (posting) pool.EndIdleWorkers();
        });
        {
            std::vector<std::jthread> posters;
            for (int p = 0; p < kPosters; ++p) {
                posters.emplace_back([&] {
                    for (int i = 0; i < kTasks; ++i) {
                        pool.Post([&] {
                            ran.fetch_add(1);
                            allRan.count_down();
                        });
                        if (i % 16 == 0)
                            std::this_thread::yield();
                    }
                });
            }
        }
        allRan.wait();
        posting = false;
        ender.join();
        pool.Stop();
    }
    EXPECT_EQ(ran.load(), kPosters * kTasks);
    const auto left = testsupport::ThreadsLeftSince(before);
    EXPECT_TRUE(left.empty()) << "threads left behind: " << testsupport::Describe(left);
}

}  // namespace
