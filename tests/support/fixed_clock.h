/*
 * Holds a local time and a monotonic time behind one mutex, so that a test can move them while
 * other threads read them.
 */
#pragma once
// A clock that tests set by hand: local time and monotonic time move only when told.
#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/rtl/clock.h"

class FixedClock final : public rtl::Clock {
  public:
    explicit FixedClock(rtl::LocalTime now = rtl::MakeLocalTime(2011, 3, 14, 9, 26, 53, 589))
        : now_(now) {}

    rtl::LocalTime Now() const override {
        const std::scoped_lock guard(lock_);
        return now_;
    }
    rtl::MonoTime Monotonic() const override {
        const std::scoped_lock guard(lock_);
        return mono_;
    }
    // Leaves the monotonic time alone, so a test can make the wall clock jump without any time
    // having elapsed.
    void Set(rtl::LocalTime now) {
        const std::scoped_lock guard(lock_);
        now_ = now;
    }
    void Advance(std::chrono::milliseconds by) {
        const std::scoped_lock guard(lock_);
        now_ += by;
        mono_ += by;
    }

  private:
    mutable std::mutex lock_;
    rtl::LocalTime now_;
    rtl::MonoTime mono_{};
};
