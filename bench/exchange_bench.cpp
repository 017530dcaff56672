// What the user session's exchange costs over a plain loopback round trip of the
// same bytes (connect, send, read to ETX, close), against a tiny in-process back
// end that echoes each request with its identifier last; and how many exchanges
// 64 sessions get through at once. Prints the ratio after the runs.
//
// Goals: the exchange at most 1.3 times the plain round trip; at least 5,000
// exchanges per second for 64 sessions on two cores (taskset -c 0,1).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/UserSessionUnit.h"
#include "tests/support/tcp_server.h"
#include "text/velmoraencrypt.h"

namespace {

constexpr char kEtx = 0x03;
constexpr char kFs = 0x1C;

// Answers each connection's request with the request itself, its identifier
// added as the last field, and holds the connection until the client closes.
// One thread accepts; one blocking worker serves each connection.
class EchoBackend {
  public:
    explicit EchoBackend(int workers) {
        for (int host = 200; host < 254 && !listener_; ++host) {
            try {
                address_ = "127.0.0." + std::to_string(host);
                listener_ = std::make_unique<net::TcpListener>(address_, kBackendPort);
            } catch (const EIdSocketError&) {
            }
        }
        if (!listener_)
            throw EIdSocketError(EADDRINUSE);
        for (int i = 0; i < workers; ++i)
            workers_.emplace_back([this](std::stop_token stop) { Serve(stop); });
        acceptor_ = std::jthread([this] { Accept(); });
    }
    ~EchoBackend() {
        stop_.Fire();
        acceptor_.join();
        for (auto& w : workers_) w.request_stop();
        ready_.notify_all();
        workers_.clear();
    }
    const std::string& Address() const { return address_; }

  private:
    void Accept() {
        while (auto s = listener_->Accept(stop_)) {
            std::lock_guard lock(lock_);
            waiting_.push_back(std::move(*s));
            ready_.notify_one();
        }
    }

    std::optional<net::TcpStream> Next(std::stop_token& stop) {
        std::unique_lock lock(lock_);
        ready_.wait(lock, [&] { return stop.stop_requested() || !waiting_.empty(); });
        if (waiting_.empty())
            return std::nullopt;
        net::TcpStream s = std::move(waiting_.front());
        waiting_.pop_front();
        return s;
    }

    void Serve(std::stop_token stop) {
        std::string in;
        std::string out;
        char buf[4096];
        while (auto s = Next(stop)) {
            in.clear();
            try {
                std::size_t etx;
                while ((etx = in.find(kEtx)) == std::string::npos) {
                    const auto n = s->Read(buf, sizeof buf, &stop_);
                    if (!n || *n == 0)
                        break;
                    in.append(buf, *n);
                }
                if (etx == std::string::npos)
                    continue;
                const std::string id = in.substr(1, in.find(kFs) - 1);
                out.assign(in, 0, etx);
                out += kFs;
                out += id;
                out += kEtx;
                s->WriteAll(out);
                while (true) {
                    const auto n = s->Read(buf, sizeof buf, &stop_);
                    if (!n || *n == 0)
                        break;
                }
            } catch (const EIdException&) {
            }
        }
    }

    std::string address_;
    std::unique_ptr<net::TcpListener> listener_;
    net::StopSignal stop_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<net::TcpStream> waiting_;
    std::vector<std::jthread> workers_;
    std::jthread acceptor_;
};

EchoBackend& Backend() {
    static EchoBackend backend(96);
    return backend;
}

// The login request the page sends, which the plain round trip sends as well.
void PrepareLogin(TMMessage& m) {
    m.Mtype = 1;
    m.sUserId = u"demo";
    m.sUserPassword = u"demo";
    m.sTerminalId = u"127.0.0.1";
}

void BM_PlainRoundTrip(benchmark::State& state) {
    const std::string address = Backend().Address();
    TMMessage m;
    PrepareLogin(m);
    m.sMessgID = NewMessageID();
    const std::string request = rtl::TextToAscii(m.assembleMessage());
    std::string reply;
    char buf[65536];
    for (auto _ : state) {
        net::TcpStream s = net::TcpStream::Connect(address, kBackendPort);
        s.WriteAll(request);
        reply.clear();
        while (reply.find(kEtx) == std::string::npos) {
            const auto n = s.Read(buf, sizeof buf);
            if (!n || *n == 0)
                break;
            reply.append(buf, *n);
        }
        s.Close();
        if (reply.empty() || reply.back() != kEtx)
            state.SkipWithError("no complete reply");
    }
}
BENCHMARK(BM_PlainRoundTrip)->UseRealTime();

// One session's login exchanges, one an iteration, on the calling thread.
void ExchangeLogins(benchmark::State& state) {
    TIWUserSession session;
    PrepareLogin(session.MMessage);
    for (auto _ : state) {
        if (session.ExchangeMessage() != ExchangeOutcome::Ok)
            state.SkipWithError("exchange failed");
    }
}

void BM_Exchange(benchmark::State& state) {
    ConfigureBackend(Backend().Address());
    ExchangeLogins(state);
}
BENCHMARK(BM_Exchange)->UseRealTime();

void BM_ExchangeSessionsAtOnce(benchmark::State& state) {
    if (state.thread_index() == 0)
        ConfigureBackend(Backend().Address());
    ExchangeLogins(state);
    state.counters["exchanges/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExchangeSessionsAtOnce)->Threads(64)->UseRealTime();

// Keeps each run's time per iteration so that the ratio can be printed at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.iterations > 0)
                perIteration[r.benchmark_name()] = r.real_accumulated_time / r.iterations;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
    InitUnscrambleTable();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto plain = reporter.perIteration.find("BM_PlainRoundTrip/real_time");
    const auto exchange = reporter.perIteration.find("BM_Exchange/real_time");
    if (plain != reporter.perIteration.end() && exchange != reporter.perIteration.end()) {
        std::printf("exchange / plain round trip: %.2f (goal <= 1.30)\n",
                    exchange->second / plain->second);
    }
    benchmark::Shutdown();
    return 0;
}
