#pragma once
// web::TWorkerPool: threads that may block for minutes (an event's back-end
// exchange). A task goes straight to a free worker, the one freed last, and
// wakes that worker alone; while every worker is busy the pool grows, up to its
// cap; past the cap a task waits for the next worker to finish, which takes it
// without sleeping. Workers stay until Stop, or while idle until EndIdleWorkers.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace web {

class TWorkerPool {
  public:
    explicit TWorkerPool(std::size_t max);
    ~TWorkerPool();  // Stop()
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;

    // Runs task on a worker; false (and the task is dropped) once stopping. An
    // exception that leaves a task is caught and dropped: the worker stays.
    // Throws what starting a new thread throws (std::system_error) when the pool
    // has to grow and cannot.
    bool Post(std::function<void()> task);
    // Ends the workers idle now and joins them, so that what each thread kept
    // for itself (the allocator's cache of the blocks it freed) goes back;
    // later tasks start workers again as they need them. Busy workers go on.
    void EndIdleWorkers() noexcept;
    // Drops queued tasks, lets running ones finish, joins every worker. Safe to call twice.
    void Stop() noexcept;
    // True on a thread of any worker pool.
    static bool OnWorker();

  private:
    // One thread, and the task it is handed with its wake-up.
    struct Worker {
        std::function<void()> task;  // empty at a wake-up: the pool stops
        // Its own wake-up, so that waking one worker touches no lock another holds.
        std::mutex wakeLock;
        std::condition_variable wake;
        bool woken = false;  // guarded by wakeLock
        std::thread thread;
        void Wake();
        void Sleep();  // until Wake
    };
    void Run(Worker& self);

    const std::size_t max_;
    std::mutex lock_;
    // Guarded by lock_.
    std::deque<std::function<void()>> queue_;  // tasks waiting for a worker (all busy at the cap)
    std::vector<Worker*> idle_;                // free workers, the one freed last at the back
    std::list<Worker> workers_;
    bool stopping_ = false;
};

}  // namespace web
