/*
 * Runs an io_context on a fixed set of threads and feeds it work, either as a net::TLoopTasks task
 * or as a plain posted handler. The work guard keeps run() from returning while nothing is queued.
 */
#include "tests/support/task_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace testsupport {

namespace asio = boost::asio;

struct TaskLoop::Impl {
    asio::io_context loop;
    asio::executor_work_guard<asio::io_context::executor_type> running{loop.get_executor()};
    std::optional<net::TLoopTasks> tasks;
    std::vector<std::thread> threads;
};

TaskLoop::TaskLoop(int threads) : impl_(std::make_unique<Impl>()) {
    impl_->tasks.emplace(impl_->loop);
    for (int i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->loop.run(); });
}

TaskLoop::~TaskLoop() {
    impl_->tasks->Stop();
    impl_->running.reset();
    impl_->loop.stop();
    for (auto& t : impl_->threads) t.join();
    // Comes after the joins, when no thread can be inside a handler that uses tasks, and before
    // impl_ destroys the loop that tasks was built on.
    impl_->tasks.reset();
}

void TaskLoop::Start(std::function<void()> task) {
    asio::post(impl_->loop, [this, task = std::move(task)]() mutable {
        if (!impl_->tasks->Start(std::move(task)))
            task();  // a stopping loop: here, outside any task
    });
}

void TaskLoop::Post(std::function<void()> f) {
    asio::post(impl_->loop, std::move(f));
}

net::TLoopTasks& TaskLoop::Tasks() {
    return *impl_->tasks;
}

}  // namespace testsupport
