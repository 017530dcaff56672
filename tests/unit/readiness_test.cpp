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
        [&]() -> web::TReadiness::TReady {
            ++probes;
            if (up)
                return {};
            return rtl::Fail(std::string("refused"));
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
        const auto checked = ready.Check();
        EXPECT_EQ(checked.Ok(), s.ready) << (checked ? "" : checked.Error());
        EXPECT_EQ(probes, s.probes);
    }
}

TEST(Readiness, ReasonNamesTheLastFailure) {
    FixedClock clock;
    web::TReadiness ready(
        [] {
            return web::TReadiness::TReady(
                rtl::Fail(std::string("back end 127.0.0.1:24150: refused")));
        },
        clock);
    const auto checked = ready.Check();
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.Error().find("back end 127.0.0.1:24150: refused"), std::string::npos)
        << checked.Error();
    const auto r = web::ReadyResponse(checked);
    EXPECT_EQ(r.Status, 503);
    EXPECT_NE(r.Body.find("refused"), std::string::npos);
    EXPECT_EQ(web::ReadyResponse({}).Status, 200);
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
            return web::TReadiness::TReady();
        },
        clock);
    std::vector<std::jthread> askers;
    for (int i = 0; i < 16; ++i) askers.emplace_back([&] { EXPECT_TRUE(ready.Check()); });
    askers.clear();
    EXPECT_EQ(probes.load(), 1);
}

TEST(Readiness, NoProbeMeansAlwaysReady) {
    FixedClock clock;
    web::TReadiness ready(nullptr, clock);
    EXPECT_TRUE(ready.Check());
}

}  // namespace
