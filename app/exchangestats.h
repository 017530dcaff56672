#pragma once
// What the service tells of its exchanges with the back end: the metrics it
// registers for them, with the outcomes' names, and a log line for each
// exchange that failed.
//
//   velmora_exchanges_total{outcome}          exchanges by outcome name
//   velmora_exchange_duration_seconds         histogram
//   velmora_backend_connect_failures_total    connect tries that failed
#include "app/UserSessionUnit.h"
#include "platform/web/service/metrics.h"

class TExchangeStats {
  public:
    // Registers the exchanges' metrics with metrics, which must outlive this;
    // the outcome label's values are the outcomes' names ("ok",
    // "no_connection", "not_sent", "no_echo", "late") and "error" for an
    // exchange that an error left.
    explicit TExchangeStats(web::TMetrics& metrics);

    // Counts an exchange; one that did not end Ok is also logged (a warning
    // with its code, or "error" and the error's message), never with a field
    // of its request or reply.
    void Done(const ExchangeReport& report) const;
    void ConnectFailed() const;

  private:
    web::TCounterByLabel exchanges_;
    web::THistogram took_;
    web::TCounter connectFailures_;
};

// Process-wide, once at start-up before any session exists: every exchange
// from now on is told to a TExchangeStats of the process's metrics.
void ObserveExchanges();
