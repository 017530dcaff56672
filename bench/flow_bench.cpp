// The whole road of a user through Velmora beside the back-end exchanges it
// makes, in one run: 64 simulated browsers (each a fresh session: open the
// page, log in, search a name) through the real web server, page and demo back
// end in this process, and 64 threads doing the same two exchanges (login and
// PATQ) straight through the user session. The browsers are lean (they read
// pages as text), so that on few cores the figure is Velmora's own; the same
// flow with the page tests' HTML-reading client is measured beside them. Also
// the search page's latency under that load, and the cost of rendering the
// page with a grid of 20 and of 2,000 rows, which should grow in step with the
// rows.
//
// Goals: a flow through Velmora costs at most twice its two bare exchanges
// (on two cores, taskset -c 0,1); rendering cost per row about the same at 20
// and at 2,000 rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/ServerController.h"
#include "app/UserSessionUnit.h"
#include "bench/support.h"
#include "demo-backend/server.h"
#include "page/uwfVelmoraSearch.h"
#include "platform/web/form/application.h"
#include "platform/web/form/render.h"
#include "platform/web/http/server.h"
#include "tests/support/http_client.h"
#include "text/velmoraencrypt.h"

namespace {

using benchsupport::AdvancingClock;

constexpr int kBrowsers = 64;

// Surname prefixes of the demo patients, so that every search finds rows.
const char* const kSearches[] = {"Smith", "Jones", "Nguyen", "Brown",  "Wilson", "Taylor",
                                 "Kelly", "Patel", "Chen",   "Garcia", "Murphy", "Rossi"};
constexpr std::size_t kSearchCount = sizeof kSearches / sizeof kSearches[0];

// The demo back end on the exchange's fixed port at a loopback address of its
// own, and Velmora in front of it, for the whole run.
class System {
  public:
    System()
        : dbPath_((std::filesystem::temp_directory_path() /
                   ("velmora-flow-bench-" + std::to_string(std::random_device{}()) + ".db"))
                      .string()) {
        InitializeVelmoraSearchModule();
        for (int host = 171; host < 251 && !backend_; ++host) {
            demo::ServerConfig config;
            config.Address = "127.0.0." + std::to_string(host);
            config.Port = static_cast<std::uint16_t>(kBackendPort);
            config.DbPath = dbPath_;
            try {
                backend_ = std::make_unique<demo::DemoServer>(config);
            } catch (const demo::ServerError&) {
            }
        }
        if (!backend_)
            throw std::runtime_error("no loopback address 127.0.0.171-250 has port 24150 free");
        backend_->Start();
        ConfigureBackend(backend_->Address());
        controller_.Activate();
        web::TServerOptions options;
        options.Address = "127.0.0.1";
        options.Port = 0;
        options.Clock = &clock_;
        options.Limits.MaxSessions = 1'000'000;
        // The benchmark's one client address stands for many browsers.
        options.Limits.MaxAnonymousSessionsPerAddress = 1'000'000;
        options.Limits.MaxLoggedInSessionsPerAddress = 1'000'000;
        options.Limits.MaxEventsPerAddress = options.Limits.MaxEventsRunning;
        server_ = std::make_unique<web::TWebServer>(controller_, options);
    }
    ~System() {
        server_.reset();
        backend_.reset();
        std::error_code ec;
        std::filesystem::remove(dbPath_, ec);
    }
    int Port() const { return server_->Port(); }
    // Ends every session of earlier runs, so that each run starts from none.
    void EndIdleSessions() {
        clock_.Advance(std::chrono::minutes(controller_.Settings.SessionTimeout + 1));
        server_->SweepIdleSessions();
    }

  private:
    std::string dbPath_;
    std::unique_ptr<demo::DemoServer> backend_;
    AdvancingClock clock_;
    TIWServerController controller_;
    std::unique_ptr<web::TWebServer> server_;
};

System& TheSystem() {
    static System system;
    return system;
}

// Search page latencies of one run, gathered from every thread after its loop;
// thread 0 waits for all of them before it reports the percentiles.
struct Latencies {
    std::mutex lock;
    std::condition_variable done;
    std::vector<double> ms;
    int threadsIn = 0;
};
Latencies& SearchLatencies() {
    static Latencies l;
    return l;
}

// A browser that costs little: one keep-alive connection, the session cookie
// and the page's event token, and posts the edits the page script would post.
// It reads pages as text only, so that on few cores the figure is the server's.
class LeanBrowser {
  public:
    explicit LeanBrowser(int port) : port_(port) {}

    // A new session: GET / without a cookie. False unless the page came with one.
    bool Open() {
        cookie_.clear();
        return Get() && !cookie_.empty();
    }
    // Posts an event with these edits and reads the page it leads to.
    bool Event(const std::string& event,
               const std::vector<std::pair<std::string, std::string>>& edits) {
        std::string body = "_token=" + token_ + "&_event=" + event + "&_args=";
        for (const auto& [name, value] : edits)
            body += "&" + name + "=" + testsupport::HttpClient::UrlEncode(value);
        const auto r = Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sid=" + cookie_ +
                            "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
        return r.Status == 303 && Get();
    }
    const std::string& Page() const { return page_; }

  private:
    bool Get() {
        std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!cookie_.empty())
            request += "Cookie: sid=" + cookie_ + "\r\n";
        const auto r = Send(request + "\r\n");
        page_ = r.Body;
        const std::string mark = "name=\"_token\" value=\"";
        const std::size_t at = page_.find(mark);
        if (r.Status != 200 || at == std::string::npos)
            return false;
        const std::size_t from = at + mark.size();
        token_ = page_.substr(from, page_.find('"', from) - from);
        return true;
    }
    web::THttpResponse Send(const std::string& request) {
        if (!connection_ || !connection_->IsOpen())
            connection_.emplace("127.0.0.1", port_);
        connection_->Write(request);
        web::THttpResponse r = connection_->ReadResponse();
        if (!r.KeepAlive)
            connection_.reset();
        const std::string set = r.Header("set-cookie");
        if (set.rfind("sid=", 0) == 0)
            cookie_ = set.substr(4, set.find(';') - 4);
        return r;
    }

    int port_;
    std::optional<web::THttpConnection> connection_;
    std::string cookie_, token_, page_;
};

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

// One flow: a new session, the login, a search; false unless the search page
// shows rows. The search's time goes to searchMs.
bool Flow(LeanBrowser& browser, const char* name, double& searchMs) {
    if (!browser.Open() ||
        !browser.Event("IWButton1.OnClick", {{"IWEdit1", "demo"}, {"IWEdit2", "demo"}}) ||
        browser.Page().find("id=\"IWRegion3\"") == std::string::npos) {
        return false;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const bool searched = browser.Event("IWButton2.OnClick", {{"IWEdURNumber", ""},
                                                              {"IWEdLabNumber", ""},
                                                              {"IWEdPtName", name},
                                                              {"IWEdDoctor", ""},
                                                              {"IWEdDOB", ""},
                                                              {"IWEdWard", ""}});
    searchMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const std::size_t grid = browser.Page().find("id=\"IWGrid1\"");
    return searched && grid != std::string::npos && Count(browser.Page().substr(grid), "<tr") >= 2;
}

// The same with the test client, which reads every page as HTML (elements,
// inputs, grid cells) as the page tests do.
bool Flow(testsupport::HttpClient& browser, const char* name, double& searchMs) {
    browser.ForgetCookies();
    browser.Open();
    const auto login =
        browser.Event("IWButton1.OnClick", "", {{"IWEdit1", "demo"}, {"IWEdit2", "demo"}});
    const auto t0 = std::chrono::steady_clock::now();
    const auto search = browser.Event("IWButton2.OnClick", "", {{"IWEdPtName", name}});
    searchMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return login.Status == 303 && search.Status == 303 &&
           browser.Page().GridRows("IWGrid1").size() >= 2;
}

template <class Browser>
void BM_VelmoraFlow(benchmark::State& state) {
    System& system = TheSystem();
    Latencies& latencies = SearchLatencies();
    if (state.thread_index() == 0) {
        system.EndIdleSessions();
        const std::scoped_lock guard(latencies.lock);
        latencies.ms.clear();
        latencies.threadsIn = 0;
    }
    Browser browser = [&] {
        if constexpr (std::is_same_v<Browser, LeanBrowser>)
            return Browser(system.Port());
        else
            return Browser("127.0.0.1", system.Port());
    }();
    std::vector<double> mine;
    std::size_t next = static_cast<std::size_t>(state.thread_index());
    for (auto _ : state) {
        double searchMs = 0;
        const bool ok = Flow(browser, kSearches[next++ % kSearchCount], searchMs);
        mine.push_back(searchMs);
        if (!ok) {
            state.SkipWithError("a flow did not end with a grid of rows");
            break;
        }
    }
    state.counters["flows/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);

    std::unique_lock guard(latencies.lock);
    latencies.ms.insert(latencies.ms.end(), mine.begin(), mine.end());
    ++latencies.threadsIn;
    latencies.done.notify_all();
    if (state.thread_index() == 0) {
        latencies.done.wait(guard, [&] { return latencies.threadsIn == state.threads(); });
        std::sort(latencies.ms.begin(), latencies.ms.end());
        state.counters["search_p50_ms"] = Percentile(latencies.ms, 0.50);
        state.counters["search_p99_ms"] = Percentile(latencies.ms, 0.99);
    }
}
BENCHMARK_TEMPLATE(BM_VelmoraFlow, LeanBrowser)
    ->Name("BM_VelmoraFlow")
    ->Threads(kBrowsers)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_TEMPLATE(BM_VelmoraFlow, testsupport::HttpClient)
    ->Name("BM_VelmoraFlowHtmlClient")
    ->Threads(kBrowsers)
    ->UseRealTime()
    ->MinTime(2.0);

// The same two exchanges a flow makes, without the web layer: login, then a
// patient search carrying the access level the login handed out.
void BM_BareExchanges(benchmark::State& state) {
    TheSystem();
    TIWUserSession session;
    TMMessage& m = session.MMessage;
    std::size_t next = static_cast<std::size_t>(state.thread_index());
    for (auto _ : state) {
        m.Mtype = 1;
        m.sUserId = u"demo";
        m.sUserPassword = u"demo";
        m.sTerminalId = u"127.0.0.1";
        if (session.ExchangeMessage() != ExchangeOutcome::Ok || m.DataBlock.size() < 12) {
            state.SkipWithError("login exchange failed");
            break;
        }
        m.sAccessLevel = ScrambleText(m.DataBlock[11], ScrambleKey());
        m.Mtype = 3;
        m.sUrCode.clear();
        m.sSearchText = rtl::Utf8ToText(kSearches[next++ % kSearchCount]);
        m.sRecordCount = u"20";
        m.sIndexName = u"N";
        if (session.ExchangeMessage() != ExchangeOutcome::Ok || session.ResponseMsgType != 5) {
            state.SkipWithError("search exchange failed");
            break;
        }
    }
    state.counters["flows/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareExchanges)->Threads(kBrowsers)->UseRealTime()->MinTime(2.0);

// A type-5 reply of that many rows, as the demo back end sends it.
TStringarray PatientList(int rows) {
    TStringarray reply = {u"<3>1", u"5", rtl::IntToStr(4 * rows + 2), rtl::IntToStr(rows), u"END"};
    for (int r = 0; r < rows; ++r) {
        reply.push_back(u"00" + rtl::IntToStr(100000 + r));
        reply.push_back(u"Smithers-Wellington,Jonathan");
        reply.push_back(u"M 12/03/1950");
        reply.push_back(u"42 Long Street Name, Suburbia");
    }
    reply.push_back(u"<3>1");
    return reply;
}

// A session's application with the enquiry page active and the last reply a
// list of `rows` patients, not yet read into the grid.
struct TEnquiryApplication {
    TIWApplication application{u"127.0.0.1"};
    TIWUserSession* session = nullptr;

    TEnquiryApplication() {
        InitializeVelmoraSearchModule();
        application.Data = std::make_unique<TIWUserSession>();
        session = static_cast<TIWUserSession*>(application.Data.get());
    }
};
struct TEnquiryPage : TEnquiryApplication {
    TwfVelmoraSearch page{&application};

    explicit TEnquiryPage(int rows) {
        page.Activate();
        session->MMessage.DataBlock = PatientList(rows);
        session->ResponseMsgType = 5;
    }
};

// The enquiry page after a search that found `rows` patients, rendered whole.
void BM_RenderGrid(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    TEnquiryPage enquiry(rows);
    TwfVelmoraSearch& page = enquiry.page;
    page.IWRegion1->SetVisible(false);
    page.IWImage1->SetVisible(false);
    page.IWRegion3->SetVisible(true);
    page.ManageSearchResponse();

    const std::string token(32, 'a');
    web::TRenderContext context;
    context.Token = token;
    context.FilesURL = "/";
    std::size_t bytes = 0;
    for (auto _ : state) {
        const web::TPageBuffer html = web::RenderPage(page, context);
        bytes = html.size();
        benchmark::DoNotOptimize(html.data());
    }
    state.counters["rows"] = rows;
    state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderGrid)->Arg(0)->Arg(20)->Arg(2000);

// The enquiry page's grid filled from a list of `rows` patients, again and
// again, as each search fills it over the last one's cells.
void BM_FillGrid(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    TEnquiryPage enquiry(rows);
    for (auto _ : state) enquiry.page.ManageSearchResponse();
    state.counters["rows"] = rows;
}
BENCHMARK(BM_FillGrid)->Arg(20)->Arg(1000);

// Keeps what the summary after the runs needs.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations == 0)
                continue;
            const std::string name = r.run_name.function_name;
            secondsPerIteration[name + "/" + r.run_name.args] =
                r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            const auto flows = r.counters.find("flows/s");
            if (flows != r.counters.end())
                rate[name] = flows->second.value;
            const auto p99 = r.counters.find("search_p99_ms");
            if (p99 != r.counters.end())
                searchP99[name] = p99->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> secondsPerIteration;
    std::map<std::string, double> rate;
    std::map<std::string, double> searchP99;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto bare = reporter.rate.find("BM_BareExchanges");
    for (const char* flow : {"BM_VelmoraFlow", "BM_VelmoraFlowHtmlClient"}) {
        const auto velmora = reporter.rate.find(flow);
        if (velmora == reporter.rate.end() || bare == reporter.rate.end() || velmora->second <= 0)
            continue;
        std::printf(
            "%s: %d browsers %.0f flows/s, bare exchanges %.0f flows/s; flow / bare exchanges: "
            "%.2f (goal <= 2.00); search page p99 %.2f ms\n",
            flow, kBrowsers, velmora->second, bare->second, bare->second / velmora->second,
            reporter.searchP99[flow]);
    }
    const auto& t = reporter.secondsPerIteration;
    const auto empty = t.find("BM_RenderGrid/0");
    for (const int rows : {20, 2000}) {
        const auto it = t.find("BM_RenderGrid/" + std::to_string(rows));
        if (empty != t.end() && it != t.end()) {
            std::printf("grid render: %d rows %.1f us, %.0f ns a row over the empty grid\n", rows,
                        it->second * 1e6, (it->second - empty->second) * 1e9 / rows);
        }
    }
    benchmark::Shutdown();
    return 0;
}
