// The program run as a service: its stop by signal against a slow and a hung
// back end, and readiness with the back end down and back up.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <mutex>

#include "tests/support/child_process.h"
#include "tests/support/fake_backend.h"
#include "tests/support/http_client.h"

namespace {

using namespace std::chrono_literals;
using fake::Frame;
using Fields = std::vector<std::string>;

constexpr int kPort = 18480;

std::string LoginReply(const std::string& id) {
    return Frame(Fields{"", "1", "", "", "ok", "", "", "", "", "", "", "L", id});
}

// A back end whose answers the test holds back or withholds.
class HeldBackend {
  public:
    enum class Mode { Answer, Hold, Hang };

    explicit HeldBackend(int firstHost)
        : backend_(
              [this](fake::Connection& c) {
                  const auto r = c.ReadRequest();
                  if (!r)
                      return;
                  Mode mode;
                  {
                      std::unique_lock guard(lock_);
                      ++received_;
                      changed_.notify_all();
                      mode = mode_;
                      if (mode == Mode::Hold)
                          changed_.wait(guard, [this] { return released_; });
                  }
                  if (mode == Mode::Hang)
                      return c.AwaitClientClose();
                  c.Write(LoginReply(r->Id()));
              },
              firstHost) {}
    ~HeldBackend() { Release(); }

    void Set(Mode m) {
        const std::scoped_lock guard(lock_);
        mode_ = m;
    }
    void Release() {
        const std::scoped_lock guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    bool WaitReceived(int n) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 20s, [&] { return received_ >= n; });
    }
    const std::string& Address() const { return backend_.Address(); }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    Mode mode_ = Mode::Answer;
    bool released_ = false;
    int received_ = 0;
    fake::FakeBackend backend_;
};

class Program : public ::testing::Test {
  protected:
    Program() {
        char pattern[] = "/tmp/velmora-program-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    ~Program() override {
        velmora_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Starts the program on `address`:kPort (not 8888: the start-up test holds 0.0.0.0:8888)
    // against the back end at backendHost.
    void Start(const std::string& address, const std::string& backendHost,
               std::map<std::string, std::string> env = {}) {
        address_ = address;
        env["VELMORA_LISTEN"] = address + ":" + std::to_string(kPort);
        env["VELMORA_BACKEND_HOST"] = backendHost;
        // Output files of its own, so that an earlier run's output is never read as this one's.
        const std::string run = std::to_string(++runs_);
        velmora_.reset();
        velmora_.emplace(std::vector<std::string>{VELMORA_PROGRAM}, env, dir_ + "/out" + run,
                         dir_ + "/err" + run);
        ASSERT_TRUE(velmora_->WaitForOutput("http://")) << velmora_->Err();
    }

    // Sends the login event for a new session on a connection of its own, and
    // returns that connection with the request sent.
    std::unique_ptr<web::THttpConnection> PostLogin() {
        testsupport::HttpClient browser(address_, kPort);
        browser.Open();
        const std::string body = "_token=" + browser.Page().Token() +
                                 "&_event=IWButton1.OnClick&IWEdit1=nurse&IWEdit2=pw";
        auto c = std::make_unique<web::THttpConnection>(address_, kPort);
        c->Write("POST / HTTP/1.1\r\nHost: x\r\nCookie: sid=" + browser.SessionCookie() +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
        return c;
    }

    // The stop has begun once new connections are refused.
    bool WaitRefused() {
        for (int i = 0; i < 2000; ++i) {
            try {
                web::THttpConnection probe(address_, kPort);
            } catch (const std::runtime_error&) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    int Get(const std::string& target, std::string* body = nullptr) {
        web::THttpConnection c(address_, kPort);
        c.Write("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto r = c.ReadResponse();
        if (body != nullptr)
            *body = r.Body;
        return r.Status;
    }

    std::string dir_;
    std::string address_;
    int runs_ = 0;
    std::optional<testsupport::ChildProcess> velmora_;
};

TEST_F(Program, EachStopSignalLetsASlowExchangeFinish) {
    const struct Case {
        const char* name;
        int signal;
        const char* address;
    } cases[] = {{"SIGTERM", SIGTERM, "127.0.0.51"},
                 {"SIGINT", SIGINT, "127.0.0.52"},
                 {"SIGHUP", SIGHUP, "127.0.0.53"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldBackend backend(201);
        backend.Set(HeldBackend::Mode::Hold);
        Start(c.address, backend.Address());
        ASSERT_EQ(Get("/healthz"), 200);
        auto login = PostLogin();
        ASSERT_TRUE(backend.WaitReceived(1));
        // A health check part way through its header when the stop begins.
        web::THttpConnection check(address_, kPort);
        check.Write("GET /healthz HTTP/1.1\r\nHost: x\r\n");

        velmora_->Signal(c.signal);
        ASSERT_TRUE(WaitRefused());
        check.Write("\r\n");
        const auto health = check.ReadResponse();
        EXPECT_EQ(health.Status, 503);
        EXPECT_EQ(health.Body, "draining\n");
        EXPECT_TRUE(velmora_->Running()) << "the stop waits for the exchange";

        backend.Release();
        const auto answer = login->ReadResponse(20s);
        EXPECT_EQ(answer.Status, 303) << "the login was served to its end";
        EXPECT_FALSE(answer.KeepAlive);
        login.reset();
        check.Close();
        EXPECT_EQ(velmora_->Wait(20s), 0) << velmora_->Err();
    }
}

TEST_F(Program, HungBackEndIsCutAtTheDrainLimit) {
    HeldBackend backend(205);
    backend.Set(HeldBackend::Mode::Hang);
    Start("127.0.0.54", backend.Address(), {{"VELMORA_DRAIN_SECONDS", "1"}});
    auto login = PostLogin();
    ASSERT_TRUE(backend.WaitReceived(1));
    velmora_->Signal(SIGTERM);
    // Without the cut this waits out the exchange's 45 s reading, five times.
    const auto answer = login->ReadResponse(30s);
    EXPECT_EQ(answer.Status, 503);
    EXPECT_NE(answer.Body.find("stopped"), std::string::npos);
    EXPECT_EQ(velmora_->Wait(20s), 0) << velmora_->Err();
}

TEST_F(Program, SecondSignalEndsTheDrainAtOnce) {
    HeldBackend backend(209);
    backend.Set(HeldBackend::Mode::Hang);
    Start("127.0.0.55", backend.Address(), {{"VELMORA_DRAIN_SECONDS", "3600"}});
    auto login = PostLogin();
    ASSERT_TRUE(backend.WaitReceived(1));
    velmora_->Signal(SIGTERM);
    ASSERT_TRUE(WaitRefused());
    EXPECT_TRUE(velmora_->Running());
    velmora_->Signal(SIGTERM);
    const auto answer = login->ReadResponse(30s);
    EXPECT_EQ(answer.Status, 503);
    EXPECT_EQ(velmora_->Wait(20s), 0) << velmora_->Err();
}

TEST_F(Program, ReadinessFollowsTheBackEnd) {
    // Nothing listens at the back end's address at first.
    const std::string host = "127.0.0.213";
    Start("127.0.0.56", host);
    std::string body;
    EXPECT_EQ(Get("/readyz", &body), 503);
    EXPECT_NE(body.find("127.0.0.213:24150"), std::string::npos) << body;
    EXPECT_EQ(Get("/healthz"), 200);
    {
        HeldBackend backend(213);
        ASSERT_EQ(backend.Address(), host);
        // The probe runs at most every 5 s: ready within a few of them.
        int status = 0;
        for (int i = 0; i < 150 && status != 200; ++i) {
            std::this_thread::sleep_for(100ms);
            status = Get("/readyz");
        }
        EXPECT_EQ(status, 200);
    }
    velmora_->Signal(SIGTERM);
    EXPECT_EQ(velmora_->Wait(20s), 0) << velmora_->Err();
}

}  // namespace
