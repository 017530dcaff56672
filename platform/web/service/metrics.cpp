/*
 * Keeps the process's Prometheus metrics in one registry and serves them as text over a small HTTP
 * listener. Requests are counted as they are reported, behind an atomic flag that starts off for
 * the shared instance; session, event and process values are instead pulled in when Text() builds
 * its answer. Handles given to the program are plain pointers into containers that TMetrics owns,
 * so it has to outlive them, and also the listener that reads it. The listener accepts, reads and
 * answers on one thread of its own, and turns counting on once it is listening.
 */
#include "platform/web/service/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/rtl/exception.h"
#include "platform/web/form/application.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Durations are exposed as fractional seconds: 1'500'000 ns becomes 0.0015.
double Seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count();
}

// The process as /proc tells it; what cannot be read stays 0.
struct ProcessStats {
    double cpuSeconds = 0;
    double residentBytes = 0;
    double openFds = 0;
    double startTime = 0;  // seconds since the epoch
};

ProcessStats ReadProcessStats() {
    ProcessStats s;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold blanks.
    const std::size_t close = stat.rfind(')');
    // The last ')' is taken because the command name may hold one itself: in "7 (a) b) S 1" only
    // the last ends the name. ticks is tested since it divides below and sysconf answers -1 when
    // it fails.
    if (close != std::string::npos && ticks > 0) {
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        // From field 3 (state) on: utime is field 14, stime 15, starttime 22, rss 24.
        const auto field = [&f](std::size_t n) {
            // f starts at field 3, so field 14 is f[11]. A field past the end counts as 0 instead
            // of reading outside the vector.
            return n - 3 < f.size() ? std::stod(f[n - 3]) : 0.0;
        };
        // stod throws on text that is not a number. What was assigned before the throw stays, and
        // the rest keeps its 0, so a scrape still gets an answer.
        try {
            // User and system time come in clock ticks: 250 and 50 at 100 ticks a second make 3
            // seconds.
            s.cpuSeconds = (field(14) + field(15)) / ticks;
            // The resident size is given in pages: 1000 pages of 4096 bytes make 4096000.
            s.residentBytes = field(24) * page;
            std::ifstream procStat("/proc/stat");
            for (std::string line; std::getline(procStat, line);) {
                // rfind with position 0 looks at the start of the line only, and substr(6) drops
                // "btime ". The start of the process is given in ticks since boot, so a boot time
                // of 1000 and 5000 ticks at 100 a second give 1050.
                if (line.rfind("btime ", 0) == 0)
                    s.startTime = std::stod(line.substr(6)) + field(22) / ticks;
            }
        } catch (const std::exception&) {
        }
    }
    // With an error code the iteration does not throw: a directory that cannot be opened leaves
    // the count at 0, and a failed step ends the loop with what was counted so far.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++s.openFds;
    return s;
}

}  // namespace

// What a TCounter handle points to. The flag is the owning TMetrics's own, not a copy, so one
// StartCounting switches on the handles given out before it as well.
struct TCounter::Impl {
    prometheus::Counter* counter;
    const std::atomic<bool>* counting;
};

// values and series run in parallel: the index given to Increment picks the label value in one and
// its cached counter in the other. The atomics cannot be moved, so they sit in an array on the
// heap, which lets the struct itself be moved into its deque.
struct TCounterByLabel::Impl {
    prometheus::Family<prometheus::Counter>* family;
    const std::atomic<bool>* counting;
    std::string label;
    std::vector<std::string> values;
    // Each value's counter, made when it is first counted.
    std::unique_ptr<std::atomic<prometheus::Counter*>[]> series;
};

struct THistogram::Impl {
    prometheus::Histogram* histogram;
    const std::atomic<bool>* counting;
};

struct TMetrics::Impl {
    // Declared first because the references below are initialised in order of declaration and each
    // registers itself here. The registry owns the families and their series, so the references
    // hold as long as it does.
    prometheus::Registry registry;
    prometheus::Family<prometheus::Gauge>& buildInfo =
        prometheus::BuildGauge()
            .Name("velmora_build_info")
            .Help("Velmora's version; the value is always 1")
            .Register(registry);
    // Adding a series with no labels creates it at once, so this metric is shown at 0 before
    // anything sets it. The members kept as a Family have no series until a label value is first
    // used.
    prometheus::Gauge& live = prometheus::BuildGauge()
                                  .Name("velmora_sessions_live")
                                  .Help("Browser sessions now open")
                                  .Register(registry)
                                  .Add({});
    prometheus::Counter& created = prometheus::BuildCounter()
                                       .Name("velmora_sessions_created_total")
                                       .Help("Browser sessions started")
                                       .Register(registry)
                                       .Add({});
    prometheus::Counter& ended = prometheus::BuildCounter()
                                     .Name("velmora_sessions_ended_total")
                                     .Help("Browser sessions ended (idle, stopped or failed)")
                                     .Register(registry)
                                     .Add({});
    prometheus::Gauge& sessionsLimit = prometheus::BuildGauge()
                                           .Name("velmora_sessions_limit")
                                           .Help("Browser sessions open at most")
                                           .Register(registry)
                                           .Add({});
    prometheus::Gauge& eventsRunning = prometheus::BuildGauge()
                                           .Name("velmora_events_running")
                                           .Help("Events (exchanges with the back end) running now")
                                           .Register(registry)
                                           .Add({});
    prometheus::Gauge& eventsLimit =
        prometheus::BuildGauge()
            .Name("velmora_events_limit")
            .Help("Events running at once at most (VELMORA_MAX_EVENTS)")
            .Register(registry)
            .Add({});
    prometheus::Family<prometheus::Counter>& requests =
        prometheus::BuildCounter()
            .Name("velmora_http_requests_total")
            .Help("HTTP answers sent, by route and status")
            .Register(registry);
    prometheus::Family<prometheus::Histogram>& requestTime =
        prometheus::BuildHistogram()
            .Name("velmora_http_request_duration_seconds")
            .Help("Time from a complete request to its answer, by route")
            .Register(registry);
    prometheus::Gauge& draining = prometheus::BuildGauge()
                                      .Name("velmora_draining")
                                      .Help("1 once a stop has begun")
                                      .Register(registry)
                                      .Add({});

    prometheus::Family<prometheus::Counter>& refusals =
        prometheus::BuildCounter()
            .Name("velmora_http_refusals_total")
            .Help("Requests refused before they were served (too large, malformed), by reason")
            .Register(registry);
    prometheus::Counter& cpu =
        prometheus::BuildCounter()
            .Name("process_cpu_seconds_total")
            .Help("User and system CPU time the process has spent, in seconds")
            .Register(registry)
            .Add({});
    prometheus::Gauge& resident = prometheus::BuildGauge()
                                      .Name("process_resident_memory_bytes")
                                      .Help("Resident memory size in bytes")
                                      .Register(registry)
                                      .Add({});
    prometheus::Gauge& openFds = prometheus::BuildGauge()
                                     .Name("process_open_fds")
                                     .Help("Open file descriptors")
                                     .Register(registry)
                                     .Add({});
    prometheus::Gauge& startTime =
        prometheus::BuildGauge()
            .Name("process_start_time_seconds")
            .Help("Start time of the process since the Unix epoch, in seconds")
            .Register(registry)
            .Add({});

    std::atomic<bool> counting{false};
    // Guards the three sources and the totals last seen, and is held while a source runs. A source
    // must therefore not call Text() or a Set...Source of the same TMetrics, as the mutex is not
    // recursive.
    mutable std::mutex sourceLock;
    std::function<std::size_t()> liveSource;
    std::function<std::string()> moreSource;
    std::function<std::size_t()> eventSource;
    // The totals already added to the matching counters. A Prometheus counter takes increments,
    // while /proc and the application report running totals, so Text() adds only the difference
    // from these.
    mutable double cpuSeen = 0;
    mutable std::uint64_t createdSeen = 0;
    mutable std::uint64_t endedSeen = 0;

    // The program's metrics; a deque keeps each where its handle points.
    std::mutex addLock;
    // Handles are given out for good, so elements are only appended, never erased; appending to a
    // deque leaves references to the older ones valid, which a vector would not.
    std::deque<TCounter::Impl> counters;
    std::deque<TCounterByLabel::Impl> labelled;
    std::deque<THistogram::Impl> histograms;
};

void TCounter::Increment() const {
    // Relaxed order is enough: the flag only says whether to count and publishes no other data. An
    // increment made while it is off is dropped, not made up later.
    if (impl_->counting->load(std::memory_order_relaxed))
        impl_->counter->Increment();
}

void TCounterByLabel::Increment(std::size_t value) const {
    if (!impl_->counting->load(std::memory_order_relaxed))
        return;
    // at() throws std::out_of_range for an index past the registered values, and it has to come
    // before the unchecked series[value]. The index is not looked at while counting is off.
    const std::string& name = impl_->values.at(value);
    std::atomic<prometheus::Counter*>& slot = impl_->series[value];
    // Acquire pairs with the release store below, so a thread that finds the pointer also sees the
    // finished counter behind it. Later calls skip the family's lookup by label.
    prometheus::Counter* counter = slot.load(std::memory_order_acquire);
    if (counter == nullptr) {
        // Two threads that come here at once are given the same counter.
        counter = &impl_->family->Add({{impl_->label, name}});
        slot.store(counter, std::memory_order_release);
    }
    counter->Increment();
}

void THistogram::Observe(std::chrono::nanoseconds took) const {
    if (impl_->counting->load(std::memory_order_relaxed))
        impl_->histogram->Observe(Seconds(took));
}

TMetrics::TMetrics(bool counting) : impl_(std::make_unique<Impl>()) {
    impl_->counting.store(counting, std::memory_order_relaxed);
}
TMetrics::~TMetrics() = default;

// Each distinct version makes a series of its own that stays at 1, so one TMetrics should be given
// one version.
void TMetrics::SetBuildInfo(const std::string& version) {
    impl_->buildInfo.Add({{"version", version}}).Set(1);
}

// Once this returns, the earlier source is not running and will not be called again, since Text()
// calls it under the same lock. Passing an empty function thus detaches an owner about to go away;
// the gauge then keeps its last value.
void TMetrics::SetSessionSource(std::function<std::size_t()> live) {
    const std::scoped_lock guard(impl_->sourceLock);
    impl_->liveSource = std::move(live);
}

void TMetrics::SetEventSource(std::function<std::size_t()> running) {
    const std::scoped_lock guard(impl_->sourceLock);
    impl_->eventSource = std::move(running);
}

// Set whether or not counting is on, so limits given at start-up are already there when a listener
// begins to serve.
void TMetrics::SetLimits(std::size_t sessions, std::size_t events) {
    impl_->sessionsLimit.Set(static_cast<double>(sessions));
    impl_->eventsLimit.Set(static_cast<double>(events));
}

void TMetrics::StartCounting() {
    impl_->counting.store(true, std::memory_order_relaxed);
}

void TMetrics::RequestServed(std::string_view route, int status, std::chrono::nanoseconds took) {
    if (!impl_->counting.load(std::memory_order_relaxed))
        return;
    const std::string r(route);
    // Add returns the existing series when the labels are known and makes one otherwise. Each new
    // pair of route and status stays in the registry, so routes must come from a small fixed set.
    impl_->requests.Add({{"route", r}, {"status", std::to_string(status)}}).Increment();
    // The bounds take effect when a route's histogram is first made. Each bucket includes its
    // upper bound: 3 ms is above 0.0025 and lands in the 0.005 bucket, while anything over 225
    // seconds counts only in the unbounded one.
    impl_->requestTime
        .Add({{"route", r}},
             prometheus::Histogram::BucketBoundaries{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                     0.05, 0.1, 0.25, 0.5, 1, 2.5, 10, 45, 225})
        .Observe(Seconds(took));
}

TCounter TMetrics::AddCounter(const std::string& name, const std::string& help) {
    prometheus::Counter& counter =
        prometheus::BuildCounter().Name(name).Help(help).Register(impl_->registry).Add({});
    // The lock covers the deque alone; the registry does its own locking when the metric is
    // registered above.
    const std::scoped_lock guard(impl_->addLock);
    return TCounter(&impl_->counters.emplace_back(TCounter::Impl{&counter, &impl_->counting}));
}

TCounterByLabel TMetrics::AddCounterByLabel(const std::string& name, const std::string& help,
                                            const std::string& label,
                                            std::vector<std::string> values) {
    prometheus::Family<prometheus::Counter>& family =
        prometheus::BuildCounter().Name(name).Help(help).Register(impl_->registry);
    // Sized before values is moved away below. The array form of make_unique clears the slots, so
    // each starts null, which Increment reads as not made yet.
    auto series = std::make_unique<std::atomic<prometheus::Counter*>[]>(values.size());
    const std::scoped_lock guard(impl_->addLock);
    return TCounterByLabel(&impl_->labelled.emplace_back(TCounterByLabel::Impl{
        &family, &impl_->counting, label, std::move(values), std::move(series)}));
}

THistogram TMetrics::AddHistogram(const std::string& name, const std::string& help,
                                  std::vector<double> bounds) {
    prometheus::Histogram& histogram =
        prometheus::BuildHistogram().Name(name).Help(help).Register(impl_->registry).Add(
            {}, prometheus::Histogram::BucketBoundaries(std::move(bounds)));
    const std::scoped_lock guard(impl_->addLock);
    return THistogram(
        &impl_->histograms.emplace_back(THistogram::Impl{&histogram, &impl_->counting}));
}

// Not tied to the counting flag, and nothing here sets it back to 0.
void TMetrics::SetDraining() {
    impl_->draining.Set(1);
}

void TMetrics::RequestRefused(std::string_view reason) {
    if (!impl_->counting.load(std::memory_order_relaxed))
        return;
    impl_->refusals.Add({{"reason", std::string(reason)}}).Increment();
}

// Refreshes the pulled values, then serializes the registry, then appends the text of moreSource
// as it stands. The work is done on the calling thread, so a slow source delays the scrape, and
// the listener's other connections with it.
std::string TMetrics::Text() const {
    {
        // The session counters follow the platform's own, which every way a
        // session starts or ends goes through.
        const std::scoped_lock guard(impl_->sourceLock);
        if (impl_->liveSource)
            impl_->live.Set(static_cast<double>(impl_->liveSource()));
        if (impl_->eventSource)
            impl_->eventsRunning.Set(static_cast<double>(impl_->eventSource()));
        const ProcessStats p = ReadProcessStats();
        // With 2.0 seen and 3.5 read, 1.5 is added. A failed read gives 0, which is not above what
        // was seen, so the counter stays where it is and the next good read catches up.
        if (p.cpuSeconds > impl_->cpuSeen) {
            impl_->cpu.Increment(p.cpuSeconds - impl_->cpuSeen);
            impl_->cpuSeen = p.cpuSeconds;
        }
        impl_->resident.Set(p.residentBytes);
        impl_->openFds.Set(p.openFds);
        impl_->startTime.Set(p.startTime);
        // Read while the lock is held, so two scrapes at once cannot add the same step twice: with
        // 10 seen and 14 now, one adds 4 and the other 0. As the seen totals begin at 0, the first
        // scrape also brings in sessions started before counting was on.
        const std::uint64_t created = TIWApplication::SessionsStarted();
        const std::uint64_t ended = TIWApplication::SessionsEnded();
        impl_->created.Increment(static_cast<double>(created - impl_->createdSeen));
        impl_->ended.Increment(static_cast<double>(ended - impl_->endedSeen));
        impl_->createdSeen = created;
        impl_->endedSeen = ended;
    }
    std::string text = prometheus::TextSerializer().Serialize(impl_->registry.Collect());
    const std::scoped_lock guard(impl_->sourceLock);
    if (impl_->moreSource)
        text += impl_->moreSource();
    return text;
}

void TMetrics::SetMoreSource(std::function<std::string()> more) {
    const std::scoped_lock guard(impl_->sourceLock);
    impl_->moreSource = std::move(more);
}

// Built on first use, which C++ makes once even when several threads arrive together.
TMetrics& Metrics() {
    static TMetrics metrics(false);
    return metrics;
}

// The order of the tests matters: the health paths are matched before the "file" rule, which would
// otherwise claim any GET answered with 200. A GET of a missing file, answered 404, is "other",
// and so is a HEAD of a file.
std::string_view RouteOf(std::string_view method, std::string_view path, int status) {
    // Without a '?' find gives npos and substr keeps the whole path; "/?a=1" becomes "/".
    path = path.substr(0, path.find('?'));
    if (path == "/" && method == "POST")
        return "event";
    if (path == "/" && (method == "GET" || method == "HEAD"))
        return "page";
    if (path == "/healthz")
        return "healthz";
    if (path == "/readyz")
        return "readyz";
    if (method == "GET" && status == 200)
        return "file";
    return "other";
}

// ---- the listener ----

struct TMetricsListener::Impl {
    // Each step runs only if those before it succeeded, so ec still holds the first error when it
    // is tested at the end.
    Impl(const TEndpoint& at, const TMetrics& m) : metrics(m), acceptor(ioc) {
        beast::error_code ec;
        const auto address = asio::ip::make_address(at.Address, ec);
        const tcp::endpoint ep(address, static_cast<unsigned short>(at.Port));
        if (!ec)
            acceptor.open(ep.protocol(), ec);
        if (!ec)
            acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(ep, ec);
        if (!ec)
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            throw rtl::Exception("VELMORA_METRICS_LISTEN: could not listen on " + at.ToString() +
                                 ": " + ec.message());
        // Asked of the socket because port 0 lets the system choose one; Port() then tells the
        // real number.
        port = acceptor.local_endpoint(ec).port();
        // The first accept has to be pending before the thread starts, since run() returns as soon
        // as the context has no work.
        Accept();
        thread = std::thread([this] { ioc.run(); });
    }
    ~Impl() {
        asio::post(ioc, [this] {
            beast::error_code ec;
            timer.cancel();
            acceptor.close(ec);
        });
        // stop() does not wait for pending operations, only for a handler already running. The
        // join after it makes sure that no handler uses the members while they are destroyed,
        // whether or not the posted close had its turn.
        ioc.stop();
        if (thread.joinable())
            thread.join();
    }

    // Keeps one accept pending at a time; each outcome either starts the next, waits through
    // PauseThenAccept, or ends the chain once the acceptor is closed. Its handlers run on the
    // listener's thread alone, so open and pause need no lock.
    void Accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
            if (!acceptor.is_open())
                return;
            if (ec)
                return PauseThenAccept();
            pause = std::chrono::milliseconds(0);
            // At the limit the socket is not handed on, so it closes when this handler returns,
            // and accepting goes on.
            if (open < kMaxMetricsConnections) {
                try {
                    Serve(std::make_shared<Scrape>(*this, std::move(s)));
                } catch (const std::exception&) {
                    // No room: the socket is closed as it goes.
                }
            }
            Accept();
        });
    }

    // After a failed accept (out of file descriptors, most often) the next try
    // waits a moment, longer each time up to a second.
    void PauseThenAccept() {
        // Starting from 0 the waits are 10, 20, 40, 80, 160, 320, 640 and then 1000 ms; the lower
        // bound is what gets the doubling off 0. An accept that succeeds sets it back to 0.
        pause =
            std::clamp(pause * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1'000));
        timer.expires_after(pause);
        timer.async_wait([this](beast::error_code ec) {
            if (!ec && acceptor.is_open())
                Accept();
        });
    }

    // One scrape's connection, counted while it is open (on the listener's thread).
    struct Scrape {
        // The count goes up in the constructor's body, after every member is built, so a
        // construction that throws leaves it unchanged and the destructor's decrement always has
        // its match.
        Scrape(Impl& impl, tcp::socket s) : owner(impl), stream(std::move(s)) { ++owner.open; }
        ~Scrape() { --owner.open; }
        Impl& owner;
        beast::tcp_stream stream;
        beast::flat_buffer buffer{8192};
        http::request_parser<http::empty_body> parser;
        http::response<http::string_body> res;
    };

    // The handlers hold the shared pointer, so the connection lives as long as an operation is
    // pending on it. When the last one is done the Scrape goes, which closes the socket and frees
    // its place.
    void Serve(const std::shared_ptr<Scrape>& scrape) {
        scrape->parser.header_limit(8192);
        // Set once for the whole exchange: reading the header and writing the answer share these
        // 10 seconds, so a stalled client cannot keep its place for longer.
        scrape->stream.expires_after(std::chrono::seconds(10));
        // The header only: a body (of a POST, say) is never read, as the
        // answer closes the connection.
        http::async_read_header(
            scrape->stream, scrape->buffer, scrape->parser,
            [this, scrape](beast::error_code ec, std::size_t) {
                // A header over the limit, a timeout or a client that left ends here; the
                // connection closes without an answer.
                if (ec)
                    return;
                const auto& req = scrape->parser.get();
                // The response lives in the Scrape because async_write needs it until the write
                // completes, after this handler has returned.
                auto& res = scrape->res;
                res.result(http::status::ok);
                res.version(req.version());
                const std::string_view target(req.target().data(), req.target().size());
                if (req.method() != http::verb::get) {
                    res.result(http::status::method_not_allowed);
                    res.set(http::field::allow, "GET");
                    res.body() = "Only GET is served here.\n";
                } else if (target.substr(0, target.find('?')) != "/metrics") {
                    res.result(http::status::not_found);
                    res.body() = "Metrics are at /metrics.\n";
                } else {
                    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
                    res.body() = metrics.Text();
                }
                if (res.result() != http::status::ok)
                    res.set(http::field::content_type, "text/plain; charset=utf-8");
                res.set(http::field::cache_control, "no-store");
                // Goes by the version set above: for HTTP/1.1 it adds "Connection: close".
                res.keep_alive(false);
                // Takes Content-Length from the body, so it has to follow the last change to it.
                res.prepare_payload();
                http::async_write(scrape->stream, res, [scrape](beast::error_code, std::size_t) {
                    beast::error_code ignored;
                    scrape->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                });
            });
    }

    const TMetrics& metrics;
    // Destroying ioc drops the handlers still pending and with them the last Scrapes, whose
    // destructors still write here.
    std::size_t open = 0;  // scrapes' connections, on the listener's thread
    asio::io_context ioc;  // after what its handlers use, so it goes first
    tcp::acceptor acceptor;
    asio::steady_timer timer{ioc};
    std::chrono::milliseconds pause{0};
    std::thread thread;
    int port = 0;
};

// Impl's constructor throws when it cannot listen, so StartCounting is not reached and the metrics
// stay off. Destroying the listener does not turn counting off again.
TMetricsListener::TMetricsListener(const TEndpoint& at, TMetrics& metrics)
    : impl_(std::make_unique<Impl>(at, metrics)) {
    metrics.StartCounting();
}
TMetricsListener::~TMetricsListener() = default;

int TMetricsListener::Port() const {
    return impl_->port;
}

}  // namespace web
