/*
 * Turns each finished exchange into a count by outcome, a duration sample and, unless it ended Ok,
 * a warning in the log. A table of outcomes fixes the positions of the label's values: the names
 * registered with the counter and the position counted for an exchange both come from it.
 * ObserveExchanges ties one process-wide recorder to the exchange callbacks.
 */
#include "app/exchangestats.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <string>
#include <vector>

#include "platform/web/service/log.h"

namespace {

// Each outcome's name in the metrics; the log keeps the code.
struct NamedOutcome {
    ExchangeOutcome outcome;
    std::string_view name;
};
constexpr NamedOutcome kOutcomeNames[] = {
    {ExchangeOutcome::Ok, "ok"},           {ExchangeOutcome::NoConnection, "no_connection"},
    {ExchangeOutcome::NotSent, "not_sent"}, {ExchangeOutcome::NoEcho, "no_echo"},
    {ExchangeOutcome::Late, "late"},
};
// The label's values: the outcomes' names in their order, then the error's.
constexpr std::string_view kErrorName = "error";
// One past the last outcome, so 5 with five outcomes; LabelValues must append the error's name
// last for this position to match.
constexpr std::size_t kErrorValue = std::size(kOutcomeNames);

// The position in the table, not the enum's numeric value, is what the counter takes: Late gives 4
// whatever its code is.
std::size_t ValueOf(ExchangeOutcome outcome) {
    for (std::size_t i = 0; i < std::size(kOutcomeNames); ++i) {
        if (kOutcomeNames[i].outcome == outcome)
            return i;
    }
    return kErrorValue;  // every outcome is in the table; this is never reached
}

std::vector<std::string> LabelValues() {
    std::vector<std::string> values;
    for (const NamedOutcome& o : kOutcomeNames) values.emplace_back(o.name);
    values.emplace_back(kErrorName);
    return values;
}

std::string ListOfValues() {
    std::string list;
    for (const std::string& value : LabelValues()) list += (list.empty() ? "" : ", ") + value;
    return list;
}

}  // namespace

// The help text and the label values are built from the same list, so a new row in the table
// reaches both.
TExchangeStats::TExchangeStats(web::TMetrics& metrics)
    : exchanges_(metrics.AddCounterByLabel(
          "velmora_exchanges_total",
          "Exchanges with the back end, by outcome (" + ListOfValues() + ")", "outcome",
          LabelValues())),
      took_(metrics.AddHistogram("velmora_exchange_duration_seconds",
                                 "Time an exchange with the back end took, every attempt included",
                                 {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 45, 90,
                                  225})),
      connectFailures_(metrics.AddCounter("velmora_backend_connect_failures_total",
                                          "Connect tries to the back end that failed")) {}

// An empty outcome means an error ended the exchange. It compares unequal to Ok, so it passes the
// early return and is logged with its message. Milliseconds are cut, not rounded: 1.9 ms is logged
// as 1.
void TExchangeStats::Done(const ExchangeReport& r) const {
    exchanges_.Increment(r.outcome ? ValueOf(*r.outcome) : kErrorValue);
    took_.Observe(r.took);
    if (r.outcome == ExchangeOutcome::Ok)
        return;
    namespace log = web::log;
    std::vector<log::Field> fields = {
        {"outcome",
         r.outcome ? std::to_string(static_cast<std::int32_t>(*r.outcome)) : std::string(kErrorName)},
        {"attempts", std::to_string(r.attempts)},
        {"ms",
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(r.took).count())},
        {"backend", r.backend}};
    if (!r.outcome)
        fields.push_back({"error", r.error});
    log::Event(log::Level::Warn, "exchange_failed", fields);
}

void TExchangeStats::ConnectFailed() const {
    connectFailures_.Increment();
}

void ObserveExchanges() {
    // Static, so the lambdas reach it without a capture and it outlives this call; a second call
    // would not register the metrics again.
    static const TExchangeStats stats(web::Metrics());
    SetExchangeObservers([](const ExchangeReport& r) { stats.Done(r); },
                         [] { stats.ConnectFailed(); });
}
