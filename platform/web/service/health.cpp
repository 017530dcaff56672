/*
 * Builds the plain-text health and readiness answers and decides readiness from a probe whose
 * outcome is remembered between calls. Check runs the probe when it is due, records the result,
 * then judges by the age of the last success, so one failed probe does not end readiness at once.
 */
#include "platform/web/service/health.h"

#include "platform/web/http/request.h"
#include "platform/web/http/responsehead.h"

namespace web {
namespace {

TResponse PlainText(int status, std::string body) {
    TResponse r;
    r.Status = status;
    r.ContentType = "text/plain; charset=UTF-8";
    r.Body = std::move(body) + "\n";
    AddStandardHeaders(r);
    return r;
}

}  // namespace

TReadiness::TReadiness(Probe probe, const rtl::Clock& clock, std::chrono::milliseconds freshFor,
                       std::chrono::milliseconds probeEvery)
    : probe_(std::move(probe)), clock_(clock), freshFor_(freshFor), probeEvery_(probeEvery) {}

TReadiness::TReady TReadiness::Check() {
    if (!probe_)
        return {};
    {
        // Held through the probe so that others wait for its result; lock_ is taken only briefly
        // around the fields.
        const std::scoped_lock probing(probing_);
        // Read after the wait for probing_. With probeEvery 5 s, a caller that waited 2 s for a
        // probe sees it as 2 s old and starts no second one.
        const auto now = clock_.Monotonic();
        bool due;
        {
            const std::scoped_lock guard(lock_);
            due = !lastProbe_ || now - *lastProbe_ >= probeEvery_;
            if (due)
                lastProbe_ = now;
        }
        if (due) {
            TReady probed;
            try {
                probed = probe_();
            } catch (const std::exception& e) {
                // A probe that throws a std::exception counts as a failure with its message as the
                // reason.
                probed = rtl::Fail(std::string(e.what()));
            }
            const std::scoped_lock guard(lock_);
            // A failure leaves lastSuccess_ alone. With the default times, a success at 0 s and a
            // failure at 5 s still give ready up to and including 10 s.
            if (probed)
                lastSuccess_ = clock_.Monotonic();
            else
                lastFailure_ = probed.Error();
        }
    }
    const std::scoped_lock guard(lock_);
    const auto now = clock_.Monotonic();
    if (lastSuccess_ && now - *lastSuccess_ <= freshFor_)
        return {};
    // Whole seconds, rounded down: 1500 ms reads as "1 s".
    std::string reason = "the back end accepted no connection in the last " +
                         std::to_string(freshFor_.count() / 1000) + " s";
    if (!lastFailure_.empty())
        reason += " (" + lastFailure_ + ")";
    return rtl::Fail(std::move(reason));
}

TResponse HealthResponse(THealth health) {
    switch (health) {
        case THealth::Serving:
            break;
        case THealth::Draining:
            return PlainText(404, "draining");
        case THealth::Leaving:
            return PlainText(503, "draining");
    }
    return PlainText(200, "ok");
}

TResponse ReadyResponse(const TReadiness::TReady& ready, bool tellWhy) {
    if (ready)
        return PlainText(200, "ready");
    return PlainText(503, tellWhy ? "not ready: " + ready.Error() : std::string("not ready"));
}

}  // namespace web
