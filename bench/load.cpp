// The load driver behind `make load`: the real Velmora (web server, server
// controller, enquiry page) and the demo back end in one process on loopback,
// and many simulated browsers, each with its own session and cookie, that open
// the page, log in and search a name of their own. Every page a browser gets
// must show the logged-in user, no alert, and grid rows of its own search only.
// Memory must stay bounded while the sessions live and fall back once the idle
// sweep has ended them (the sessions' clock is moved past SessionTimeout; no
// waiting). Prints requests per second, page latency and memory; exits 1 on
// any failure.
//
//   velmora_load [--browsers N] [--threads T] [--time-limit SECONDS]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/ServerController.h"
#include "app/UserSessionUnit.h"
#include "bench/support.h"
#include "demo-backend/server.h"
#include "page/uwfVelmoraSearch.h"
#include "platform/rtl/memory.h"
#include "platform/web/http/server.h"
#include "tests/support/demo_searches.h"
#include "tests/support/http_client.h"

namespace {

using benchsupport::AdvancingClock;
using benchsupport::ResidentKiB;

using Clock = std::chrono::steady_clock;

// What a run may cost before it counts as a failure. A live session holds its
// page (a 20-row grid at most), its user session and a keep-alive connection.
constexpr long kMaxKiBPerSession = 256;
// After the idle sweep, at most this share of the growth may remain.
constexpr double kMaxRemainingShare = 0.5;
constexpr long kMemorySlackKiB = 4 * 1024;

// Samples the resident size every few milliseconds and keeps the largest.
class PeakMemory {
  public:
    PeakMemory()
        : sampler_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  Sample();
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    void Sample() {
        const long now = ResidentKiB();
        long seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
    }
    long Peak() const { return peak_.load(); }

  private:
    std::atomic<long> peak_{0};
    std::jthread sampler_;
};

using Search = testsupport::DemoSearch;

// The demo data's searches whose answers share no patient (a row on the wrong
// browser's page cannot pass for one of its own), surnames interleaved.
std::vector<Search> DisjointSearches() {
    std::vector<Search> searches = testsupport::DisjointDemoSearches();
    // Browsers served side by side search far apart.
    std::vector<Search> spread;
    spread.reserve(searches.size());
    const std::size_t stride = 97;
    for (std::size_t start = 0; start < stride; ++start) {
        for (std::size_t i = start; i < searches.size(); i += stride)
            spread.push_back(std::move(searches[i]));
    }
    return spread;
}

// The demo back end listens on the exchange's fixed port, so it takes a
// loopback address of its own that no other run is using.
std::unique_ptr<demo::DemoServer> StartDemoBackend(const std::string& dbPath) {
    for (int host = 171; host < 251; ++host) {
        demo::ServerConfig config;
        config.Address = "127.0.0." + std::to_string(host);
        config.Port = static_cast<std::uint16_t>(kBackendPort);
        config.DbPath = dbPath;
        try {
            auto server = std::make_unique<demo::DemoServer>(config);
            server->Start();
            return server;
        } catch (const demo::ServerError&) {
        }
    }
    throw std::runtime_error("no loopback address 127.0.0.171-250 has port 24150 free");
}

struct Options {
    int browsers = 1000;
    int threads = 32;
    int timeLimitSeconds = 120;
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        int* target = arg == "--browsers"     ? &o.browsers
                      : arg == "--threads"    ? &o.threads
                      : arg == "--time-limit" ? &o.timeLimitSeconds
                                              : nullptr;
        if (target == nullptr || !hasValue) {
            std::fprintf(stderr, "usage: %s [--browsers N] [--threads T] [--time-limit SECONDS]\n",
                         argv[0]);
            return false;
        }
        *target = std::atoi(argv[++i]);
    }
    return o.browsers > 0 && o.threads > 0 && o.timeLimitSeconds > 0;
}

// Failures from every thread: all counted, the first few kept for the report.
class Failures {
  public:
    void Add(std::string what) {
        const std::scoped_lock guard(lock_);
        ++count_;
        if (kept_.size() < 20)
            kept_.push_back(std::move(what));
    }
    int Count() const {
        const std::scoped_lock guard(lock_);
        return count_;
    }
    void Print() const {
        const std::scoped_lock guard(lock_);
        for (const auto& f : kept_) std::printf("  FAIL %s\n", f.c_str());
        if (count_ > static_cast<int>(kept_.size()))
            std::printf("  ... %d failures in all\n", count_);
    }

  private:
    mutable std::mutex lock_;
    int count_ = 0;
    std::vector<std::string> kept_;
};

// One simulated browser: its own client (and so its own cookie) and search.
struct Browser {
    int number = 0;
    const Search* search = nullptr;
    std::unique_ptr<testsupport::HttpClient> client;
    std::string cookieBeforeLogin;
    bool failed = false;
};

class Driver {
  public:
    Driver(int port, Clock::time_point deadline, Failures& failures)
        : port_(port), deadline_(deadline), failures_(failures) {}

    // The browsers of one client thread, moved through the steps together, so
    // that every session stays alive until the end of the run.
    void Run(std::vector<Browser*> browsers) {
        using Step = bool (Driver::*)(Browser&);
        const std::pair<const char*, Step> steps[] = {
            {"open", &Driver::Open}, {"login", &Driver::Login}, {"search", &Driver::DoSearch}};
        for (const auto& [name, step] : steps) {
            for (Browser* b : browsers) {
                if (b->failed)
                    continue;
                if (Clock::now() > deadline_) {
                    Fail(*b, name, "time limit reached");
                    continue;
                }
                try {
                    const auto t0 = Clock::now();
                    const bool ok = (this->*step)(*b);
                    latenciesMs_.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    if (!ok)
                        b->failed = true;
                } catch (const std::exception& e) {
                    Fail(*b, name, e.what());
                }
            }
        }
    }

    const std::vector<double>& Latencies() const { return latenciesMs_; }
    long Requests() const { return requests_; }

  private:
    bool Fail(Browser& b, const char* step, const std::string& why) {
        b.failed = true;
        failures_.Add("browser " + std::to_string(b.number) + " " + step + ": " + why);
        return false;
    }

    // What every page must show: the expected user, and no alert.
    bool CheckPage(Browser& b, const char* step, const std::string& user) {
        const auto& page = b.client->Page();
        const auto shown = page.ById("IWLLoggedInUser");
        if (!shown)
            return Fail(b, step, "no IWLLoggedInUser on the page");
        if (shown->Text() != user)
            return Fail(b, step, "page shows user \"" + shown->Text() + "\"");
        if (!page.Alerts().empty())
            return Fail(b, step, "alert \"" + page.Alerts().front() + "\"");
        if (page.Token().empty())
            return Fail(b, step, "page without an event token");
        return true;
    }

    // Each browser comes from a loopback address of its own, as browsers on
    // their own machines do: the server caps what one address may hold.
    static std::string SourceOf(int number) {
        const int n = number + 1;  // the warm-up browser is -1
        return "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
    }

    bool Open(Browser& b) {
        b.client =
            std::make_unique<testsupport::HttpClient>("127.0.0.1", port_, SourceOf(b.number));
        b.client->Open();
        ++requests_;
        b.cookieBeforeLogin = b.client->SessionCookie();
        if (b.cookieBeforeLogin.empty())
            return Fail(b, "open", "no session cookie");
        return CheckPage(b, "open", "No User Logged In..");
    }

    bool Login(Browser& b) {
        const auto r =
            b.client->Event("IWButton1.OnClick", "", {{"IWEdit1", "demo"}, {"IWEdit2", "demo"}});
        requests_ += r.Status == 303 ? 2 : 1;
        if (r.Status != 303)
            return Fail(b, "login", "answer " + std::to_string(r.Status));
        if (b.client->SessionCookie() == b.cookieBeforeLogin)
            return Fail(b, "login", "session id not renewed");
        if (!b.client->Page().ById("IWRegion3"))
            return Fail(b, "login", "search panel not shown");
        return CheckPage(b, "login", "demo");
    }

    bool DoSearch(Browser& b) {
        const auto r = b.client->Event("IWButton2.OnClick", "", {{"IWEdPtName", b.search->text}});
        requests_ += r.Status == 303 ? 2 : 1;
        if (r.Status != 303)
            return Fail(b, "search", "answer " + std::to_string(r.Status));
        if (!CheckPage(b, "search", "demo"))
            return false;
        const auto rows = b.client->Page().GridRows("IWGrid1");
        if (rows.size() < 2)
            return Fail(b, "search", "no rows for \"" + b.search->text + "\"");
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const auto& row = rows[i];
            const auto it =
                row.empty() ? b.search->patients.end() : b.search->patients.find(row.front());
            if (it == b.search->patients.end() || row.size() < 2 || row[1] != it->second) {
                return Fail(b, "search",
                            "row " + std::to_string(i) + " \"" + (row.size() > 1 ? row[1] : "") +
                                "\" is not an answer to \"" + b.search->text + "\"");
            }
        }
        return true;
    }

    int port_;
    Clock::time_point deadline_;
    Failures& failures_;
    std::vector<double> latenciesMs_;
    long requests_ = 0;
};

double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

int RunLoad(const Options& options) {
    const std::string dbPath = (std::filesystem::temp_directory_path() /
                                ("velmora-load-" + std::to_string(std::random_device{}()) + ".db"))
                                   .string();
    std::filesystem::remove(dbPath);
    struct RemoveFile {
        std::string path;
        ~RemoveFile() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } removeDb{dbPath};

    InitializeVelmoraSearchModule();
    const auto backend = StartDemoBackend(dbPath);
    ConfigureBackend(backend->Address());

    const std::vector<Search> searches = DisjointSearches();
    if (static_cast<int>(searches.size()) < options.browsers) {
        std::printf("only %zu searches with answers of their own for %d browsers\n",
                    searches.size(), options.browsers);
        return 1;
    }

    AdvancingClock clock;
    TIWServerController controller;
    controller.Activate();
    web::TServerOptions serverOptions;
    serverOptions.Address = "127.0.0.1";
    serverOptions.Port = 0;
    serverOptions.Clock = &clock;
    web::TWebServer server(controller, serverOptions);

    Failures failures;
    // One browser first, so that the baseline has the page, the allocator's
    // arenas and the back end's connections warmed up.
    {
        Browser warm{-1, &searches.back(), nullptr, "", false};
        Driver d(server.Port(), Clock::now() + std::chrono::seconds(options.timeLimitSeconds),
                 failures);
        d.Run({&warm});
    }
    rtl::GiveBackFreedMemory();
    const long baselineKiB = ResidentKiB();
    const std::size_t sessionsBefore = server.SessionCount();

    std::vector<Browser> browsers(static_cast<std::size_t>(options.browsers));
    for (int i = 0; i < options.browsers; ++i) {
        browsers[static_cast<std::size_t>(i)].number = i;
        browsers[static_cast<std::size_t>(i)].search = &searches[static_cast<std::size_t>(i)];
    }

    const int threads = std::min(options.threads, options.browsers);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(options.timeLimitSeconds);
    std::vector<std::unique_ptr<Driver>> drivers;
    long peakKiB = 0;
    {
        PeakMemory peak;
        {
            std::vector<std::jthread> workers;
            for (int t = 0; t < threads; ++t) {
                drivers.push_back(std::make_unique<Driver>(server.Port(), deadline, failures));
                std::vector<Browser*> mine;
                for (int i = t; i < options.browsers; i += threads)
                    mine.push_back(&browsers[static_cast<std::size_t>(i)]);
                workers.emplace_back(
                    [d = drivers.back().get(), mine = std::move(mine)] { d->Run(mine); });
            }
        }
        peak.Sample();
        peakKiB = peak.Peak();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t liveSessions = server.SessionCount() - sessionsBefore;

    std::set<std::string> cookies;
    for (const auto& b : browsers) {
        if (b.client && !b.failed)
            cookies.insert(b.client->SessionCookie());
    }
    const std::size_t healthy = static_cast<std::size_t>(std::count_if(
        browsers.begin(), browsers.end(), [](const Browser& b) { return !b.failed; }));
    if (cookies.size() != healthy)
        failures.Add("two browsers hold the same session id");
    if (liveSessions != static_cast<std::size_t>(options.browsers)) {
        failures.Add(std::to_string(liveSessions) + " sessions live for " +
                     std::to_string(options.browsers) + " browsers");
    }

    // The browsers go away; their sessions end once idle for SessionTimeout.
    for (auto& b : browsers) b.client.reset();
    clock.Advance(std::chrono::minutes(controller.Settings.SessionTimeout + 1));
    const std::size_t ended = server.SweepIdleSessions();
    const std::size_t left = server.SessionCount();
    if (left != 0)
        failures.Add(std::to_string(left) + " sessions left after the idle sweep");
    const long afterSweepKiB = ResidentKiB();
    rtl::GiveBackFreedMemory();
    const long afterTrimKiB = ResidentKiB();

    std::vector<double> latencies;
    long requests = 0;
    for (const auto& d : drivers) {
        latencies.insert(latencies.end(), d->Latencies().begin(), d->Latencies().end());
        requests += d->Requests();
    }
    std::sort(latencies.begin(), latencies.end());

    const long grownKiB = std::max(0L, peakKiB - baselineKiB);
    const double perSessionKiB = static_cast<double>(grownKiB) / options.browsers;
    if (perSessionKiB > kMaxKiBPerSession) {
        failures.Add("peak memory " + std::to_string(perSessionKiB) + " KiB a session (limit " +
                     std::to_string(kMaxKiBPerSession) + ")");
    }
    const long remainingKiB = std::max(0L, afterTrimKiB - baselineKiB);
    if (static_cast<double>(remainingKiB) >
        kMaxRemainingShare * static_cast<double>(grownKiB) + kMemorySlackKiB) {
        failures.Add("memory did not fall back: " + std::to_string(remainingKiB) + " KiB of " +
                     std::to_string(grownKiB) + " KiB still held");
    }

    std::printf("load: %d browsers (open, log in as demo, search own name) on %d client threads\n",
                options.browsers, threads);
    std::printf("requests: %ld in %.2f s: %.0f requests/s\n", requests, seconds,
                static_cast<double>(requests) / seconds);
    std::printf(
        "page latency (a GET, or an event post with the page it leads to), %zu samples: "
        "p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
        latencies.size(), Percentile(latencies, 0.50), Percentile(latencies, 0.99),
        latencies.empty() ? 0.0 : latencies.back());
    std::printf(
        "memory (VmRSS): baseline %.1f MiB, peak %.1f MiB (+%.1f KiB a session, limit %ld), "
        "after idle end %.1f MiB, after allocator trim %.1f MiB\n",
        baselineKiB / 1024.0, peakKiB / 1024.0, perSessionKiB, kMaxKiBPerSession,
        afterSweepKiB / 1024.0, afterTrimKiB / 1024.0);
    std::printf("sessions: %zu live at the end of the run, %zu ended by the idle sweep, %zu left\n",
                liveSessions, ended, left);
    const int failed = failures.Count();
    if (failed == 0) {
        std::printf("load: OK, every page showed its own user and its own search's rows\n");
        return 0;
    }
    std::printf("load: FAILED (%d)\n", failed);
    failures.Print();
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;
    try {
        return RunLoad(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "load: %s\n", e.what());
        return 1;
    }
}
