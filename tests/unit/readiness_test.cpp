// Readiness: the probe's pace and how long a success counts.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/web/http/request.h"
#include "platform/web/service/health.h"
#include "tests/support/fixed_clock.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Readiness, ProbesAtMostOncePerIntervalAndSuccessStaysFreshForItsTime) {
    FixedClock clock;
    int probes = 0;
    bool up = true;
    web::TReadiness ready(
        [&]() -> std::string {
            ++probes;
            return up ? "" : "refused";
        },
        clock);
    // Steps of time, the back end's state then, and what a check says.
    struct Step {
        milliseconds advance;
        bool up;
        bool ready;
        int probes;
    } steps[] = {
        {milliseconds(0), true, true, 1},      // first check probes
        {milliseconds(0), true, true, 1},      // asked again at once: no probe
        {milliseconds(4999), false, true, 1},  // within 5 s: the last result stands
        {milliseconds(1), false, true, 2},     // 5 s: probes, fails, success 5 s old
        {seconds(5), false, true, 3},          // success exactly 10 s old
        {milliseconds(1), false, false, 3},    // now older than 10 s
        {seconds(5), true, true, 4},           // back end back: ready again
    };
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(++n);
        clock.Advance(s.advance);
        up = s.up;
        const std::string reason = ready.Check();
        EXPECT_EQ(reason.empty(), s.ready) << reason;
        EXPECT_EQ(probes, s.probes);
    }
}

TEST(Readiness, ReasonNamesTheLastFailure) {
    FixedClock clock;
    web::TReadiness ready([] { return std::string("back end 127.0.0.1:24150: refused"); }, clock);
    const std::string reason = ready.Check();
    EXPECT_NE(reason.find("back end 127.0.0.1:24150: refused"), std::string::npos) << reason;
    const auto r = web::ReadyResponse(reason);
    EXPECT_EQ(r.Status, 503);
    EXPECT_NE(r.Body.find("refused"), std::string::npos);
    EXPECT_EQ(web::ReadyResponse("").Status, 200);
}

// What a balancer reads from /healthz in each state of a stop.
TEST(Health, EachStateIsTheAnswerABalancerReadsForIt) {
    const struct {
        web::THealth health;
        int status;
        const char* body;
    } cases[] = {
        {web::THealth::Serving, 200, "ok\n"},
        {web::THealth::Draining, 404, "draining\n"},  // HAProxy: drain (disable-on-404)
        {web::THealth::Leaving, 503, "draining\n"},   // HAProxy: down
    };
    for (const auto& c : cases) {
        const auto r = web::HealthResponse(c.health);
        EXPECT_EQ(r.Status, c.status) << c.body;
        EXPECT_EQ(r.Body, c.body);
    }
}

TEST(Readiness, ConcurrentChecksShareOneProbe) {
    FixedClock clock;
    std::atomic<int> probes{0};
    web::TReadiness ready(
        [&] {
            ++probes;
            std::this_thread::sleep_for(milliseconds(20));
            return std::string();
        },
        clock);
    std::vector<std::jthread> askers;
    for (int i = 0; i < 16; ++i) askers.emplace_back([&] { EXPECT_EQ(ready.Check(), ""); });
    askers.clear();
    EXPECT_EQ(probes.load(), 1);
}

TEST(Readiness, NoProbeMeansAlwaysReady) {
    FixedClock clock;
    web::TReadiness ready(nullptr, clock);
    EXPECT_EQ(ready.Check(), "");
}

}  // namespace
