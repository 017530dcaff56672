#pragma once
// web::TWorkerPool: threads that may block for minutes (an event's back-end
// exchange). The pool grows while every worker is busy, up to its cap; past the
// cap a task waits for a free worker. Workers stay until Stop.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace web {

class TWorkerPool {
  public:
    explicit TWorkerPool(std::size_t max);
    ~TWorkerPool();  // Stop()
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;

    // Runs task on a worker; false (and the task is dropped) once stopping. An
    // exception that leaves a task is caught and dropped: the worker stays.
    bool Post(std::function<void()> task);
    // Drops queued tasks, lets running ones finish, joins every worker. Safe to call twice.
    void Stop() noexcept;
    // True on a thread of any worker pool.
    static bool OnWorker();

  private:
    void Run();

    const std::size_t max_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::list<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace web
