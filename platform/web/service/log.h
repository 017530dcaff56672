#pragma once
// The event log: one logfmt line per event on stderr,
//   ts=2026-12-18T18:30:00.123Z level=info event=started version=1.0.0 listen=0.0.0.0:8888
// with the time in UTC. A value is quoted when it is empty or holds a blank,
// '=', '"', a backslash or a byte that is not printable ASCII; quotes and
// backslashes are escaped with a backslash, and every byte that is not
// printable ASCII is written as \xNN, so a value taken from a request can never
// start a line of its own or reach a terminal as a control sequence. Callers pass
// only what may be read by whoever reads the log: never a password, access
// level, search text, reply field, cookie, session id or token.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web::log {

struct Field {
    std::string_view key;
    std::string value;
};

enum class Level { Info, Warn, Error };

// Writes the line at once, whole (lines of several threads never mix).
void Event(Level level, std::string_view event, const std::vector<Field>& fields = {});

// A line whose event and fields are already logfmt ("event=x key=value"), with
// the time and level put before them.
void Line(Level level, std::string_view logfmt);

// The line as Event writes it, without the newline, for a given time in
// milliseconds since the epoch.
std::string FormatLine(long long epochMs, Level level, std::string_view event,
                       const std::vector<Field>& fields);

// Lets one line of a kind through per period (a second by default) and holds
// back the rest, so that a flood of the same event costs a line a second.
class TThrottle {
  public:
    explicit TThrottle(std::chrono::milliseconds every = std::chrono::seconds(1));
    // When a line may go now: how many were held back since the last one that
    // went. Nothing when this one is held back too. Safe from any thread.
    std::optional<std::size_t> Admit(
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  private:
    const std::chrono::milliseconds every_;
    std::mutex lock_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::size_t held_ = 0;
};

// What goes before a line on stderr: when stderr is the journal's stream (as
// systemd's JOURNAL_STREAM says), the level's syslog priority, "<3>" error,
// "<4>" warn, "<6>" info, which the journal keeps as the line's priority and
// strips; otherwise nothing.
std::string_view JournalPrefix(Level level);

// Sends every line (with its newline) to `sink` instead of stderr; an empty
// sink restores stderr. For tests.
void SetSink(std::function<void(std::string_view line)> sink);

}  // namespace web::log
