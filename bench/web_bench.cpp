// What the web layer costs, with the client in the same process: page requests
// per second with a live session, the resident memory of 10,000 idle sessions,
// and page latency at p99 while 256 requests are held in slow handlers. The
// page rate here includes this process's own client; the rate beside nginx is
// measured from outside (scripts/bench_http.py).
//
// Goals: under 64 KiB a session (page with a grid of 20 rows included); p99
// under 5 ms with 256 held requests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include "bench/support.h"
#include "platform/rtl/suspension.h"
#include "platform/web/form/appform.h"
#include "platform/web/form/servercontroller.h"
#include "platform/web/http/server.h"
#include "tests/support/http_connection.h"
#include "tests/support/test_picture.h"

namespace {

using benchsupport::ResidentKiB;

constexpr char kAddress[] = "127.0.0.1";
// Each of these threads opens its own connection and gets its own session, so the page rate is the
// sum of four independent clients.
constexpr int kClientThreads = 4;
// The cores servers and clients share: VELMORA_BENCH_CORES (a taskset list) when
// set, so that a run pinned to fewer cores stays on them, else 0-3.
const char* Cores() {
    // A variable that is set but empty counts as unset, so taskset is not handed an empty list.
    const char* cores = std::getenv("VELMORA_BENCH_CORES");
    return cores != nullptr && *cores != '\0' ? cores : "0-3";
}

// A page of the enquiry page's size: four regions, nine edits, four buttons,
// thirteen labels, a picture and a grid of 20 rows of five columns.
const TFormDescription& BenchFormDescription() {
    // Built once, on the first call, and then shared by reference by the forms of all sessions, so
    // its strings and lists are not part of what each session adds.
    static const TFormDescription d = [] {
        TFormDescription f{"wfBench", "TBenchForm", {{"Width", 804}, {"Height", 618}}, {}, {}};
        const std::string font = "Verdana, Helvetica, Sans-Serif";
        f.Components.push_back(testsupport::PictureRow());
        for (int r = 1; r <= 4; ++r) {
            f.Components.push_back({"IWRegion" + std::to_string(r),
                                    "TIWRegion",
                                    "",
                                    {{"Left", 3},
                                     {"Top", 8 + r * 40},
                                     {"Width", 782},
                                     {"Height", 91},
                                     {"ZIndex", 1000},
                                     {"BorderStyle", "solid"}}});
        }
        // The parent 1 + i % 3 spreads the edits over regions 1 to 3, three in each: edit 1 goes
        // to region 2, edit 2 to region 3, edit 3 to region 1. Region 4 is left to the grid and a
        // button. The four even-numbered edits are masked.
        for (int i = 1; i <= 9; ++i) {
            f.Components.push_back({"IWEdit" + std::to_string(i),
                                    "TIWEdit",
                                    "IWRegion" + std::to_string(1 + i % 3),
                                    {{"Left", 124},
                                     {"Top", 26},
                                     {"Width", 130},
                                     {"Height", 25},
                                     {"TabOrder", i},
                                     {"Font.Family", font},
                                     {"Font.Size", 10},
                                     {"Masked", i % 2 == 0}}});
        }
        // Tab orders 11 to 14 follow on from the edits' 1 to 9.
        for (int i = 1; i <= 4; ++i) {
            f.Components.push_back({"IWButton" + std::to_string(i),
                                    "TIWButton",
                                    "IWRegion" + std::to_string(i),
                                    {{"Left", 323},
                                     {"Top", 96},
                                     {"Width", 75},
                                     {"Height", 25},
                                     {"Caption", "Search"},
                                     {"TabOrder", 10 + i}}});
        }
        for (int i = 1; i <= 13; ++i) {
            f.Components.push_back({"IWLabel" + std::to_string(i),
                                    "TIWLabel",
                                    "IWRegion" + std::to_string(1 + i % 3),
                                    {{"Left", 17},
                                     {"Top", 20},
                                     {"Width", 90},
                                     {"Height", 13},
                                     {"Caption", "Patient Name:"},
                                     {"Font.Family", font},
                                     {"Font.Size", 8},
                                     {"Font.Bold", true}}});
        }
        f.Components.push_back({"IWGrid1",
                                "TIWGrid",
                                "IWRegion4",
                                {{"Left", 3},
                                 {"Top", 38},
                                 {"Width", 776},
                                 {"Height", 419},
                                 {"Lines", "tlRows"},
                                 {"Font.Family", font},
                                 {"Font.Size", 10}}});
        // The third name in each entry must match one that TBenchForm's constructor registers with
        // Handler. The empty component name in the first entry stands for the form itself.
        f.Events = {{"", "OnCreate", "Create"},
                    {"IWButton1", "OnClick", "Slow"},
                    {"IWGrid1", "OnCellClick", "Cell"}};
        return f;
    }();
    return d;
}

// Holds IWButton1's handlers until released, as an exchange with a silent
// back end would: a handler served as a task of an I/O thread is suspended
// (it waits on an eventfd that Open makes readable), one on a worker blocks.
struct Gate {
    // Guards open, held and released.
    std::mutex lock;
    // Signals two different conditions, the gate opening and held changing, so each signal goes to
    // all waiters, and each waiter tests its own condition.
    std::condition_variable cv;
    bool open = true;
    // Handlers now inside Pass; LatencyWhileHeld waits for it to reach the number of clicks it
    // sent.
    int held = 0;
    int released = -1;  // readable once the gate opens; made anew by Close

    // The new eventfd starts with a count of zero and so is not readable. Closing the old one
    // leaves the duplicates taken by Pass intact, as each is a descriptor of its own.
    void Close() {
        std::scoped_lock g(lock);
        open = false;
        if (released >= 0) ::close(released);
        released = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    void Open() {
        {
            std::scoped_lock g(lock);
            open = true;
            // An eventfd takes writes of eight bytes, hence the 64-bit type. One write is enough
            // for all suspended handlers, because their duplicated descriptors share a single
            // counter, and Pass itself does not read it back to zero.
            const std::uint64_t one = 1;
            if (released >= 0 && ::write(released, &one, sizeof one) < 0) std::perror("eventfd");
        }
        cv.notify_all();
    }
    void Pass() {
        std::unique_lock g(lock);
        ++held;
        // Wakes LatencyWhileHeld, which sleeps on the same condition variable until enough
        // handlers have arrived.
        cv.notify_all();
        if (rtl::TSuspension* s = rtl::TSuspension::Current(); s != nullptr && !open) {
            // Duplicated while the lock is held, so that Close cannot replace the descriptor
            // between reading it and copying it.
            const int fd = ::dup(released);
            // The lock has to go before the task suspends: other handlers need it to enter Pass,
            // and Open needs it to make the descriptor readable. Keeping it would leave the gate
            // impossible to open.
            g.unlock();
            const auto watch = s->Watch(fd);
            // A timeout only means that the gate has not opened yet, so the wait starts again; any
            // other result ends it.
            while (watch->Wait(false, std::chrono::milliseconds(0)) == rtl::TWake::TimedOut) {
            }
            watch->Close();
            // Taken again because the test of open and the change to held below both need it.
            g.lock();
        }
        // This is where a handler on a worker blocks. A handler that was suspended finds open
        // already true and goes straight on, as does one that arrives while the gate is open.
        cv.wait(g, [this] { return open; });
        --held;
    }
};
// One gate for the process, because the handlers run on the server's threads while the benchmark
// closes and opens it from its own.
Gate& TheGate() {
    static Gate g;
    return g;
}

// The main form made for a session. Create fills the grid so that the page has its full size, and
// Slow is the one handler that waits at the gate.
class TBenchForm : public TIWAppForm {
  public:
    explicit TBenchForm(TIWApplication* owner) : TIWAppForm(owner, BenchFormDescription()) {
        // Create uses IWGrid1 without a null check, so the binding has to be in place before that
        // event runs.
        Bind(IWGrid1, "IWGrid1");
        Handler("Create", &TBenchForm::Create);
        Handler("Slow", &TBenchForm::Slow);
        Handler("Cell", &TBenchForm::Cell);
    }
    void Create(TObject*) {
        IWGrid1->SetColumnCount(5);
        // One heading row, row 0, and 20 patient rows.
        IWGrid1->SetRowCount(21);
        const char16_t* heads[] = {u"UR No", u"Name", u"Sex", u"DOB", u"Address"};
        for (int c = 0; c < 5; ++c) {
            IWGrid1->Cell(0, c).SetText(heads[c]);
            IWGrid1->Cell(0, c).SetWidth(u"77");
            IWGrid1->Cell(0, c).SetBGColor(0xA9A9A9);
        }
        for (int r = 1; r <= 20; ++r) {
            // Row 1 gives 00100001 and row 20 gives 00100020, so the numbers differ but keep the
            // same width.
            IWGrid1->Cell(r, 0).SetText(u"00" + rtl::IntToStr(100000 + r));
            IWGrid1->Cell(r, 1).SetText(u"JOHN Smithers-Wellington");
            IWGrid1->Cell(r, 2).SetText(u"M");
            IWGrid1->Cell(r, 3).SetText(u"12/03/1950");
            IWGrid1->Cell(r, 4).SetText(u"42 Long Street Name, Suburbia");
            // Makes 100 clickable cells in all, 20 rows of five; the headings stay plain.
            for (int c = 0; c < 5; ++c) IWGrid1->Cell(r, c).SetClickable(true);
        }
    }
    void Slow(TObject*) { TheGate().Pass(); }
    // Does nothing, but gives the grid's OnCellClick event a handler to name.
    void Cell(TObject*, int, int) {}
    TIWGrid* IWGrid1 = nullptr;
};

const TFormDescription& BenchControllerDescription() {
    static const TFormDescription d{
        "IWServerController", "TBenchController", {{"Port", 0}}, {}, {}};
    return d;
}
class TBenchController : public TIWServerControllerBase {
  public:
    TBenchController() : TIWServerControllerBase(BenchControllerDescription()) {}
};

// The server is built on the controller, so the controller is declared first: members are
// destroyed in reverse order, and the server goes before what it refers to. The optional lets the
// options be filled in before the server is constructed.
struct Fixture {
    TBenchController controller;
    std::optional<web::TWebServer> server;
    Fixture() {
        web::TServerOptions o;
        o.Address = kAddress;
        // Port 0 lets the system pick a free port; the clients ask the server for the real one
        // through Port().
        o.Port = 0;
        // Leaves room for the 10,050 sessions of the memory measurement on top of those that the
        // other benchmarks leave behind.
        o.Limits.MaxSessions = 20'000;
        // The benchmark's one client address stands for many browsers: the
        // limits a server keeps for one address would measure themselves.
        o.Limits.MaxConnectionsPerAddress = 100'000;
        o.Limits.MaxAnonymousSessionsPerAddress = 100'000;
        o.Limits.MaxLoggedInSessionsPerAddress = 100'000;
        // The 256 held clicks come from one address, so that address may use the server's whole
        // allowance of running events.
        o.Limits.MaxEventsPerAddress = o.Limits.MaxEventsRunning;
        o.MainForm = [](TIWApplication* a) { return std::make_unique<TBenchForm>(a); };
        server.emplace(controller, std::move(o));
    }
};
// Set by main before the benchmarks run and used by them without a null check. It points at a
// local of main, which outlives the run.
Fixture* fixture = nullptr;

std::string PageRequest(const std::string& cookie) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sid=" + cookie + "\r\n\r\n";
}

// Expects the header to begin with sid=, whose four characters are skipped, and takes what comes
// before the first semicolon: "sid=abc; Path=/" gives "abc". Without a semicolon the rest of the
// header is taken. A header shorter than four characters makes substr throw.
std::string CookieOf(const web::THttpResponse& r) {
    const std::string c = r.Header("set-cookie");
    return c.substr(4, c.find(';') - 4);
}

// Sum of the client threads' rates, in pages per second. It outlasts the benchmark so that main
// can print it at the end.
std::atomic<double> velmoraRate{0};

void GetLoop(benchmark::State& state, int port, const std::string& path, bool session,
             std::atomic<double>& rate) {
    web::THttpConnection c(kAddress, port);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The first request carries no cookie and makes the session. It is sent before the timed loop,
    // so the loop measures pages of an existing session and not the creation of one.
    if (session) {
        c.Write(request);
        request = PageRequest(CookieOf(c.ReadResponse()));
    }
    std::size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        c.Write(request);
        const auto r = c.ReadResponse();
        if (r.Status != 200)
            state.SkipWithError("not 200");
        bytes += r.Body.size();
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations());
    // The max keeps the division valid when no iteration ran.
    state.counters["page_bytes"] =
        static_cast<double>(bytes / std::max<std::int64_t>(1, state.iterations()));
    double expected = rate.load();
    // Adds this thread's rate without a lock. When another thread got in first, the exchange fails
    // and loads the new value into expected, so the sum is formed afresh: 1000 and then 1200 pages
    // per second end as 2200 in either order.
    while (!rate.compare_exchange_weak(expected, expected + state.iterations() / secs)) {
    }
}

void BM_PageWithLiveSession(benchmark::State& state) {
    // The library may call this function several times while it looks for an iteration count. The
    // reset stops those runs from adding up, so the last run's rate remains. It comes before the
    // loop, whose start waits for all threads, so no thread has added its rate by then.
    if (state.thread_index() == 0)
        velmoraRate = 0;
    GetLoop(state, fixture->server->Port(), "/", true, velmoraRate);
}
// Wall-clock time is used because much of the work is done on the server's threads, which the
// client threads' CPU time would leave out.
BENCHMARK(BM_PageWithLiveSession)->Threads(kClientThreads)->UseRealTime()->MinTime(2.0);

// Stays all zero when a session was refused, which BM_IdleSessionMemory reports as an error.
struct SessionMemory {
    std::size_t sessions = 0;
    double kibPerSession = 0;
};

// Makes the sessions one after another over a single connection and divides the growth in resident
// memory by the number made. A growth of 400,000 KiB over 10,000 sessions would give 40.0 KiB
// each. The client's own memory is in the same process and so counts too.
SessionMemory IdleSessionMemory() {
    constexpr int kSessions = 10'000;
    web::THttpConnection c(kAddress, fixture->server->Port());
    // Without a cookie each request is a new visitor to the server, so each one makes a session.
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Warm up allocator and buffers with a few sessions first.
    for (int i = 0; i < 50; ++i) {
        c.Write(request);
        c.ReadResponse();
    }
    // Read after the warm-up, so that what the first 50 sessions cost once is not charged to the
    // others.
    const long before = ResidentKiB();
    const std::size_t sessionsBefore = fixture->server->SessionCount();
    for (int i = 0; i < kSessions; ++i) {
        c.Write(request);
        if (c.ReadResponse().Status != 200) {
            std::printf("session %d refused\n", i);
            return {};
        }
    }
    const long after = ResidentKiB();
    // Taken from the server's own count and not from kSessions, so the divisor is what the server
    // really holds.
    const std::size_t made = fixture->server->SessionCount() - sessionsBefore;
    std::printf("idle sessions: %zu made, resident +%ld KiB, %.1f KiB a session (goal < 64)\n",
                made, after - before,
                static_cast<double>(after - before) / static_cast<double>(made));
    return {made, static_cast<double>(after - before) / static_cast<double>(made)};
}

// Times in milliseconds.
struct HeldLatency {
    double p50 = 0, p99 = 0, max = 0;
};

// Fills the server with clicks that cannot finish, then times ordinary page requests sent one at a
// time. The order matters: close the gate, start the clients, wait until all are held, measure,
// open the gate, and only then join the clients.
HeldLatency LatencyWhileHeld() {
    constexpr int kHeld = 256;
    constexpr int kSamples = 2000;
    const int port = fixture->server->Port();
    Gate& gate = TheGate();
    // Closed before any client starts; otherwise early clicks would pass straight through and the
    // count of held handlers would not reach 256.
    gate.Close();
    std::vector<std::jthread> held;
    for (int i = 0; i < kHeld; ++i) {
        // Each client loads a page for its session and form token, then posts a click on
        // IWButton1, which runs Slow and stops at the gate.
        held.emplace_back([port] {
            web::THttpConnection c(kAddress, port);
            c.Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            const auto page = c.ReadResponse();
            const std::string body = page.Body;
            const auto at = body.find("name=\"_token\" value=\"");
            // The marker searched for is 21 characters long, so the token starts right after it;
            // its 32 characters are taken.
            const std::string token = body.substr(at + 21, 32);
            const std::string form = "_token=" + token + "&_event=IWButton1.OnClick&_args=";
            c.Write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sid=" + CookieOf(page) +
                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(form.size()) + "\r\n\r\n" + form);
            // The reply comes only after the gate opens, so the timeout has to outlast the arrival
            // of all clients and the 2000 samples.
            c.ReadResponse(std::chrono::seconds(120));
        });
    }
    {
        std::unique_lock g(gate.lock);
        gate.cv.wait(g, [&] { return gate.held == kHeld; });
    }
    web::THttpConnection c(kAddress, port);
    c.Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // This session is made before the timing starts, so the samples measure pages only.
    const std::string request = PageRequest(CookieOf(c.ReadResponse()));
    std::vector<double> ms;
    // Space for all samples up front, so that the vector does not reallocate during the
    // measurement.
    ms.reserve(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        c.Write(request);
        c.ReadResponse();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    // Must come before the clear below, which joins the client threads: they are still waiting for
    // replies that the closed gate holds back.
    gate.Open();
    held.clear();
    // Sorted, the samples can be read off by rank: with 2000 of them the median is element 1000
    // and p99 is element 1980, which has 19 samples after it.
    std::sort(ms.begin(), ms.end());
    std::printf(
        "page latency with %d requests held in slow handlers: p50 %.3f ms, p99 %.3f ms, max %.3f "
        "ms "
        "(goal p99 < 5 ms)\n",
        kHeld, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
    return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

// The two measurements above, run once each after the page rates, their
// figures as counters.
void BM_LatencyWith256Held(benchmark::State& state) {
    HeldLatency l;
    for (auto _ : state) l = LatencyWhileHeld();
    state.counters["p50_ms"] = l.p50;
    state.counters["p99_ms"] = l.p99;
    state.counters["max_ms"] = l.max;
}
// One iteration is a whole measurement of 2000 samples. The time the library prints covers the
// set-up as well, so the latencies are in the counters.
BENCHMARK(BM_LatencyWith256Held)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IdleSessionMemory(benchmark::State& state) {
    SessionMemory m;
    for (auto _ : state) m = IdleSessionMemory();
    if (m.sessions == 0)
        state.SkipWithError("a new session was refused");
    state.counters["sessions"] = static_cast<double>(m.sessions);
    state.counters["KiB/session"] = m.kibPerSession;
}
// Registered last, so in the default order its 10,000 sessions are not yet in the server while the
// other figures are taken.
BENCHMARK(BM_IdleSessionMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Run pinned to a few cores (VELMORA_BENCH_CORES, else 0-3), so that the
    // figures do not depend on how many cores the machine has.
    if (std::getenv("VELMORA_WEB_BENCH_PINNED") == nullptr &&
        std::system("command -v taskset >/dev/null 2>&1") == 0) {
        // The variable set here marks the child process; without it the child would start another
        // copy of itself, and so on. The child inherits the cores from taskset, and so do the
        // threads it creates.
        std::string cmd =
            std::string("VELMORA_WEB_BENCH_PINNED=1 taskset -c ") + Cores() + " '" + argv[0] + "'";
        // The quotes keep an argument with spaces, or with characters special to the shell such as
        // those in a benchmark filter, in one piece.
        for (int i = 1; i < argc; ++i) cmd += std::string(" '") + argv[i] + "'";
        // system returns a wait status, not an exit code: on Linux a child that exits with 1 gives
        // 256, which would become 0 if returned from main. Any failure is therefore turned into 1.
        return std::system(cmd.c_str()) == 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    // Built only in the process that does the measuring, after the pinning, so the server's
    // threads stay on the chosen cores.
    Fixture f;
    fixture = &f;
    benchmark::RunSpecifiedBenchmarks();
    // The figure is 0 when a filter left the page benchmark out.
    std::printf("page with a live session, in-process client: %.0f/s on cores %s\n",
                velmoraRate.load(), Cores());
    benchmark::Shutdown();
    return 0;
}
