#include "platform/web/session/workers.h"

#include <algorithm>
#include <utility>

namespace web {
namespace {

thread_local bool onWorker = false;

}  // namespace

TWorkerPool::TWorkerPool(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}

TWorkerPool::~TWorkerPool() {
    Stop();
}

bool TWorkerPool::OnWorker() {
    return onWorker;
}

bool TWorkerPool::Post(std::function<void()> task) {
    Worker* free = nullptr;
    {
        const std::scoped_lock guard(lock_);
        if (stopping_)
            return false;
        if (idle_.empty()) {
            if (workers_.size() >= max_) {
                queue_.push_back(std::move(task));
                return true;
            }
            // Room for every worker in the idle list, so that a worker that
            // finishes never has to allocate to go idle.
            if (idle_.capacity() < workers_.size() + 1)
                idle_.reserve(std::max<std::size_t>(8, 2 * idle_.capacity()));
            Worker& w = workers_.emplace_back();
            try {
                w.task = std::move(task);
                w.thread = std::thread([this, &w] { Run(w); });
            } catch (...) {
                workers_.pop_back();
                throw;
            }
            return true;
        }
        free = idle_.back();
        idle_.pop_back();
        free->task = std::move(task);
    }
    // Woken outside the lock, so that the worker does not wake into a held lock.
    free->Wake();
    return true;
}

void TWorkerPool::EndIdleWorkers() noexcept {
    std::list<Worker> ended;
    {
        const std::scoped_lock guard(lock_);
        for (Worker* w : idle_) {
            const auto at = std::find_if(workers_.begin(), workers_.end(),
                                         [w](const Worker& x) { return &x == w; });
            ended.splice(ended.end(), workers_, at);
        }
        idle_.clear();
    }
    for (Worker& w : ended) w.Wake();  // with no task: the worker ends
    for (Worker& w : ended) {
        if (w.thread.joinable())
            w.thread.join();
    }
}

void TWorkerPool::Stop() noexcept {
    std::deque<std::function<void()>> dropped;
    std::list<Worker> workers;
    std::vector<Worker*> idle;
    {
        const std::scoped_lock guard(lock_);
        stopping_ = true;
        dropped.swap(queue_);
        idle.swap(idle_);
        workers.splice(workers.end(), workers_);
    }
    for (Worker* w : idle) w->Wake();  // with no task: the worker ends
    for (Worker& w : workers) {
        if (w.thread.joinable())
            w.thread.join();
    }
}

// Notified under its lock: once woken, the worker may finish, go idle and end
// (Stop, EndIdleWorkers) before a notify made after the unlock would run, and
// its condition variable would be gone.
void TWorkerPool::Worker::Wake() {
    const std::scoped_lock guard(wakeLock);
    woken = true;
    wake.notify_one();
}

void TWorkerPool::Worker::Sleep() {
    std::unique_lock guard(wakeLock);
    wake.wait(guard, [this] { return woken; });
    woken = false;
}

void TWorkerPool::Run(Worker& self) {
    onWorker = true;
    for (;;) {
        try {
            self.task();
        } catch (...) {
            // Boundary: a worker thread's top. The task answers its own
            // failures; nothing of it may end the worker.
        }
        self.task = nullptr;
        {
            const std::scoped_lock guard(lock_);
            if (stopping_)
                return;
            if (!queue_.empty()) {
                self.task = std::move(queue_.front());
                queue_.pop_front();
                continue;
            }
            idle_.push_back(&self);
        }
        self.Sleep();
        if (!self.task)
            return;
    }
}

}  // namespace web
