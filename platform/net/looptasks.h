#pragma once
// net::TLoopTasks: tasks that run on the threads of an event loop, each on a
// stack of its own. At a wait (rtl::TSuspension: a descriptor's readiness, a
// pause) a task is suspended and its thread goes back to the loop; the loop
// resumes it when the wait ends, on whichever of its threads takes the wake-up.
// A suspended task holds no thread, so any number of them waiting delays
// nothing else the loop serves.
//
// A task is never unwound by force (no exception is thrown into it from
// outside, which a handler's catch-all could swallow): at a stop its waits end
// at once as failures, and it runs out to its own end.
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace net {

struct LoopTask;

class TLoopTasks {
  public:
    // loop must outlive this object, and run until Stop has returned.
    explicit TLoopTasks(boost::asio::io_context& loop);
    ~TLoopTasks();  // Stop()
    TLoopTasks(const TLoopTasks&) = delete;
    TLoopTasks& operator=(const TLoopTasks&) = delete;

    // Runs task on the calling thread until its first wait (or its end); the
    // loop resumes it after each wait. An exception that leaves the task is
    // dropped. False, and nothing runs, once stopping. Throws std::bad_alloc
    // when the task or its stack cannot be made.
    bool Start(std::function<void()> task);

    // True in code that runs in a task (of any TLoopTasks).
    static bool InTask() noexcept;

    // From a thread that is not the loop's, while the loop still runs: every
    // wait of a task ends at once (rtl::TWake::Stopped), those under way and
    // all later ones, so that each task runs to its end; returns once every
    // task has ended. Safe to call twice.
    void Stop() noexcept;

    // Tasks started and not yet ended.
    std::size_t Running() const noexcept;

  private:
    friend struct LoopTask;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace net
