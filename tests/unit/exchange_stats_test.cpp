// What the service counts and logs of its exchanges: each outcome under the
// name the metrics have always given it, and a log line for each failure.
#include "app/exchangestats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/web/service/log.h"
#include "platform/web/service/metrics.h"
#include "tests/support/exchange_outcome_print.h"

namespace {

TEST(ExchangeStats, EachOutcomeIsCountedUnderItsNameAndEachFailureLogged) {
    // The label's values and log codes that dashboards, alerts and the man
    // page rely on; none may change.
    struct Case {
        std::optional<ExchangeOutcome> outcome;  // none: an error left the exchange
        // Searched for in the metrics text with its value. Each outcome occurs once in the cases,
        // so its count is 1 although all of them share one set of metrics.
        const char* counted;
        const char* logged;  // nullptr: no line
    };
    // An expected line that ends in a line feed also fixes that nothing follows its last field;
    // the shorter ones stop after attempts and check only the code and the count.
    const Case cases[] = {
        {ExchangeOutcome::Ok, "velmora_exchanges_total{outcome=\"ok\"} 1", nullptr},
        {ExchangeOutcome::NoConnection, "velmora_exchanges_total{outcome=\"no_connection\"} 1",
         " event=exchange_failed outcome=-1 attempts=1 ms=2 backend=127.0.0.1:24150\n"},
        {ExchangeOutcome::NotSent, "velmora_exchanges_total{outcome=\"not_sent\"} 1",
         " event=exchange_failed outcome=-2 attempts=1 "},
        {ExchangeOutcome::NoEcho, "velmora_exchanges_total{outcome=\"no_echo\"} 1",
         " event=exchange_failed outcome=-10 attempts=1 "},
        {ExchangeOutcome::Late, "velmora_exchanges_total{outcome=\"late\"} 1",
         " event=exchange_failed outcome=-9999 attempts=1 "},
        {std::nullopt, "velmora_exchanges_total{outcome=\"error\"} 1",
         " event=exchange_failed outcome=error attempts=1 ms=2 backend=127.0.0.1:24150 "
         "error=\"Connection Closed Gracefully.\"\n"},
    };
    // Shared by all cases on purpose: the totals checked at the end add up over the loop.
    web::TMetrics metrics;
    const TExchangeStats stats(metrics);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counted);
        std::vector<std::string> lines;
        // The sink holds a reference to this round's lines, so it has to be removed before they go
        // out of scope.
        web::log::SetSink([&lines](std::string_view line) { lines.emplace_back(line); });
        ExchangeReport r;
        r.outcome = c.outcome;
        // The error text is set only when there is no outcome, the one case whose log line is
        // expected to carry an error field.
        r.error = c.outcome ? "" : "Connection Closed Gracefully.";
        r.attempts = 1;
        // Appears as ms=2 in the log, and as 0.002 seconds it falls in the histogram's 0.005
        // bucket.
        r.took = std::chrono::milliseconds(2);
        r.backend = "127.0.0.1:24150";
        stats.Done(r);
        web::log::SetSink(nullptr);

        EXPECT_NE(metrics.Text().find(c.counted), std::string::npos);
        if (c.logged == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            // One line for each failure; the check also guards the indexing of lines[0] below.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(" level=warn"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        }
    }
    // Counted apart from the exchanges: the duration count stays at 6, one for each case, while
    // the connect failures become 1.
    stats.ConnectFailed();
    const std::string text = metrics.Text();
    for (const char* line :
         {"# HELP velmora_exchanges_total Exchanges with the back end, by outcome (ok, "
          "no_connection, not_sent, no_echo, late, error)\n",
          "# TYPE velmora_exchanges_total counter\n",
          "# TYPE velmora_exchange_duration_seconds histogram\n",
          "velmora_exchange_duration_seconds_count 6\n",
          "velmora_exchange_duration_seconds_bucket{le=\"0.005\"} 6\n",
          "velmora_backend_connect_failures_total 1\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

}  // namespace
