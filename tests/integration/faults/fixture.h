#pragma once
// The whole system in-process for fault and hostile-client tests: the real
// enquiry page and server controller (with exchange settings of the test's
// choosing), the web server on a loopback port, and one scripted back end for
// all sessions. Every test runs twice, once for each way the server runs events
// (in tasks on the I/O threads, on worker threads): its parameter. The back end is shared by every
// session (the back-end address is process-wide), so what it does with a request is chosen by the
// request's field 3: the user name of a login, the patient name of a search. Requests without a
// behaviour of their own get a complete, well-formed answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ServerController.h"
#include "app/UserSessionUnit.h"
#include "page/uwfVelmoraSearch.h"
#include "platform/web/http/server.h"
#include "tests/support/fake_backend.h"
#include "tests/support/http_client.h"
#include "tests/support/task_loop.h"
#include "tests/support/threads.h"

namespace faults {

using fake::Frame;
using fake::Request;
using Fields = std::vector<std::string>;
using testsupport::HttpClient;

inline constexpr const char* kLevel = "LVL9";

// A login reply of the full layout: status in field 4, access level in field 11.
inline Fields LoginReply(const std::string& id, const std::string& status = "ok") {
    return {"", "1", "", "", status, "", "", "", "", "", "", kLevel, id};
}

// A patient list whose rows carry the search text, so that a page shows whose
// search it answers: rows "<text>-1", "<text>-2", ...
inline Fields ListReply(const std::string& id, const std::string& text, int rows) {
    Fields f = {"", "5", std::to_string(4 * rows + 2), "", ""};
    for (int i = 1; i <= rows; ++i) {
        f.insert(f.end(), {text + "-" + std::to_string(i), "Smith,Ann", "F 1/2/1950", "1 High St"});
    }
    f.push_back(id);
    return f;
}

inline bool IsLogin(const Request& r) {
    return r.fields.size() > 1 && r.fields[1] == "USERIDQ";
}
inline std::string Key(const Request& r) {
    return r.fields.size() > 3 ? r.fields[3] : std::string();
}

// The answer a well-behaved back end gives: logins accepted, searches two rows.
inline std::string GoodReply(const Request& r) {
    return Frame(IsLogin(r) ? LoginReply(r.Id()) : ListReply(r.Id(), Key(r), 2));
}

// A point where back-end scripts wait until the test opens it, so that a test
// can hold one session's exchange while it serves others, without timing.
class Gate {
  public:
    // From a script: notes the arrival, then waits until the gate is open.
    void Pass() {
        std::unique_lock guard(lock_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(guard, [this] { return open_; });
    }
    // From the test: waits until n scripts have arrived.
    void AwaitArrivals(int n) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this, n] { return arrived_ >= n; });
    }
    void Open() {
        const std::scoped_lock guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    bool IsOpen() const {
        const std::scoped_lock guard(lock_);
        return open_;
    }
    // Waits up to d, or less once the gate opens; true when it is open.
    bool WaitOpenFor(std::chrono::milliseconds d) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, d, [this] { return open_; });
    }

  private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// The system's server controller, with the same description, whose new
// sessions get exchange settings of the test's choosing.
class TFaultsController : public TIWServerControllerBase {
  public:
    explicit TFaultsController(ExchangeSettings settings)
        : TIWServerControllerBase(IWServerControllerDescription()), settings_(std::move(settings)) {
        Handler("IWServerControllerBaseNewSession",
                &TFaultsController::IWServerControllerBaseNewSession);
    }
    void IWServerControllerBaseNewSession(TIWApplication* ASession,
                                          std::unique_ptr<TIWAppForm>& /*VMainForm*/) {
        ASession->Data = std::make_unique<TIWUserSession>(nullptr, settings_);
    }

  private:
    ExchangeSettings settings_;
};

// What a script does with one request on one connection.
using Act = std::function<void(fake::Connection&, const Request&)>;

// The name of a test's run on one of the ways events run.
inline std::string PathName(const ::testing::TestParamInfo<testsupport::EventPath>& info) {
    return testsupport::EventPathName(info.param);
}

class SystemTest : public ::testing::TestWithParam<testsupport::EventPath> {
  protected:
    static void SetUpTestSuite() {
        InitializeVelmoraSearchModule();
        // A sanitizer's runtime may start a thread of its own with the first
        // thread; let that happen before the threads are listed.
        std::thread([] {}).join();
    }

    // The threads there before the test, once those still ending (the one
    // above, or a previous test's) have gone from the list.
    SystemTest()
        : threadsBefore_(testsupport::SettledThreads()),
          backend_(std::make_unique<fake::FakeBackend>([this](fake::Connection& c) { Serve(c); })) {
        ConfigureBackend(backend_->Address());
    }

    // Every gate opened (so no script waits), the server stopped, every back-end
    // connection ended; then no thread the test started may be left. A thread
    // just joined can stay listed for a moment, so it gets a while to go.
    void TearDown() override {
        OpenGates();
        StopServer();
        backend_->Finish();
        const auto left = testsupport::ThreadsLeftSince(threadsBefore_);
        EXPECT_TRUE(left.empty()) << "threads left behind: " << testsupport::Describe(left);
    }

    // Settings for exchanges that end in milliseconds: no pause after a failed
    // connect try, and the given reply limit.
    static ExchangeSettings QuickSettings(std::chrono::milliseconds replyLimit) {
        ExchangeSettings s;
        s.replyLimit = replyLimit;
        s.pause = [](std::chrono::milliseconds) {};
        return s;
    }

    // clock: the sessions' idle time (null: the system's), outliving the server.
    // trusted: the proxies believed (loopback ones: a test's own connections
    // then stand for a proxy forwarding browsers' addresses).
    void StartServer(ExchangeSettings settings = {}, web::TServerLimits limits = {},
                     const rtl::Clock* clock = nullptr, const std::string& trusted = "") {
        StopServer();
        controller_ = std::make_unique<TFaultsController>(std::move(settings));
        controller_->Activate();
        web::TServerOptions options;
        options.Address = "127.0.0.1";
        options.Port = 0;
        options.Limits = limits;
        options.Clock = clock;
        options.EventsOnWorkers = GetParam() == testsupport::EventPath::Thread;
        options.TrustedProxies = web::TCidrList::Parse(trusted).Value();
        server_ = std::make_unique<web::TWebServer>(*controller_, options);
    }
    void StopServer() {
        if (server_)
            server_->Stop();
        server_.reset();
        controller_.reset();
    }

    // Requests whose field 3 is key get act instead of the good reply.
    void On(const std::string& key, Act act) {
        const std::scoped_lock guard(lock_);
        acts_[key] = std::move(act);
    }
    // A gate the test opens itself, or TearDown does.
    Gate& NewGate() {
        const std::scoped_lock guard(lock_);
        return *gates_.emplace_back(std::make_unique<Gate>());
    }
    void OpenGates() {
        const std::scoped_lock guard(lock_);
        for (auto& g : gates_) g->Open();
    }

    // Every request that reached the back end, in arrival order of their
    // connections. It ends the back end (no connection is accepted after it),
    // so a test asks for it last.
    std::vector<Request> BackendRequests() {
        backend_->Finish();
        return backend_->Requests();
    }
    // How many requests have arrived, of that key or in all (while the back end runs).
    int Arrivals() {
        const std::scoped_lock guard(lock_);
        int n = 0;
        for (const auto& [key, count] : arrivals_) n += count;
        return n;
    }
    int Arrivals(const std::string& key) {
        const std::scoped_lock guard(lock_);
        return ArrivalsLocked(key);
    }
    // The arrivals of that key once there are n, or as many as came within the
    // limit. An attempt that the client gave up on (at its reply limit) can end
    // before the back end's thread has read its request, so a count taken when
    // the page is answered could miss it.
    int AwaitArrivals(const std::string& key, int n,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock guard(lock_);
        arrived_.wait_for(guard, limit, [&] { return ArrivalsLocked(key) >= n; });
        return ArrivalsLocked(key);
    }

    // A new browser with the first page open.
    std::unique_ptr<HttpClient> Browser() {
        auto b = std::make_unique<HttpClient>("127.0.0.1", server_->Port());
        b->Open();
        return b;
    }
    const std::string& BackendAddress() const { return backend_->Address(); }
    web::THttpConnection Connection() const {
        return web::THttpConnection("127.0.0.1", server_->Port());
    }

    static web::THttpResponse Login(HttpClient& b, const std::string& user = "nurse",
                                    const std::string& pw = "pw") {
        return b.Event("IWButton1.OnClick", "", {{"IWEdit1", user}, {"IWEdit2", pw}});
    }
    static web::THttpResponse Search(HttpClient& b, const std::string& name) {
        return b.Event("IWButton2.OnClick", "", {{"IWEdPtName", name}});
    }
    static bool Shown(const HttpClient& b, const std::string& id) {
        return b.Page().ById(id).has_value();
    }
    static bool LoggedIn(const HttpClient& b) {
        return Shown(b, "IWRegion3") && !Shown(b, "IWRegion1");
    }
    // The UR numbers of the grid's patient rows.
    static std::vector<std::string> GridUrs(const HttpClient& b) {
        std::vector<std::string> urs;
        if (!Shown(b, "IWRSearchGrid"))
            return urs;
        const auto rows = b.Page().GridRows("IWGrid1");
        for (std::size_t i = 1; i < rows.size(); ++i)
            urs.push_back(rows[i].empty() ? "" : rows[i][0]);
        return urs;
    }
    // What a good search for text shows.
    static std::vector<std::string> GoodUrs(const std::string& text) {
        return {text + "-1", text + "-2"};
    }

    // The same session is served again after whatever went before: a search
    // that the back end answers well shows its rows.
    void ExpectServedAgain(HttpClient& b, const std::string& text = "again") {
        SCOPED_TRACE("the session's next request");
        EXPECT_EQ(Search(b, text).Status, 303);
        EXPECT_EQ(GridUrs(b), GoodUrs(text));
        EXPECT_TRUE(b.Page().Alerts().empty());
    }

    std::unique_ptr<TFaultsController> controller_;
    std::unique_ptr<web::TWebServer> server_;

  private:
    void Serve(fake::Connection& c) {
        const auto r = c.ReadRequest();
        if (!r)
            return;
        Act act;
        {
            const std::scoped_lock guard(lock_);
            ++arrivals_[Key(*r)];
            arrived_.notify_all();
            if (const auto it = acts_.find(Key(*r)); it != acts_.end())
                act = it->second;
        }
        if (act)
            act(c, *r);
        else
            c.Write(GoodReply(*r));
    }

    int ArrivalsLocked(const std::string& key) const {
        const auto it = arrivals_.find(key);
        return it == arrivals_.end() ? 0 : it->second;
    }

    const std::vector<testsupport::ThreadEntry> threadsBefore_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::map<std::string, Act> acts_;
    std::map<std::string, int> arrivals_;
    std::vector<std::unique_ptr<Gate>> gates_;
    std::unique_ptr<fake::FakeBackend> backend_;
};

}  // namespace faults
