#pragma once
// Clocks: the local wall clock to the millisecond (identifiers, log lines) and a
// monotonic clock (time limits). Code that depends on time takes a Clock so that
// tests can inject one.
#include <chrono>
#include <string>

namespace rtl {

using LocalTime = std::chrono::local_time<std::chrono::milliseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual LocalTime Now() const = 0;       // local date and time, to the millisecond
    virtual MonoTime Monotonic() const = 0;  // never goes back
};

// The machine's clocks.
const Clock& SystemClock();

// Builds a local time from its parts (month 1..12, day 1..31).
LocalTime MakeLocalTime(int year, int month, int day, int hour, int minute, int second,
                        int millisecond);

// Formats with the tokens yyyy, yy, mm (month, or minutes right after hh), dd,
// hh (24-hour), nn (minutes), ss, zzz (milliseconds); any other character is copied.
std::string FormatDateTime(std::string_view pattern, LocalTime t);

}  // namespace rtl
