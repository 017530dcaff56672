// The graceful stop in steps: the drain's start (/healthz fails, everything
// else served as before, new connections and keep-alive included), the
// listener's close (no new connections, idle ones closed, running requests
// answered with Connection: close), the cut at the drain limit (503 for what
// still runs), and the TCP client's abort that ends exchanges waiting on a
// back end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/net/tcpclient.h"
#include "platform/web/http/server.h"
#include "tests/integration/web/test_form.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/http_client.h"

namespace {

using namespace std::chrono_literals;

// A gate a handler waits at; opening it twice is harmless, and the test's end
// opens it, so a failed check never leaves a handler waiting.
class Gate {
  public:
    ~Gate() { Open(); }
    void Open() {
        const std::scoped_lock guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void Wait() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return open_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

class Drain : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetProbe();
        controller_.Activate();
    }
    void TearDown() override {
        if (server_)
            server_->Stop();
    }

    void Start(std::function<void()> onCut = nullptr, bool handOver = false) {
        web::TServerOptions options;
        options.Address = "127.0.0.1";
        options.Port = 0;
        options.Clock = &clock_;
        options.MainForm = [](TIWApplication* owner) { return std::make_unique<TTestForm>(owner); };
        options.SweepInterval = std::chrono::hours(24);
        options.OnCut = std::move(onCut);
        options.HandOverOnDrain = handOver;
        // A readiness check waits at its gate while one is set.
        options.ReadinessProbe = [this] {
            if (Held* held = heldProbe_.load()) {
                held->entered.Open();
                held->release.Wait();
            }
            return web::TReadiness::TReady();
        };
        server_.emplace(controller_, std::move(options));
        port_ = server_->Port();
    }

    std::string Request(const std::string& target) const {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    // Sends the slow button's post for the browser's session on slow, as the
    // page script sends it, and returns once its handler runs; the handler
    // then waits until release opens.
    static void PostHeld(web::THttpConnection& slow, const testsupport::HttpClient& browser,
                         Gate& release) {
        const auto entered = std::make_shared<Gate>();
        TheProbe().slow = [entered, &release] {
            entered->Open();
            release.Wait();
        };
        const std::string body = "_token=" + browser.Page().Token() + "&_event=IWButton3.OnClick";
        slow.Write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sid=" + browser.SessionCookie() +
                   "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
        entered->Wait();
    }

    // Waits, bounded, until no connection is left.
    bool WaitDrained() {
        for (int i = 0; i < 1000 && !server_->Drained(); ++i) std::this_thread::sleep_for(5ms);
        return server_->Drained();
    }

    // Waits, bounded, until no request is being served.
    bool WaitQuiet() {
        for (int i = 0; i < 1000 && !server_->Quiet(0ms); ++i) std::this_thread::sleep_for(5ms);
        return server_->Quiet(0ms);
    }

    // A readiness probe that says when it runs and waits to be let go.
    struct Held {
        Gate entered, release;
    };
    std::atomic<Held*> heldProbe_{nullptr};
    FixedClock clock_;
    TTestController controller_;
    std::optional<web::TWebServer> server_;
    int port_ = 0;
};

// Until the listener closes, a stop is seen only in /healthz: the answer
// to a post that was running when it began keeps its connection, the page
// after it is served on that connection, and new connections are served.
TEST_F(Drain, HealthFailsWhileEverythingElseIsServedAsBefore) {
    const struct {
        bool handOver;
        int health;
    } cases[] = {{false, 404}, {true, 503}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handOver ? "sessions handed over" : "sessions kept");
        Start(nullptr, c.handOver);
        testsupport::HttpClient browser("127.0.0.1", port_);
        browser.Open();
        web::THttpConnection idle("127.0.0.1", port_);
        idle.Write(Request("/healthz"));
        ASSERT_EQ(idle.ReadResponse().Status, 200);
        EXPECT_TRUE(WaitQuiet());
        // A readiness check under way is not the sessions' use.
        Held probe;
        heldProbe_ = &probe;
        web::THttpConnection ready("127.0.0.1", port_);
        ready.Write(Request("/readyz"));
        probe.entered.Wait();
        EXPECT_TRUE(server_->Quiet(0ms));
        probe.release.Open();
        EXPECT_EQ(ready.ReadResponse().Status, 200);
        heldProbe_ = nullptr;

        Gate release;
        web::THttpConnection slow("127.0.0.1", port_);
        PostHeld(slow, browser, release);
        server_->BeginDrain();
        EXPECT_FALSE(server_->Quiet(0ms)) << "a request is being served";

        idle.Write(Request("/healthz"));
        const auto health = idle.ReadResponse();
        EXPECT_EQ(health.Status, c.health);
        EXPECT_EQ(health.Body, "draining\n");
        EXPECT_TRUE(health.KeepAlive);
        web::THttpConnection fresh("127.0.0.1", port_);
        fresh.Write(Request("/"));
        const auto served = fresh.ReadResponse();
        EXPECT_EQ(served.Status, 200) << "a new connection is served";
        EXPECT_TRUE(served.KeepAlive);

        release.Open();
        const auto answer = slow.ReadResponse();
        EXPECT_EQ(answer.Status, 303);
        EXPECT_TRUE(answer.KeepAlive);
        slow.Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sid=" + browser.SessionCookie() +
                   "\r\n\r\n");
        const auto page = slow.ReadResponse();
        EXPECT_EQ(page.Status, 200) << "the page after the post, on its connection";
        EXPECT_NE(page.Body.find("IWButton3"), std::string::npos) << "the session's own page";
        EXPECT_TRUE(WaitQuiet()) << "once the page is written";
        EXPECT_FALSE(server_->Quiet(1h)) << "quiet only for as long as it was";
        server_->Leave();
        idle.Write(Request("/healthz"));
        EXPECT_EQ(idle.ReadResponse().Status, 503) << "leaving: the balancer marks it down";

        server_->StopAccepting();
        EXPECT_TRUE(idle.WaitClosed(5s));
        EXPECT_TRUE(slow.WaitClosed(5s));
        EXPECT_TRUE(fresh.WaitClosed(5s));
        EXPECT_TRUE(WaitDrained());
        server_->Stop();
        server_.reset();
    }
}

TEST_F(Drain, RunningRequestsFinishIdleConnectionsCloseNewOnesAreRefused) {
    Start();
    testsupport::HttpClient browser("127.0.0.1", port_);
    browser.Open();

    web::THttpConnection idle("127.0.0.1", port_);
    idle.Write(Request("/healthz"));
    ASSERT_EQ(idle.ReadResponse().Status, 200);

    Gate release;
    web::THttpConnection slow("127.0.0.1", port_);
    PostHeld(slow, browser, release);

    // A health check part way through its header when the stop begins.
    web::THttpConnection check("127.0.0.1", port_);
    check.Write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");

    server_->BeginDrain();
    server_->StopAccepting();
    EXPECT_TRUE(idle.WaitClosed(5s)) << "an idle keep-alive connection closes";
    EXPECT_THROW(web::THttpConnection("127.0.0.1", port_), std::runtime_error)
        << "no new connection is accepted";
    check.Write("\r\n");
    const auto health = check.ReadResponse();
    EXPECT_EQ(health.Status, 404);
    EXPECT_EQ(health.Body, "draining\n");
    EXPECT_FALSE(health.KeepAlive);
    EXPECT_FALSE(server_->Drained()) << "the slow request is still being served";

    release.Open();
    const auto answer = slow.ReadResponse();
    EXPECT_EQ(answer.Status, 303) << "the running request is answered in full";
    EXPECT_FALSE(answer.KeepAlive);
    EXPECT_EQ(TheProbe().clicks.load(), 1);
    slow.Close();
    check.Close();
    EXPECT_TRUE(WaitDrained());
}

TEST_F(Drain, CutAnswersWhatStillRunsWith503) {
    Gate release;
    std::atomic<int> cuts{0};
    Start([&] {
        ++cuts;
        release.Open();  // as the TCP client's abort ends a waiting exchange
    });
    testsupport::HttpClient browser("127.0.0.1", port_);
    browser.Open();
    web::THttpConnection slow("127.0.0.1", port_);
    PostHeld(slow, browser, release);

    server_->BeginDrain();
    std::optional<web::THttpResponse> answer;
    std::jthread reader([&] { answer = slow.ReadResponse(10s); });
    server_->Cut(5s);
    reader.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, 503);
    EXPECT_NE(answer->Body.find("stopped"), std::string::npos);
    EXPECT_EQ(cuts.load(), 1);
    server_->Cut(5s);
    EXPECT_EQ(cuts.load(), 1) << "the cut runs once";
}

TEST_F(Drain, StopWithoutDrainIsAsBefore) {
    Start();
    testsupport::HttpClient browser("127.0.0.1", port_);
    browser.Open();
    EXPECT_EQ(server_->SessionCount(), 1u);
    server_->Stop();
    EXPECT_EQ(server_->SessionCount(), 0u);
}

TEST_F(Drain, ConnectionsArrivingThroughAHundredStopsAreEachAnsweredOrClosed) {
    constexpr int kStops = 100;
    constexpr int kClients = 4;
    int answered = 0;
    int closed = 0;
    for (int stop = 0; stop < kStops; ++stop) {
        SCOPED_TRACE(stop);
        Start();
        std::atomic<int> served{0};
        std::atomic<int> timedOut{0};
        std::atomic<int> shut{0};
        std::atomic<bool> stopping{false};
        {
            std::vector<std::jthread> clients;
            for (int i = 0; i < kClients; ++i) {
                clients.emplace_back([&, port = port_] {
                    while (!stopping) {
                        try {
                            web::THttpConnection c("127.0.0.1", port);
                            c.Write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                            c.ReadResponse(10s);
                            ++served;
                        } catch (const web::THttpTimeout&) {
                            ++timedOut;
                        } catch (const std::runtime_error&) {
                            ++shut;  // refused or closed by the stop
                        }
                    }
                });
            }
            // The stop comes while connections arrive.
            while (served < kClients) std::this_thread::yield();
            server_->BeginDrain();
            server_->Stop();
            stopping = true;
        }
        EXPECT_EQ(timedOut.load(), 0) << "a connection was left without an answer or a close";
        answered += served;
        closed += shut;
        server_.reset();
    }
    std::cout << "[ figures ] through " << kStops << " stops: " << answered << " answered, "
              << closed << " refused or closed\n";
}

// A back end that accepts and never answers, and a client waiting on it.
// The watchdog's beat runs on the I/O threads: with every one of them stuck
// (here in a route that waits at a gate) the beat stops, and it comes back
// once they serve again, so a wedged server stops feeding systemd's watchdog.
TEST(IoWatchdog, BeatStopsWhileEveryIoThreadIsStuck) {
    ResetProbe();
    TTestController controller;
    controller.Activate();
    Gate release;
    std::latch entered(2);
    web::TServerOptions options;
    options.Address = "127.0.0.1";
    options.Port = 0;
    options.Limits.IoThreads = 2;
    options.SweepInterval = std::chrono::hours(24);
    options.MainForm = [](TIWApplication* owner) { return std::make_unique<TTestForm>(owner); };
    options.Route = [&](const web::TRequest& r) -> std::optional<web::TResponse> {
        if (r.Target != "/stuck")
            return std::nullopt;
        entered.count_down();
        release.Wait();
        web::TResponse answer;
        answer.Status = 204;
        return answer;
    };
    web::TWebServer server(controller, std::move(options));
    constexpr auto within = 50ms;
    const auto becomes = [&](bool answering) {
        for (int i = 0; i < 2000; ++i) {
            if (server.IoThreadsAnswering(within) == answering)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    ASSERT_TRUE(becomes(true));
    std::vector<std::unique_ptr<web::THttpConnection>> stuck;
    for (int i = 0; i < 2; ++i) {
        stuck.push_back(std::make_unique<web::THttpConnection>("127.0.0.1", server.Port()));
        stuck.back()->Write("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    entered.wait();
    EXPECT_TRUE(becomes(false));
    release.Open();
    for (auto& c : stuck) EXPECT_EQ(c->ReadResponse().Status, 204);
    EXPECT_TRUE(becomes(true));
    server.Stop();
}

TEST(ClientAbort, EndsAWaitAndRefusesNewConnectsUntilAllowed) {
    fake::FakeBackend hung([](fake::Connection& c) { c.AwaitClientClose(); }, 190);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TIdTCPClient client;
        client.Host = rtl::FromAscii(hung.Address());
        client.Port = 24150;
        client.Connect();
        std::latch waiting(1);
        std::jthread aborter([&] {
            waiting.wait();
            TIdTCPClient::AbortAll();
        });
        waiting.count_down();
        // Without the abort this waits the whole 45 s.
        EXPECT_TRUE(client.Socket()->WaitForData(45s));
        EXPECT_THROW(client.Socket()->ReadByte(), EIdConnClosedGracefully);
        aborter.join();
        client.Disconnect();
        TIdTCPClient other;
        other.Host = rtl::FromAscii(hung.Address());
        other.Port = 24150;
        try {
            other.Connect();
            ADD_FAILURE() << "connected after the abort";
        } catch (const EIdSocketError& e) {
            EXPECT_EQ(e.ErrorCode(), ECONNABORTED);
        }
        TIdTCPClient::AllowAll();
        other.Connect();
        EXPECT_TRUE(other.Connected());
    }
}

}  // namespace
