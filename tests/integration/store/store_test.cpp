// Sessions kept in a session store: two instances in this process share one
// Redis of the test's own (a Unix socket in a temporary folder, a password, no
// disk), with the page driven over HTTP against a scripted back end.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/ServerController.h"
#include "app/UserSessionUnit.h"
#include "page/uwfVelmoraSearch.h"
#include "platform/web/http/server.h"
#include "platform/web/session/store.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/http_client.h"
#include "tests/support/redis_server.h"

namespace {

using fake::Frame;
using fake::Request;
using Fields = std::vector<std::string>;
using namespace std::chrono_literals;

// Texts that must never be seen in the store in clear.
constexpr const char* kUser = "nurse-quokka";
constexpr const char* kPassword = "pw-wombat-917";
constexpr const char* kLevel = "LVL7Q";
constexpr const char* kUr = "UR778812";
constexpr const char* kSurname = "Quixley";
constexpr const char* kAddress = "42 Wallaby Way";

const std::string kKeys =
    "id 1111111111111111111111111111111111111111111111111111111111111111\n"
    "seal 2222222222222222222222222222222222222222222222222222222222222222\n";

Fields LoginReply(const std::string& id) {
    return {"", "1", "", "", "ok", "", "", "", "", "", "", kLevel, id};
}

// A patient list of `rows` rows whose names start with `name`.
Fields ListReply(const std::string& id, const std::string& name, int rows) {
    Fields f = {"", "5", std::to_string(rows * 4 + 2), "", ""};
    for (int i = 0; i < rows; ++i)
        f.insert(f.end(), {std::string(kUr) + std::to_string(i), name + "," + "Hortense",
                           "F 12/03/1950", kAddress});
    f.push_back(id);
    return f;
}

bool Holds(const Request& r, const std::string& text) {
    return std::any_of(r.fields.begin(), r.fields.end(),
                       [&](const std::string& f) { return f.find(text) != std::string::npos; });
}

// One instance: its controller, store and server.
struct Instance {
    Instance(const std::string& address, const std::string& keyFile, const rtl::Clock* clock,
             std::chrono::milliseconds timeout, int replicas = 0) {
        controller.Activate();
        web::TSessionStoreSettings settings;
        settings.Address = web::TRedisAddress::Parse(address).Value();
        settings.Password = testsupport::RedisServer::kPassword;
        settings.Timeout = timeout;
        settings.Replicas = replicas;
        settings.DownFor = 200ms;
        store =
            std::make_shared<web::TSessionStore>(settings, web::TSessionKeys::FromFile(keyFile));
        store->Start(5s);
        web::TServerOptions options;
        options.Address = "127.0.0.1";
        options.Port = 0;
        options.Clock = clock;
        options.SessionStore = store;
        server = std::make_unique<web::TWebServer>(controller, options);
    }
    int Port() const { return server->Port(); }
    // A metric's value as the store reports it (0 when absent).
    long long Metric(const std::string& line) const {
        const std::string text = "\n" + store->MetricsText();
        const std::size_t at = text.find("\n" + line + " ");
        return at == std::string::npos ? 0 : std::stoll(text.substr(at + line.size() + 2));
    }
    TIWServerController controller;
    std::shared_ptr<web::TSessionStore> store;
    std::unique_ptr<web::TWebServer> server;
};

// Waits, bounded, for a condition the servers reach by themselves.
template <class F>
bool Eventually(F&& condition, std::chrono::milliseconds wait = 10s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class Store : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { InitializeVelmoraSearchModule(); }

    Store()
        : backend_([this](fake::Connection& c) {
              const auto r = c.ReadRequest();
              if (!r)
                  return;
              if (r->fields.size() > 1 && r->fields[1] == "USERIDQ") {
                  c.Write(Frame(LoginReply(r->Id())));
                  return;
              }
              if (Holds(*r, "Slow")) {
                  std::unique_lock lock(gateLock_);
                  ++slowArrived_;
                  gateChanged_.notify_all();
                  gateChanged_.wait(lock, [this] { return gateOpen_; });
              }
              std::string name = kSurname;
              for (const char* n : {"Jones", "Slow"}) {
                  if (Holds(*r, n))
                      name = n;
              }
              c.Write(Frame(ListReply(r->Id(), name, 20)));
          }),
          keyFile_(testsupport::WriteKeyFile(redis_.Dir(), "keys", kKeys)) {
        ConfigureBackend(backend_.Address());
    }

    std::unique_ptr<Instance> Start(const rtl::Clock* clock = nullptr,
                                    std::chrono::milliseconds timeout = 5s) {
        return std::make_unique<Instance>(redis_.Address(), keyFile_, clock, timeout);
    }

    static void Login(testsupport::HttpClient& c) {
        c.Open();
        ASSERT_EQ(
            c.Event("IWButton1.OnClick", "", {{"IWEdit1", kUser}, {"IWEdit2", kPassword}}).Status,
            303);
    }
    static int Search(testsupport::HttpClient& c, const std::string& name) {
        return c.Event("IWButton2.OnClick", "", {{"IWEdPtName", name}}).Status;
    }
    // The first name column of the grid's first row ("" when no grid is shown).
    static std::string FirstName(const testsupport::HttpClient& c) {
        const auto rows = c.Page().GridRows("IWGrid1");
        return rows.size() > 1 && rows[1].size() > 1 ? rows[1][1] : "";
    }
    // Where the page gives the focus when it loads ("" for nowhere).
    static std::string FocusOf(const testsupport::HttpClient& c) {
        const auto body = c.Page().Body();
        return body && body->Has("data-focus") ? body->Attr("data-focus") : "";
    }
    static std::size_t GridRows(const testsupport::HttpClient& c) {
        const auto rows = c.Page().GridRows("IWGrid1");
        return rows.empty() ? 0 : rows.size() - 1;
    }

  public:
    void OpenGate() {
        const std::scoped_lock lock(gateLock_);
        gateOpen_ = true;
        gateChanged_.notify_all();
    }

  protected:
    testsupport::RedisServer redis_;
    fake::FakeBackend backend_;
    std::string keyFile_;
    std::mutex gateLock_;
    std::condition_variable gateChanged_;
    bool gateOpen_ = false;
    int slowArrived_ = 0;
};

// A store with a replica (both on loopback TCP): with a replica to wait for,
// the replica holds each change when its answer comes; a replica that stops
// answering, or fewer replicas than wanted, cost no request and do not make
// the store count as down: those writes stand on the master and are counted.
TEST_F(Store, AnAnswerWaitsForTheReplicaAndGoesWithoutIt) {
    testsupport::RedisServer master(testsupport::RedisServer::Tcp{"127.0.0.70", 6390});
    testsupport::RedisServer replica(testsupport::RedisServer::Tcp{"127.0.0.71", 6390, &master});
    const web::TSessionKeys keys = web::TSessionKeys::FromFile(keyFile_);
    const char* names[] = {"Jones", kSurname};
    // The sequence number of the session's value, as a server holds it.
    auto seqOn = [](testsupport::RedisServer& r, const std::string& key) {
        return r.Command({"HGET", key, "s"}).Text;
    };
    {
        Instance a(master.Address(), keyFile_, nullptr, 1s, 1);
        testsupport::HttpClient browser("127.0.0.1", a.Port());
        Login(browser);
        const std::string key = keys.KeyOf(browser.SessionCookie());
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(Search(browser, names[i % 2]), 303);
            const std::string seq = seqOn(master, key);
            ASSERT_FALSE(seq.empty());
            EXPECT_EQ(seqOn(replica, key), seq) << "answered before the replica had it";
        }
        EXPECT_EQ(a.Metric("velmora_session_store_unreplicated_total"), 0);
    }
    struct Case {
        const char* name;
        int wanted;
        bool pause;  // the replica stopped (SIGSTOP) while the searches run
    } cases[] = {{"replica stopped", 1, true}, {"fewer replicas than wanted", 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instance a(master.Address(), keyFile_, nullptr, 1s, c.wanted);
        testsupport::HttpClient browser("127.0.0.1", a.Port());
        Login(browser);
        if (c.pause)
            replica.Pause();
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(Search(browser, names[i % 2]), 303);
            EXPECT_EQ(FirstName(browser), "HORTENSE " + std::string(names[i % 2]));
        }
        EXPECT_GE(a.Metric("velmora_session_store_unreplicated_total"), 1);
        EXPECT_EQ(a.Metric("velmora_session_store_up"), 1);
        EXPECT_EQ(a.Metric("velmora_session_store_timeouts_total"), 0);
        if (!c.pause)
            continue;
        // Back: it catches up, and answers wait for it again once the pause
        // after the short wait has passed.
        replica.Continue();
        const std::string key = keys.KeyOf(browser.SessionCookie());
        EXPECT_TRUE(Eventually([&] { return seqOn(replica, key) == seqOn(master, key); }));
        EXPECT_TRUE(Eventually([&] {
            const long long before = a.Metric("velmora_session_store_unreplicated_total");
            return Search(browser, "Jones") == 303 &&
                   a.Metric("velmora_session_store_unreplicated_total") == before;
        }));
        const long long settled = a.Metric("velmora_session_store_unreplicated_total");
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(Search(browser, names[i % 2]), 303);
            EXPECT_EQ(seqOn(replica, key), seqOn(master, key));
        }
        EXPECT_EQ(a.Metric("velmora_session_store_unreplicated_total"), settled);
    }
}

TEST_F(Store, ASessionMadeOnOneInstanceGoesOnOnAnother) {
    auto a = Start();
    auto b = Start();
    testsupport::HttpClient onA("127.0.0.1", a->Port());
    Login(onA);
    ASSERT_EQ(Search(onA, "Quix"), 303);
    ASSERT_EQ(GridRows(onA), 20u);
    const std::string cookie = onA.SessionCookie();

    testsupport::HttpClient onB("127.0.0.1", b->Port());
    onB.SetSessionCookie(cookie);
    onB.Open();
    EXPECT_EQ(onB.SessionCookie(), cookie);  // the same session, not a new one
    EXPECT_EQ(GridRows(onB), 20u);
    EXPECT_EQ(FirstName(onB), "HORTENSE " + std::string(kSurname));
    EXPECT_EQ(onB.Page().ById("IWLUserDisplayName")->Text(),
              onA.Page().ById("IWLUserDisplayName")->Text());
    EXPECT_EQ(onB.Page().Token(), onA.Page().Token());
    EXPECT_EQ(FocusOf(onA), "IWGrid1");
    EXPECT_EQ(FocusOf(onB), FocusOf(onA)) << "the focus where the first instance gave it";
    // Its next search works there, and the first instance has let its copy go.
    EXPECT_EQ(Search(onB, "Jones"), 303);
    EXPECT_EQ(FirstName(onB), "HORTENSE Jones");
    EXPECT_TRUE(Eventually([&] { return a->server->SessionCount() == 0; }));
    EXPECT_EQ(b->Metric("velmora_session_store_takeovers_total"), 1);
}

// A store that has lost its scripts (flushed, or a replica promoted without
// them) still takes a change before its answer: the script goes again by its
// text, and the value, sealed again, opens on the other instance.
TEST_F(Store, AWriteAfterTheStoreLostItsScriptIsStoredBeforeItsAnswer) {
    auto a = Start();
    auto b = Start();
    testsupport::HttpClient onA("127.0.0.1", a->Port());
    Login(onA);
    redis_.Command({"SCRIPT", "FLUSH"});
    ASSERT_EQ(Search(onA, "Jones"), 303);
    EXPECT_EQ(a->Metric("velmora_session_store_writes_total{result=\"failed\"}"), 0);
    EXPECT_EQ(a->Metric("velmora_session_store_writes_total{result=\"refused\"}"), 0);

    testsupport::HttpClient onB("127.0.0.1", b->Port());
    onB.SetSessionCookie(onA.SessionCookie());
    onB.Open();
    EXPECT_EQ(onB.SessionCookie(), onA.SessionCookie());
    EXPECT_EQ(FirstName(onB), "HORTENSE Jones");
}

TEST_F(Store, ConcurrentFirstRequestsShareOneLoad) {
    auto a = Start();
    auto b = Start();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        testsupport::HttpClient onA("127.0.0.1", a->Port());
        Login(onA);
        const std::string cookie = onA.SessionCookie();
        const long long before = b->Metric("velmora_session_store_takeovers_total");
        std::vector<std::future<std::string>> pages;
        for (int i = 0; i < 4; ++i) {
            pages.push_back(std::async(std::launch::async, [&, cookie] {
                testsupport::HttpClient c("127.0.0.1", b->Port());
                c.SetSessionCookie(cookie);
                c.Open();
                return c.SessionCookie();
            }));
        }
        for (auto& p : pages) EXPECT_EQ(p.get(), cookie);
        EXPECT_EQ(b->Metric("velmora_session_store_takeovers_total"), before + 1);
    }
}

TEST_F(Store, AFormerOwnersLateWriteIsRefusedAndTheUserSeesTheNewerState) {
    auto a = Start();
    auto b = Start();
    testsupport::HttpClient onA("127.0.0.1", a->Port());
    Login(onA);
    ASSERT_EQ(Search(onA, "Quix"), 303);
    const std::string cookie = onA.SessionCookie();
    // A search on the first instance hangs at the back end...
    struct OpenAtEnd {
        Store* test;
        ~OpenAtEnd() { test->OpenGate(); }
    } openAtEnd{this};
    auto late = std::async(std::launch::async, [&] {
        const int status = Search(onA, "Slow");
        return std::make_pair(status, FirstName(onA));
    });
    {
        std::unique_lock lock(gateLock_);
        ASSERT_TRUE(gateChanged_.wait_for(lock, 10s, [this] { return slowArrived_ == 1; }));
    }
    // ...while the balancer sends the browser to the other one, which takes the
    // session over and searches anew.
    testsupport::HttpClient onB("127.0.0.1", b->Port());
    onB.SetSessionCookie(cookie);
    onB.Open();
    ASSERT_EQ(Search(onB, "Jones"), 303);
    ASSERT_EQ(FirstName(onB), "HORTENSE Jones");
    OpenGate();
    // The first instance's write is refused; its copy goes, and the page after
    // its answer is loaded from the store: the newer state.
    const auto [status, shown] = late.get();
    EXPECT_EQ(status, 303);
    EXPECT_EQ(shown, "HORTENSE Jones");
    EXPECT_GE(a->Metric("velmora_session_store_writes_total{result=\"fenced\"}"), 1);
}

// A former owner that may have missed the takeover's announcement (its
// subscription was cut) checks its copy against the store before serving it.
TEST_F(Store, ACopyHeldThroughAGapInTheAnnouncementsIsCheckedFirst) {
    auto a = Start();
    auto b = Start();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        testsupport::HttpClient onA("127.0.0.1", a->Port());
        Login(onA);
        ASSERT_EQ(Search(onA, "Quix"), 303);
        const std::string cookie = onA.SessionCookie();
        const std::uint64_t gap = a->store->Gap();
        redis_.Command({"CLIENT", "KILL", "TYPE", "pubsub"});
        ASSERT_TRUE(Eventually([&] { return a->store->Gap() > gap; }));
        testsupport::HttpClient onB("127.0.0.1", b->Port());
        onB.SetSessionCookie(cookie);
        onB.Open();
        ASSERT_EQ(Search(onB, "Jones"), 303);
        // Back on the first instance: the newer state, never its old copy.
        onA.Open();
        EXPECT_EQ(onA.SessionCookie(), cookie);
        EXPECT_EQ(FirstName(onA), "HORTENSE Jones");
    }
}

TEST_F(Store, TheStoreHoldsNoClearText) {
    auto a = Start();
    testsupport::HttpClient c("127.0.0.1", a->Port());
    Login(c);
    ASSERT_EQ(Search(c, "Quixl"), 303);
    ASSERT_EQ(GridRows(c), 20u);
    c.Open();
    const std::string secrets[] = {kUser, kPassword, kLevel,   "Quixl",           "QUIXL",
                                   kUr,   kSurname,  kAddress, c.SessionCookie(), c.Page().Token()};
    std::size_t values = 0;
    for (const std::string& key : redis_.Keys()) {
        std::vector<std::string> texts = {key};
        const auto type = redis_.Command({"TYPE", key}).Text;
        if (type == "hash") {
            for (const auto& e : redis_.Command({"HGETALL", key}).Elements) texts.push_back(e.Text);
        } else if (type == "string") {
            texts.push_back(redis_.Command({"GET", key}).Text);
        }
        for (const std::string& t : texts) {
            ++values;
            for (const std::string& s : secrets) {
                EXPECT_EQ(t.find(s), std::string::npos) << "'" << s << "' in " << key;
            }
        }
    }
    EXPECT_GT(values, 2u);  // the session's entry and the store's own keys were read
}

TEST_F(Store, RedisKilledAndRestartedUnderLoadFailsNoRequest) {
    auto a = Start(nullptr, 500ms);
    constexpr int kBrowsers = 6;
    std::atomic<bool> run{true};
    std::atomic<int> failed{0}, steps{0};
    std::vector<std::string> cookies(kBrowsers);
    std::vector<std::thread> browsers;
    std::atomic<int> loggedIn{0};
    for (int i = 0; i < kBrowsers; ++i) {
        browsers.emplace_back([&, i] {
            testsupport::HttpClient c("127.0.0.1", a->Port());
            c.Open();
            if (c.Event("IWButton1.OnClick", "", {{"IWEdit1", kUser}, {"IWEdit2", kPassword}})
                    .Status != 303)
                ++failed;
            cookies[i] = c.SessionCookie();
            ++loggedIn;
            while (run) {
                if (Search(c, "Quix") != 303 || GridRows(c) != 20)
                    ++failed;
                ++steps;
            }
        });
    }
    ASSERT_TRUE(Eventually([&] { return loggedIn == kBrowsers && steps > 20; }, 30s));
    redis_.Kill();
    ASSERT_TRUE(Eventually([&] { return a->Metric("velmora_session_store_up") == 0; }));
    const int atKill = steps;
    ASSERT_TRUE(Eventually([&] { return steps > atKill + 20; }, 30s));  // served without it
    redis_.Start();
    ASSERT_TRUE(Eventually([&] { return a->Metric("velmora_session_store_up") == 1; }, 30s));
    // Every session is stored again: each browser's entry is in the new store.
    const web::TSessionKeys keys = web::TSessionKeys::FromFile(keyFile_);
    EXPECT_TRUE(Eventually(
        [&] {
            for (const std::string& cookie : cookies) {
                if (redis_.Command({"HEXISTS", keys.KeyOf(cookie), "v"}).Integer != 1)
                    return false;
            }
            return true;
        },
        30s));
    run = false;
    for (auto& t : browsers) t.join();
    EXPECT_EQ(failed.load(), 0);
}

// A store that stops answering, or refuses every write (full, noeviction),
// costs no request: each is answered from memory, and the session is stored
// once the store takes writes again.
TEST_F(Store, ASlowOrFullStoreCostsNoRequest) {
    struct Case {
        const char* name;
        std::function<void(testsupport::RedisServer&)> spoil, mend;
        const char* counted;
    } cases[] = {
        {"slow: no answer", [](testsupport::RedisServer& r) { r.Pause(); },
         [](testsupport::RedisServer& r) { r.Continue(); }, "velmora_session_store_timeouts_total"},
        {"full: writes refused",
         [](testsupport::RedisServer& r) { r.Command({"CONFIG", "SET", "maxmemory", "1"}); },
         [](testsupport::RedisServer& r) { r.Command({"CONFIG", "SET", "maxmemory", "0"}); },
         "velmora_session_store_refusals_total"},
    };
    const web::TSessionKeys keys = web::TSessionKeys::FromFile(keyFile_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = Start(nullptr, 200ms);
        testsupport::HttpClient browser("127.0.0.1", a->Port());
        Login(browser);
        c.spoil(redis_);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(Search(browser, "Jones"), 303);
            EXPECT_EQ(FirstName(browser), "HORTENSE Jones");
        }
        EXPECT_GE(a->Metric(c.counted), 1);
        c.mend(redis_);
        const std::string key = keys.KeyOf(browser.SessionCookie());
        // Stored again, with the state the searches left.
        auto b = Start();
        EXPECT_TRUE(Eventually([&] {
            return a->Metric("velmora_session_store_up") == 1 &&
                   a->Metric("velmora_session_store_writes_total{result=\"stored\"}") >= 3;
        }));
        testsupport::HttpClient onB("127.0.0.1", b->Port());
        onB.SetSessionCookie(browser.SessionCookie());
        EXPECT_TRUE(Eventually([&] {
            onB.Open();
            return FirstName(onB) == "HORTENSE Jones";
        }));
        a.reset();
        b.reset();
        redis_.Command({"FLUSHALL"});
    }
}

// The program stopped by SIGTERM while the store refuses writes (full): the
// change an event made during the stop is not stored when its answer goes, so
// the stop writes it once more and waits until the store takes it; another
// instance then shows that event's result.
TEST_F(Store, AStopWritesOnceMoreWhatTheStoreRefusedDuringIt) {
    const std::string address = "127.0.0.91";
    constexpr int kPort = 18491;
    const std::string passwordFile = testsupport::WriteKeyFile(
        redis_.Dir(), "password", std::string(testsupport::RedisServer::kPassword) + "\n");
    testsupport::ChildProcess velmora(
        {VELMORA_PROGRAM},
        {{"VELMORA_LISTEN", address + ":" + std::to_string(kPort)},
         {"VELMORA_BACKEND_HOST", backend_.Address()},
         {"VELMORA_SESSION_STORE", redis_.Address()},
         {"VELMORA_SESSION_KEY_FILE", keyFile_},
         {"VELMORA_SESSION_STORE_PASSWORD_FILE", passwordFile},
         {"VELMORA_SESSION_STORE_TIMEOUT_MS", "2000"},
         {"VELMORA_LAME_DUCK_SECONDS", "1"},
         {"VELMORA_DRAIN_SECONDS", "120"}},
        redis_.Dir() + "/velmora.out", redis_.Dir() + "/velmora.err");
    ASSERT_TRUE(velmora.WaitForOutput("http://")) << velmora.Err();

    testsupport::HttpClient browser(address, kPort);
    Login(browser);
    ASSERT_EQ(Search(browser, "Quix"), 303);
    ASSERT_EQ(FirstName(browser), "HORTENSE " + std::string(kSurname));
    const std::string cookie = browser.SessionCookie();

    // A search held at the back end across the start of the stop; its answer
    // comes once the store refuses every write.
    std::promise<int> searched;
    std::jthread slow([&] {
        testsupport::HttpClient again(address, kPort);
        again.SetSessionCookie(cookie);
        try {
            again.Open();
            searched.set_value(Search(again, "Slow"));
        } catch (const std::exception&) {
            // The page after the 303 may find the listener closed.
            searched.set_value(303);
        }
    });
    // However the test ends, the held search is let go before it is joined.
    struct Opener {
        Store* test;
        ~Opener() { test->OpenGate(); }
    } opener{this};
    {
        std::unique_lock lock(gateLock_);
        ASSERT_TRUE(gateChanged_.wait_for(lock, 20s, [this] { return slowArrived_ == 1; }));
    }
    redis_.Command({"CONFIG", "SET", "maxmemory", "1"});
    velmora.Signal(SIGTERM);
    ASSERT_TRUE(velmora.WaitForOutput(" event=stopping ")) << velmora.Err();
    OpenGate();
    slow.join();
    EXPECT_EQ(searched.get_future().get(), 303);

    ASSERT_TRUE(velmora.WaitForOutput(" event=handing_over sessions_unstored=1", 30s))
        << velmora.Err();
    EXPECT_TRUE(velmora.Running()) << "the stop waits for the store";
    redis_.Command({"CONFIG", "SET", "maxmemory", "0"});
    EXPECT_EQ(velmora.Wait(30s), 0) << velmora.Err();
    EXPECT_NE(velmora.Err().find(" event=stopped drain=done"), std::string::npos) << velmora.Err();
    EXPECT_NE(velmora.Err().find(" sessions_unstored=0"), std::string::npos) << velmora.Err();

    auto b = Start();
    testsupport::HttpClient onB("127.0.0.1", b->Port());
    onB.SetSessionCookie(cookie);
    onB.Open();
    EXPECT_EQ(onB.SessionCookie(), cookie);
    EXPECT_EQ(FirstName(onB), "HORTENSE Slow") << "the search made during the stop";
}

// A server stopped while a change waits for the store (paused) answers it and
// leaves nothing of its own behind in the store, which outlives it. Repeated:
// the stop races the search and its write.
TEST_F(Store, AStopWhileAWriteWaitsEndsCleanly) {
    OpenGate();  // the back end counts the searches and answers them at once
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto a = Start();
        std::shared_ptr<web::TSessionStore> store = a->store;
        testsupport::HttpClient browser("127.0.0.1", a->Port());
        Login(browser);
        redis_.Pause();
        int arrived = 0;
        {
            const std::scoped_lock lock(gateLock_);
            arrived = slowArrived_;
        }
        std::jthread search([&] {
            try {
                Search(browser, "Slow");
            } catch (const std::exception&) {
                // The stop closed its connection.
            }
        });
        // Every other round stops once the back end has answered, so that the
        // write is on its way; the others at once.
        if (round % 2 == 1) {
            std::unique_lock lock(gateLock_);
            ASSERT_TRUE(
                gateChanged_.wait_for(lock, 20s, [&] { return slowArrived_ > arrived; }));
        }
        a.reset();
        search.join();
        redis_.Continue();
        EXPECT_FALSE(store->Up());
    }
}

// The idle end holds on every instance: judged by the snapshot's last request,
// which pages keep fresh as events do.
TEST_F(Store, ASessionIdleTooLongEndsOnEveryInstance) {
    struct Case {
        const char* name;
        std::chrono::minutes pageAfter;  // a page on the first instance then; 0: none
        bool continues;
    } cases[] = {
        {"idle 21 minutes", 0min, false},
        {"a page 19 minutes in, idle 2 minutes since", 19min, true},
    };
    const web::TSessionKeys keys = web::TSessionKeys::FromFile(keyFile_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedClock clockA, clockB;
        auto a = Start(&clockA);
        auto b = Start(&clockB);
        testsupport::HttpClient onA("127.0.0.1", a->Port());
        Login(onA);
        const std::string cookie = onA.SessionCookie();
        if (c.pageAfter.count() > 0) {
            clockA.Advance(c.pageAfter);
            onA.Open();
        }
        clockB.Advance(21min);  // B's clock: the login was 21 minutes ago
        testsupport::HttpClient onB("127.0.0.1", b->Port());
        onB.SetSessionCookie(cookie);
        onB.Open();
        if (c.continues) {
            EXPECT_EQ(onB.SessionCookie(), cookie);
            EXPECT_NE(onB.Page().ById("IWLLoggedInUser")->Text(), "No User Logged In..");
            continue;
        }
        EXPECT_NE(onB.SessionCookie(), cookie);  // a new session
        EXPECT_EQ(onB.Page().ById("IWLLoggedInUser")->Text(), "No User Logged In..");
        // And its entry is a tombstone: no instance brings it back.
        EXPECT_TRUE(Eventually(
            [&] { return redis_.Command({"HGET", keys.KeyOf(cookie), "t"}).Text == "1"; }));
    }
}

TEST_F(Store, ARenamedIdIsUnknownOnEveryInstance) {
    auto a = Start();
    auto b = Start();
    testsupport::HttpClient onA("127.0.0.1", a->Port());
    onA.Open();
    const std::string before = onA.SessionCookie();
    Login(onA);
    ASSERT_NE(onA.SessionCookie(), before);
    // A request with the id from before the login, on the other instance, is
    // served as for an unknown id and never learns the new one.
    testsupport::HttpClient old("127.0.0.1", b->Port());
    old.SetSessionCookie(before);
    old.Open();
    EXPECT_NE(old.SessionCookie(), before);
    EXPECT_NE(old.SessionCookie(), onA.SessionCookie());
    EXPECT_EQ(old.Page().ById("IWLLoggedInUser")->Text(), "No User Logged In..");
    const auto posted = old.Event("IWButton2.OnClick", "", {}, onA.Page().Token());
    EXPECT_NE(posted.Status, 303);
}

// The write script, for each state of an entry and each fence against it.
TEST_F(Store, TheWriteScriptAllowsOnlyTheOwnersLaterWrites) {
    auto a = Start();
    enum class Entry { Present, Missing, Tombstoned };
    constexpr long long kFence = 5'000'000;
    constexpr long long kSeq = 7;
    struct Case {
        const char* name;
        Entry entry;
        long long fence;
        long long seq;
        long long expected;
    } cases[] = {
        {"present, lower fence", Entry::Present, kFence - 1, kSeq + 1, -1},
        {"present, equal fence, later write", Entry::Present, kFence, kSeq + 1, 1},
        {"present, equal fence, same write again", Entry::Present, kFence, kSeq, -2},
        {"present, equal fence, earlier write", Entry::Present, kFence, kSeq - 1, -2},
        {"present, higher fence", Entry::Present, kFence + 1, 1, 1},
        {"missing, lower fence", Entry::Missing, kFence - 1, 1, 1},
        {"missing, equal fence", Entry::Missing, kFence, 1, 1},
        {"missing, higher fence", Entry::Missing, kFence + 1, 1, 1},
        {"missing, a fence of an earlier epoch (the store came back empty)", Entry::Missing, 3, 1,
         1},
        {"tombstoned, lower fence", Entry::Tombstoned, kFence - 1, kSeq + 1, -3},
        {"tombstoned, equal fence", Entry::Tombstoned, kFence, kSeq + 1, -3},
        {"tombstoned, higher fence", Entry::Tombstoned, kFence + 1, kSeq + 1, -3},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "vs:case" + std::to_string(n++);
        const std::string f = std::to_string(kFence);
        if (c.entry == Entry::Present)
            redis_.Command({"HSET", key, "f", f, "wf", f, "s", std::to_string(kSeq), "v", "old"});
        else if (c.entry == Entry::Tombstoned)
            redis_.Command({"HSET", key, "t", "1", "f", f});
        std::promise<web::TRedisReply> reply;
        a->store->RawScript({key, key, "velmora:epoch", "w", std::to_string(c.fence),
                             std::to_string(c.seq), "new", "60000", "120000"},
                            [&](web::TRedisReply r) { reply.set_value(std::move(r)); });
        const web::TRedisReply r = reply.get_future().get();
        EXPECT_EQ(r.Integer, c.expected) << r.Text;
        const std::string held = redis_.Command({"HGET", key, "v"}).Text;
        EXPECT_EQ(held, c.expected == 1 ? "new" : (c.entry == Entry::Present ? "old" : ""));
    }
}

// A takeover raises the fence above the entry's and above the epoch's base,
// so that a store that came back empty never hands out an old number.
TEST_F(Store, ATakeoverRaisesTheFenceAboveTheEntryAndTheEpoch) {
    auto a = Start();
    const long long epoch = std::stoll(redis_.Command({"GET", "velmora:epoch"}).Text);
    const long long base = epoch * 1048576;
    struct Case {
        const char* name;
        long long fence;  // the entry's
        bool forgetEpoch;
        long long expectedAtLeast;
    } cases[] = {
        {"an entry of an earlier epoch", 12, false, base + 1},
        {"an entry of this epoch", base + 40, false, base + 41},
        {"the store lost its epoch", 12, true, base + 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.forgetEpoch)
            redis_.Command({"DEL", "velmora:epoch"});
        const std::string key = "vs:take" + std::to_string(n++);
        redis_.Command({"HSET", key, "f", std::to_string(c.fence), "wf", std::to_string(c.fence),
                        "s", "3", "v", "sealed"});
        std::promise<web::TRedisReply> reply;
        a->store->RawScript({key, key, "velmora:epoch", "t"},
                            [&](web::TRedisReply r) { reply.set_value(std::move(r)); });
        const web::TRedisReply r = reply.get_future().get();
        ASSERT_EQ(r.Elements.size(), 5u) << r.Text;
        const long long raised = std::stoll(r.Elements[1].Text);
        EXPECT_GE(raised, c.expectedAtLeast);
        EXPECT_EQ(redis_.Command({"HGET", key, "f"}).Text, std::to_string(raised));
        // The former owner's next write is refused; the new owner's is taken.
        std::promise<web::TRedisReply> late, next;
        a->store->RawScript(
            {key, key, "velmora:epoch", "w", std::to_string(c.fence), "4", "x", "60000", "120000"},
            [&](web::TRedisReply r2) { late.set_value(std::move(r2)); });
        EXPECT_EQ(late.get_future().get().Integer, -1);
        a->store->RawScript(
            {key, key, "velmora:epoch", "w", std::to_string(raised), "4", "y", "60000", "120000"},
            [&](web::TRedisReply r2) { next.set_value(std::move(r2)); });
        EXPECT_EQ(next.get_future().get().Integer, 1);
    }
}

// An entry's numbers are read as the script writes them, digits only: a value
// of any other shape (a sign, a blank, more than the numbers hold) reads as 0,
// never as a number near it or wrapped past the largest.
TEST_F(Store, AnEntrysNumbersAreReadAsDigitsOnly) {
    auto a = Start();
    struct Case {
        const char* held;
        std::uint64_t read;
    } cases[] = {
        {"5242881", 5'242'881},
        {"0", 0},
        {"007", 7},
        {"-1", 0},
        {" 7", 0},
        {"7 ", 0},
        {"+7", 0},
        {"7x", 0},
        {"", 0},
        {"99999999999999999999", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.held + "\"");
        const std::string key = "vs:numbers" + std::to_string(n++);
        redis_.Command({"HSET", key, "f", c.held, "wf", c.held, "s", c.held, "v", "sealed"});
        std::promise<web::TEntryState> state;
        a->store->Check(key, [&](web::TEntryState e) { state.set_value(e); });
        const web::TEntryState e = state.get_future().get();
        ASSERT_TRUE(e.Answered);
        EXPECT_EQ(e.Fence, c.read);
        EXPECT_EQ(e.WrittenFence, c.read);
        EXPECT_EQ(e.Seq, c.read);
    }
}

}  // namespace
