// How fast the demo back end answers patient searches, so that benchmarks of the
// web front end's exchange measure the front end and not this stand-in.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "demo-backend/server.h"
#include "tests/integration/demo_backend_raw_client.h"

namespace demo {
namespace {

// The process id keeps concurrent runs apart; the name keeps the shared server's file apart from
// the one the creation benchmark deletes.
std::string BenchDbPath(const char* name) {
    return (std::filesystem::temp_directory_path() /
            ("velmora-demo-bench-" + std::to_string(::getpid()) + "-" + name + ".db"))
        .string();
}

// One server for the whole run, on an ephemeral loopback port.
class SharedServer {
  public:
    SharedServer() : path_(BenchDbPath("server")) {
        // A file left under this name would otherwise be opened instead of a fresh one.
        std::filesystem::remove(path_);
        ServerConfig config;
        config.Address = "127.0.0.1";
        // Port 0 lets the system pick a free port, so the real one is asked of the server after
        // Start.
        config.Port = 0;
        config.DbPath = path_;
        server_ = std::make_unique<DemoServer>(config);
        server_->Start();
        RawClient client(server_->Port());
        // One login serves the whole run: the reply's field at index 11 is kept and sent as the
        // last field of each search, also over other connections.
        level_ = client.Ask({"<1>1", "USERIDQ", "9", "demo", "demo", "", "", "", "", "", "", ""})
                     ->at(11);
    }
    ~SharedServer() {
        // The server goes before its database file is removed; left to member destruction, it
        // would still be alive at that point.
        server_.reset();
        std::filesystem::remove(path_);
    }
    DemoServer& Server() { return *server_; }
    const std::string& Level() const { return level_; }

  private:
    std::string path_;
    std::unique_ptr<DemoServer> server_;
    std::string level_;
};

// Built by the first benchmark that needs it. Initialisation of a local static is thread-safe, so
// benchmark threads arriving together get the same server.
SharedServer& Shared() {
    static SharedServer shared;
    return shared;
}

std::vector<std::string> Patq(const std::string& level) {
    return {"<3>120101000507042", "PATQ", "5", "Smi", "", "20", "N", level};
}

// Only the removal of the old file is outside the timing. The store is destroyed at the end of the
// loop body with the clock running, so closing it counts too.
void BM_CreatePatientFile(benchmark::State& state) {
    const std::string path = BenchDbPath("create");
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
        PatientStore store(path, 1);
        benchmark::DoNotOptimize(store.PatientCount());
    }
    std::filesystem::remove(path);
    state.counters["patients"] = kSyntheticPatientCount;
}
// A fixed five iterations, as each one builds a whole file.
BENCHMARK(BM_CreatePatientFile)->Unit(benchmark::kMillisecond)->Iterations(5);

// Threads search the one shared store directly, with no socket or protocol in the figure.
void BM_StoreSearch(benchmark::State& state) {
    const PatientStore& store = Shared().Server().Store();
    std::size_t rows = 0;
    for (auto _ : state) rows += store.Search("Smi", "", 20).patients.size();
    // Counters are summed over the threads and then divided by the elapsed time: 4 threads doing
    // 1000 searches each in 2 s show 2000 queries/s.
    state.counters["queries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    benchmark::DoNotOptimize(rows);
}
BENCHMARK(BM_StoreSearch)->ThreadRange(1, 4)->UseRealTime();

void BM_PatqOverOpenConnection(benchmark::State& state) {
    // Connected before the loop, one client per thread, so connecting is not timed.
    RawClient client(Shared().Server().Port());
    const auto request = Patq(Shared().Level());
    for (auto _ : state) {
        const auto reply = client.Ask(request);
        if (!reply || reply->at(1) != "5")
            state.SkipWithError("no patient list");
    }
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PatqOverOpenConnection)->ThreadRange(1, 16)->UseRealTime();

// As the web front end asks: connect, send, read the reply, close.
void BM_PatqConnectionPerRequest(benchmark::State& state) {
    const std::uint16_t port = Shared().Server().Port();
    const auto request = Patq(Shared().Level());
    for (auto _ : state) {
        // Built inside the loop so that each iteration pays for its own connection; the difference
        // from the open-connection benchmark at equal threads is that cost.
        RawClient client(port);
        const auto reply = client.Ask(request);
        if (!reply || reply->at(1) != "5")
            state.SkipWithError("no patient list");
    }
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PatqConnectionPerRequest)->ThreadRange(1, 64)->UseRealTime();

}  // namespace
}  // namespace demo

BENCHMARK_MAIN();
