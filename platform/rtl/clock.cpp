/*
 * Reads the machine's clocks and turns local times into text. The wall clock's instant is split by
 * the C library into local calendar fields, which MakeLocalTime joins again into one count of
 * milliseconds; FormatDateTime takes such a count apart and writes it by a pattern. The only
 * shared object is the stateless clock that SystemClock returns.
 */
#include "platform/rtl/clock.h"

#include <ctime>

namespace rtl {
namespace {

class MachineClock final : public Clock {
  public:
    LocalTime Now() const override {
        const auto now = std::chrono::system_clock::now();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
        const std::time_t secs = std::chrono::system_clock::to_time_t(now);
        std::tm tm{};
        localtime_r(&secs, &tm);
        // struct tm counts years from 1900 and months from 0, so 2024 March arrives as 124 and 2.
        return MakeLocalTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                             tm.tm_sec,
                             static_cast<int>(ms.count() < 0 ? ms.count() + 1000 : ms.count()));
    }
    MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
};

// Pads with zeros on the left but never cuts: 7 in width 3 gives 007, while a year of 12345 in
// width 4 keeps its five digits.
void Put(std::string& out, long value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width)
        out.append(width - digits.size(), '0');
    out += digits;
}

}  // namespace

const Clock& SystemClock() {
    // Built at the first call, which the language makes safe between threads.
    static const MachineClock clock;
    return clock;
}

LocalTime MakeLocalTime(int year, int month, int day, int hour, int minute, int second,
                        int millisecond) {
    using namespace std::chrono;
    const local_days date{std::chrono::year{year} / month / day};
    // The parts are added as durations, so an excess carries over: second 60, which a leap second
    // may give, becomes the next minute.
    return LocalTime{date.time_since_epoch()} + hours{hour} + minutes{minute} + seconds{second} +
           milliseconds{millisecond};
}

std::string FormatDateTime(std::string_view pattern, LocalTime t) {
    using namespace std::chrono;
    // Rounds down, not towards zero, so a time before 1970 still has a time of day from 00:00 up:
    // one millisecond before the epoch is 23:59:59.999 of the day before.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> hms{t - day};
    std::string out;
    // Set by hh and cleared by every other token, but not by copied characters, so the mm in hh:mm
    // is minutes and a further mm is the month.
    bool afterHour = false;
    for (std::size_t i = 0; i < pattern.size();) {
        const std::string_view rest = pattern.substr(i);
        // Must be tried before yy, which would otherwise match the same place and write the short
        // year twice.
        if (rest.starts_with("yyyy")) {
            Put(out, int(ymd.year()), 4);
            i += 4;
            afterHour = false;
        } else if (rest.starts_with("yy")) {
            // The added 100 keeps the remainder of a negative year in 0..99.
            Put(out, ((int(ymd.year()) % 100) + 100) % 100, 2);
            i += 2;
            afterHour = false;
        } else if (rest.starts_with("mm")) {
            Put(out, afterHour ? hms.minutes().count() : long(unsigned(ymd.month())), 2);
            i += 2;
            afterHour = false;
        } else if (rest.starts_with("dd")) {
            Put(out, unsigned(ymd.day()), 2);
            i += 2;
            afterHour = false;
        } else if (rest.starts_with("hh")) {
            Put(out, hms.hours().count(), 2);
            i += 2;
            afterHour = true;
        } else if (rest.starts_with("nn")) {
            Put(out, hms.minutes().count(), 2);
            i += 2;
            afterHour = false;
        } else if (rest.starts_with("ss")) {
            Put(out, hms.seconds().count(), 2);
            i += 2;
            afterHour = false;
        } else if (rest.starts_with("zzz")) {
            Put(out, hms.subseconds().count(), 3);
            i += 3;
            afterHour = false;
        } else {
            out.push_back(pattern[i]);
            ++i;
        }
    }
    return out;
}

}  // namespace rtl
