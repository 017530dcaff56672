#pragma once
// testsupport::TaskLoop: an event loop on threads of its own, and its tasks
// (net::TLoopTasks), so that a test runs code as the server runs an event: in a
// task on an I/O thread, suspended at its waits. testsupport::EventPath names
// the two ways the server runs events, for tests that go through both.
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/net/looptasks.h"

namespace testsupport {

// How an event runs: blocking a thread of its own, or as a task of an event loop.
enum class EventPath { Thread, Task };
inline const EventPath kEventPaths[] = {EventPath::Thread, EventPath::Task};
inline std::string EventPathName(EventPath path) {
    return path == EventPath::Thread ? "OnThreads" : "InTasks";
}
inline void PrintTo(EventPath path, std::ostream* out) {
    *out << EventPathName(path);
}

class TaskLoop {
  public:
    explicit TaskLoop(int threads = 2);
    // Every task's waits end at once and the tasks run out; then the threads end.
    ~TaskLoop();
    TaskLoop(const TaskLoop&) = delete;
    TaskLoop& operator=(const TaskLoop&) = delete;

    // Runs f in a task started on a thread of the loop and waits for its end:
    // its result, or what it threw.
    template <class F>
    auto Run(F&& f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::promise<R> done;
        Start([&] {
            std::exception_ptr failure;
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    done.set_value();
                } else {
                    done.set_value(f());
                }
                return;
            } catch (...) {
                failure = std::current_exception();
            }
            // Handed over once the catch has ended, so that the caller holds
            // the last hold on the exception and frees it.
            done.set_exception(std::move(failure));
        });
        return done.get_future().get();
    }

    // Starts task in a task on a thread of the loop, without waiting.
    void Start(std::function<void()> task);
    // Runs f on a thread of the loop outside any task, without waiting.
    void Post(std::function<void()> f);
    net::TLoopTasks& Tasks();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
