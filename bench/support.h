#pragma once
// What the load driver and the benchmarks share: a clock whose time can be moved
// on, so that sessions' idle time passes at once, and the process's resident size.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/rtl/clock.h"

namespace benchsupport {

// The system's clocks, both moved forward by Advance.
class AdvancingClock final : public rtl::Clock {
  public:
    rtl::LocalTime Now() const override { return rtl::SystemClock().Now() + offset(); }
    rtl::MonoTime Monotonic() const override { return rtl::SystemClock().Monotonic() + offset(); }
    void Advance(std::chrono::milliseconds by) { offsetMs_ += by.count(); }

  private:
    std::chrono::milliseconds offset() const { return std::chrono::milliseconds(offsetMs_.load()); }
    std::atomic<long long> offsetMs_{0};
};

// VmRSS of this process in KiB (0 when it cannot be read).
inline long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

}  // namespace benchsupport
