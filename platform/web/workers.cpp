/*
 * Queues tasks under one mutex and runs them, oldest first, on threads that release it while a
 * task executes; Stop sets the flag that ends each worker's loop.
 */
#include "platform/web/workers.h"

#include <algorithm>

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
    std::unique_lock guard(lock_);
    if (stopping_)
        return false;
    queue_.push_back(std::move(task));
    // The queue already includes the new task: with one idle worker and two queued tasks, 2 > 1
    // starts another thread.
    if (queue_.size() > idle_ && threads_.size() < max_) {
        threads_.emplace_back([this] { Run(); });
    } else {
        wake_.notify_one();
    }
    return true;
}

void TWorkerPool::Stop() noexcept {
    // Moved out so that joining happens without the lock, which exiting workers need; a second
    // call finds both empty.
    std::list<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
        std::unique_lock guard(lock_);
        stopping_ = true;
        dropped.swap(queue_);
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) {
        if (t.joinable())
            t.join();
    }
}

void TWorkerPool::Run() {
    onWorker = true;
    std::unique_lock guard(lock_);
    for (;;) {
        ++idle_;
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_)
            return;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        try {
            task();
        } catch (...) {
            // The task answers its own failures; nothing of it may end the worker.
        }
        // Destroys what the task captured before relocking, so a destructor that calls Post cannot
        // deadlock.
        task = nullptr;
        guard.lock();
    }
}

}  // namespace web
