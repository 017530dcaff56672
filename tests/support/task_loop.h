#pragma once
// testsupport::TaskLoop: an event loop on threads of its own, and its tasks
// (net::TLoopTasks), so that a test runs code as the server runs an event: in a
// task on an I/O thread, suspended at its waits. testsupport::EventPath names
// the two ways the server runs events, for tests that go through both.
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/net/looptasks.h"
#include "platform/net/tcpclient.h"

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
    // its result, or what it threw, thrown again on the calling thread (the
    // TCP client's errors as themselves, others as std::runtime_error with
    // their message). The exception object itself stays on the task's thread,
    // where the sanitizers see every use of it.
    template <class F>
    auto Run(F&& f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        using Kept = std::conditional_t<std::is_void_v<R>, bool, R>;
        std::promise<void> done;
        std::optional<Kept> result;
        std::function<void()> rethrow;
        Start([&] {
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    result = true;
                } else {
                    result = f();
                }
            } catch (const EIdConnClosedGracefully&) {
                rethrow = [] { throw EIdConnClosedGracefully(); };
            } catch (const EIdSocketError& e) {
                rethrow = [code = e.ErrorCode()] { throw EIdSocketError(code); };
            } catch (const std::exception& e) {
                rethrow = [what = std::string(e.what())] { throw std::runtime_error(what); };
            } catch (...) {
                rethrow = [] { throw std::runtime_error("unknown exception"); };
            }
            done.set_value();
        });
        done.get_future().wait();
        if (rethrow)
            rethrow();
        if constexpr (!std::is_void_v<R>)
            return std::move(*result);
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
