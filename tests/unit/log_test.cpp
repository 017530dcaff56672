// Event log lines and the metrics' route labels.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/web/service/log.h"
#include "platform/web/service/metrics.h"

namespace {

using web::log::Level;

TEST(EventLog, LinesAreLogfmtWithAUtcTime) {
    // 2026-12-18 18:30:00.123 UTC.
    constexpr long long kAt = 1797618600123LL;
    // tail is what follows the fixed time, level and event, with the blank that separates the
    // first field.
    struct Case {
        const char* what;
        std::vector<web::log::Field> fields;
        const char* tail;
    } cases[] = {
        {"plain", {{"listen", "0.0.0.0:8888"}, {"n", "3"}}, " listen=0.0.0.0:8888 n=3"},
        {"empty value", {{"stylesheet", ""}}, " stylesheet=\"\""},
        {"blank",
         {{"error", "Connection Closed Gracefully."}},
         " error=\"Connection Closed Gracefully.\""},
        {"equals and quote", {{"path", "/a=b\"c"}}, " path=\"/a=b\\\"c\""},
        {"backslash", {{"path", "/a\\b"}}, " path=\"/a\\\\b\""},
        {"a new line cannot start a line",
         {{"error", "Socket Error # 111\nrefused"}},
         " error=\"Socket Error # 111\\x0arefused\""},
        {"control characters",
         {{"path", std::string("/\x01\x1b[2J\r\t\x7f")}},
         " path=\"/\\x01\\x1b[2J\\x0d\\x09\\x7f\""},
        // A C1 control (CSI, U+009B) in UTF-8: a terminal would read it raw.
        {"bytes past ASCII",
         {{"path",
           "/\xc2\x9b"
           "2J"}},
         " path=\"/\\xc2\\x9b2J\""},
        {"UTF-8 escaped too", {{"path", "/caf\xc3\xa9"}}, " path=\"/caf\\xc3\\xa9\""},
        {"NUL", {{"path", std::string("a\0b", 3)}}, " path=\"a\\x00b\""},
    };
    // A value is quoted when it is empty or holds a blank, '=', a quote, a backslash or a byte
    // outside printable ASCII. Quotes and backslashes get a backslash, other such bytes become \x
    // and two lowercase hex digits, so a line feed turns into \x0a. The literal with "2J" is split
    // because a hex escape takes every hex digit that follows and would swallow the 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(web::log::FormatLine(kAt, Level::Info, "started", c.fields),
                  std::string("ts=2026-12-18T18:30:00.123Z level=info event=started") + c.tail);
    }
    // With no fields the line ends right after the event, without a blank. FormatLine adds no line
    // feed either.
    EXPECT_EQ(web::log::FormatLine(0, Level::Warn, "x", {}),
              "ts=1970-01-01T00:00:00.000Z level=warn event=x");
    // The last millisecond of the first second: the fraction has three digits and is not rounded
    // up.
    EXPECT_EQ(web::log::FormatLine(999, Level::Error, "x", {}),
              "ts=1970-01-01T00:00:00.999Z level=error event=x");
}

// Line takes text that is already laid out, so blanks and '=' pass as they are and nothing is
// quoted. Only the line feed inside and the bytes past ASCII are escaped, leaving one real line
// feed at the end.
TEST(EventLog, ALineOfTheServersOwnEscapesWhatIsNotPrintable) {
    std::string line;
    web::log::SetSink([&](std::string_view l) { line = l; });
    web::log::Line(Level::Error, "event=x route=a\nb c\xc2\x9b");
    // The sink refers to a local string and must be gone before the test returns.
    web::log::SetSink(nullptr);
    EXPECT_NE(line.find(" event=x route=a\\x0ab c\\xc2\\x9b\n"), std::string::npos) << line;
}

TEST(EventLog, AThrottleLetsOneLineASecondThroughAndCountsTheRest) {
    using std::chrono::milliseconds;
    // A made-up time handed to Admit, so the test needs no waiting and does not depend on the
    // machine's speed.
    const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    web::log::TThrottle throttle;
    // (offset from t0, what Admit says: -1 held back, else the count held back before)
    const struct {
        int ms;
        int admitted;
    } steps[] = {{0, 0},    {1, -1},    {500, -1}, {999, -1},
                 {1000, 3}, {1001, -1}, {5000, 1}, {5001, -1}};
    // The line at 0 passes; those at 1, 500 and 999 are held back. At 1000 a full second has gone
    // by, so that line passes and reports 3. The count then starts again: only 1001 is held back
    // before 5000, which reports 1.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.ms);
        const auto said = throttle.Admit(t0 + milliseconds(step.ms));
        if (step.admitted < 0) {
            EXPECT_FALSE(said);
        } else {
            // An empty optional must not be read on the next line, so this check ends the test.
            ASSERT_TRUE(said);
            EXPECT_EQ(*said, static_cast<std::size_t>(step.admitted));
        }
    }
}

TEST(EventLog, LinesOfManyThreadsStayWhole) {
    std::mutex lock;
    std::vector<std::string> lines;
    web::log::SetSink([&](std::string_view line) {
        // Eight threads log at once, so the list is guarded here and does not depend on the log
        // calling its sink one at a time.
        const std::scoped_lock guard(lock);
        lines.emplace_back(line);
    });
    {
        // jthread joins when destroyed, so the end of this block waits for all threads. Only then
        // is the sink removed and the list read without the lock.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            // Copies t, because the loop goes on changing its variable while the thread runs.
            threads.emplace_back([t] {
                for (int i = 0; i < 200; ++i)
                    web::log::Event(Level::Info, "tick", {{"thread", std::to_string(t)}});
            });
        }
    }
    web::log::SetSink(nullptr);
    // 8 threads with 200 lines each; a lost or split line would change the number.
    ASSERT_EQ(lines.size(), 1600u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.back(), '\n');
        // The first line feed is also the last character, so no two lines were run together.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_NE(line.find(" event=tick thread="), std::string::npos) << line;
    }
}

TEST(Metrics, RoutesAreAFixedFew) {
    struct Case {
        const char* method;
        const char* path;
        int status;
        // The label expected. The status matters as well as the path: POST "/" stays "event" even
        // when answered 403, while PUT "/" with 405 and an unknown path with 404 fall under
        // "other". A query does not alter the route, so "/?x=1" is still "page".
        const char* route;
    } cases[] = {
        {"GET", "/", 200, "page"},
        {"POST", "/", 303, "event"},
        {"POST", "/", 403, "event"},
        {"GET", "/healthz", 200, "healthz"},
        {"HEAD", "/healthz", 503, "healthz"},
        {"GET", "/readyz", 503, "readyz"},
        {"GET", "/velmora.js", 200, "file"},
        {"GET", "/no/such/thing", 404, "other"},
        {"PUT", "/", 405, "other"},
        {"GET", "/?x=1", 200, "page"},
        {"DELETE", "/x", 405, "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(web::RouteOf(c.method, c.path, c.status), c.route);
    }
}

TEST(Metrics, TextHasEveryFamily) {
    web::TMetrics m;
    m.SetBuildInfo("9.9.9");
    // Given as a function, not a number; the 3 it returns is expected in the text as the live
    // sessions.
    m.SetSessionSource([] { return std::size_t{3}; });
    m.RequestServed("page", 200, std::chrono::milliseconds(2));
    m.SetEventSource([] { return std::size_t{2}; });
    // The first number is the limit for sessions, the second the one for events.
    m.SetLimits(100, 7);
    m.SetDraining();
    const std::string text = m.Text();
    // Values are checked only where the test set them. For the process's own figures, which differ
    // from run to run, the type line is enough.
    for (const char* line :
         {"velmora_build_info{version=\"9.9.9\"} 1", "velmora_sessions_live 3",
          "velmora_http_requests_total{route=\"page\",status=\"200\"} 1",
          "velmora_sessions_limit 100",
          "velmora_events_running 2", "velmora_events_limit 7",
          "# TYPE process_cpu_seconds_total counter", "# TYPE process_resident_memory_bytes gauge",
          "# TYPE process_open_fds gauge", "# TYPE process_start_time_seconds gauge",
          "velmora_draining 1", "# TYPE velmora_sessions_created_total counter",
          "# TYPE velmora_sessions_ended_total counter",
          "# TYPE velmora_http_request_duration_seconds histogram"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

// Metrics that nobody listens to count nothing until they are told to: the
// platform's own and those a program registers alike.
TEST(Metrics, CountNothingUntilCounting) {
    // false starts the metrics idle: they can be registered and called, but count nothing before
    // StartCounting.
    web::TMetrics m(false);
    // Increment takes the position of a label value in this list, so Increment(1) below counts
    // "small" and "big" is never counted.
    const web::TCounterByLabel things =
        m.AddCounterByLabel("things_total", "Things by kind", "kind", {"big", "small"});
    const web::TCounter tries = m.AddCounter("tries_total", "Tries");
    // Bucket bounds are in seconds; the 3 ms observed below is 0.003 and falls in the 0.01 bucket.
    const web::THistogram took = m.AddHistogram("took_seconds", "Time taken", {0.01, 1});
    // Run once before and once after counting starts. The final totals must be 1, not 2, which
    // proves that the first round was dropped and not saved up.
    const auto count = [&] {
        m.RequestServed("page", 200, std::chrono::milliseconds(2));
        things.Increment(1);
        tries.Increment();
        took.Observe(std::chrono::milliseconds(3));
    };
    count();
    struct Line {
        const char* text;
        bool shown;
    };
    // A metric without labels is listed from the start with 0, while a labelled one has no line
    // until a label value is counted.
    const Line before[] = {{"velmora_http_requests_total{", false},
                           {"things_total{", false},
                           {"tries_total 0", true},
                           {"took_seconds_count 0", true}};
    const std::string idle = m.Text();
    for (const Line& l : before)
        EXPECT_EQ(idle.find(l.text) != std::string::npos, l.shown) << l.text << "\n" << idle;
    m.StartCounting();
    count();
    // A label's value is shown once it has been counted.
    const Line after[] = {{"velmora_http_requests_total{route=\"page\",status=\"200\"} 1", true},
                          {"things_total{kind=\"small\"} 1", true},
                          {"things_total{kind=\"big\"}", false},
                          {"# HELP things_total Things by kind", true},
                          {"tries_total 1", true},
                          {"took_seconds_count 1", true},
                          {"took_seconds_bucket{le=\"0.01\"} 1", true}};
    const std::string text = m.Text();
    for (const Line& l : after)
        EXPECT_EQ(text.find(l.text) != std::string::npos, l.shown) << l.text << "\n" << text;
}

}  // namespace
