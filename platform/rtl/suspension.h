#pragma once
// rtl::TSuspension: the waits of code that runs as a task of an event loop
// (an event served on an I/O thread). There a wait suspends the task and
// leaves its thread to the loop, which resumes the task when the wait ends,
// possibly on another of its threads. Code on a plain thread has no
// suspension, and its waits block the thread.
//
// A task may resume on another thread than the one it was suspended on: code
// that can wait reads no thread_local state (errno included) across a wait,
// and asks Current() afresh after one. Nor does it wait inside a catch block:
// the exceptions being handled are listed per thread, and a catch that ends on
// another thread, or after another task's, would take the wrong one off.
#include <chrono>
#include <memory>

namespace rtl {

// How a wait of a task ended.
enum class TWake {
    Ready,     // the descriptor is ready, or the time of a pause has passed
    TimedOut,  // the wait's time passed first
    Stopped,   // the loop is stopping: every wait from now on ends at once
};

// A descriptor a task waits on, watched by its loop from the first wait until
// Close. Made by TSuspension::Watch; used by that task only.
class TDescriptorWatch {
  public:
    virtual ~TDescriptorWatch() = default;
    // Suspends the task until the descriptor can be written (write) or read,
    // or shows an error or a close, or until timeout passes (none when
    // timeout <= 0).
    virtual TWake Wait(bool write, std::chrono::milliseconds timeout) = 0;
    // Closes the descriptor and ends the watch; nothing of it is used afterwards.
    virtual void Close() noexcept = 0;
};

class TSuspension {
  public:
    // The suspension of the task the calling code runs in; nullptr on a plain thread.
    static TSuspension* Current() noexcept;

    // Suspends the task for d (at once when d <= 0); Stopped when the loop stops meanwhile.
    virtual TWake Sleep(std::chrono::milliseconds d) = 0;
    // A watch of fd, an open non-blocking descriptor the caller keeps owning
    // until the watch's Close closes it. Throws std::system_error when the loop
    // cannot take it.
    virtual std::unique_ptr<TDescriptorWatch> Watch(int fd) = 0;

  protected:
    ~TSuspension() = default;
    // Made current on the calling thread by the loop as it resumes a task
    // (nullptr once the task is suspended or done).
    static void MakeCurrent(TSuspension* suspension) noexcept;
};

}  // namespace rtl
