// The program run as a service: its stop by signal against a slow and a hung
// back end, readiness with the back end down and back up, and its limits.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/fake_backend.h"
#include "tests/support/http_client.h"

namespace {

using namespace std::chrono_literals;
using fake::Frame;
using Fields = std::vector<std::string>;

constexpr int kPort = 18480;

// Texts that must never reach the log: the access level the login reply
// carries, and a patient of the search reply.
constexpr const char* kLevel = "Lvl-Secret-5521";
constexpr const char* kPatient = "Replyname-Zorp";

// The access level sits at index 11 and the request's id comes last, at index 12. The id is the
// one the program sent, handed in by the back end's handler.
std::string LoginReply(const std::string& id) {
    return Frame(Fields{"", "1", "", "", "ok", "", "", "", "", "", "", kLevel, id});
}
// One patient's record. LogSaysWhatHappenedAndNothingSecret looks in the log for "UR-Secret-99",
// "Secret Street" and kPatient, so a text changed here must be changed there too, or that check
// passes without testing anything.
std::string ListReply(const std::string& id) {
    return Frame(Fields{"", "5", "6", "", "", "UR-Secret-99", kPatient, "M 01/02/1950",
                        "1 Secret Street", id});
}

// A back end whose answers the test holds back or withholds.
class HeldBackend {
  public:
    // Answer replies at once. Hold keeps the request until Release and then replies as usual. Hang
    // never replies: the handler stays until the program closes the connection, and Release does
    // not end it.
    enum class Mode { Answer, Hold, Hang };

    // The handler serves one request per connection. firstHost is the last number of the loopback
    // address, so 213 gives 127.0.0.213.
    explicit HeldBackend(int firstHost)
        : backend_(
              [this](fake::Connection& c) {
                  const auto r = c.ReadRequest();
                  // A connection that brings no request is left uncounted, so WaitReceived counts
                  // requests and not connections.
                  if (!r)
                      return;
                  Mode mode;
                  {
                      // The count goes up and the mode is read under one hold of the lock. A test
                      // that returns from WaitReceived therefore knows that the mode of that
                      // request is settled, and a later Set cannot change it. The wait for Release
                      // gives the lock up while it sleeps, so other handlers and the test's own
                      // calls go on.
                      std::unique_lock guard(lock_);
                      ++received_;
                      changed_.notify_all();
                      mode = mode_;
                      if (mode == Mode::Hold)
                          changed_.wait(guard, [this] { return released_; });
                  }
                  // Done after the lock is let go, since this wait can last as long as the program
                  // keeps its connection open.
                  if (mode == Mode::Hang)
                      return c.AwaitClientClose();
                  // The second field names the request. Whatever is not a login gets the list
                  // reply, and the size check keeps a short request from being read past its end.
                  const bool login = r->fields.size() > 1 && r->fields[1] == "USERIDQ";
                  c.Write(login ? LoginReply(r->Id()) : ListReply(r->Id()));
              },
              firstHost) {}
    // Runs before the members are destroyed, so a handler still held by a test that ended early
    // wakes while the lock and the condition variable exist.
    ~HeldBackend() { Release(); }

    void Set(Mode m) {
        const std::scoped_lock guard(lock_);
        mode_ = m;
    }
    // Lasts for the object's life: once released, later requests in Hold mode are answered at
    // once. A test that needs to hold again needs a new HeldBackend.
    void Release() {
        const std::scoped_lock guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    // n is the total since construction, not since the last call. False after 20 s without
    // reaching it.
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
    // Declared last, so that it is built after the state its handler uses and destroyed before it.
    fake::FakeBackend backend_;
};

// The service manager's end of the notification socket (NOTIFY_SOCKET): a
// datagram socket read at once by a thread of its own, as systemd reads it
// (an unread socket fills, and then the sender waits), keeping each message.
class NotifySocket {
  public:
    // Binds before it returns, so a program started afterwards finds the socket in place for its
    // first message. The path is cut if it is longer than sun_path, which is why the tests keep it
    // short, inside their own directory.
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
            throw std::runtime_error("cannot bind " + path);
        // Started only once the socket is bound. The poll ends after 50 ms at the latest, so a
        // stop request is noticed soon even when no message comes; a blocking recv could wait for
        // ever.
        reader_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1)
                    continue;
                // Each recv takes one whole datagram, which becomes one entry in messages_. Bytes
                // beyond 4096 would be dropped by the kernel.
                char buffer[4096];
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n <= 0)
                    continue;
                // Taken only after the datagram is out of the socket, so a test busy in WaitFor
                // does not keep the socket from being emptied.
                const std::scoped_lock guard(lock_);
                messages_.emplace_back(buffer, static_cast<std::size_t>(n));
                arrived_.notify_all();
            }
        });
    }
    // The thread must have ended before the descriptor is closed: its number could be given to
    // another file while the thread still polls it.
    ~NotifySocket() {
        reader_.request_stop();
        reader_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Not copied, because the object owns the descriptor and the socket's path, and its thread
    // holds a pointer to it.
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // Waits for the next message that holds `text`; every message taken on
    // the way is added to `seen`. False when none came within 20 s.
    bool WaitFor(const std::string& text, std::vector<std::string>& seen) {
        std::unique_lock guard(lock_);
        for (;;) {
            // The condition looks at what is not yet taken, so a message that came before the call
            // is found without waiting. The 20 s start anew for each message.
            if (!arrived_.wait_for(guard, 20s, [this] { return taken_ < messages_.size(); }))
                return false;
            // Each message is handed out once, and the next call goes on after the one that
            // matched. Two calls for "WATCHDOG=1" in a row therefore need two separate messages.
            const std::string& m = messages_[taken_++];
            seen.push_back(m);
            if (m.find(text) != std::string::npos)
                return true;
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<std::string> messages_;
    // Index of the next message to hand out, never above messages_.size(). Both are guarded by
    // lock_.
    std::size_t taken_ = 0;
    std::jthread reader_;
};

// Looks for a part of a message and not the whole, since one datagram can carry several settings,
// such as READY=1 together with STATUS=.
bool Holds(const std::vector<std::string>& messages, const std::string& text) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

// Gives each test a temporary directory and at most one running program in velmora_. A test calls
// Start first: Get, PostLogin and WaitRefused all talk to the address it was last given.
class Program : public ::testing::Test {
  protected:
    Program() {
        // A writable array and not a literal, because mkdtemp puts the directory's real name in
        // place of the X's.
        char pattern[] = "/tmp/velmora-program-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    // The program goes first, as its output files lie in the directory. The error code keeps
    // remove_all from throwing out of a destructor.
    ~Program() override {
        velmora_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Starts the program on `address`:kPort (not 8888: the start-up test holds 0.0.0.0:8888)
    // against the back end at backendHost.
    void Start(const std::string& address, const std::string& backendHost,
               std::map<std::string, std::string> env = {}) {
        // Kept for the helpers below, which connect to the program started last.
        address_ = address;
        // Set after env was passed in, so these two settings replace any of the same name that a
        // test hands over.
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
        // Opens the page only to get a session with its cookie and token. This client ends with
        // the method, while the session lives on in the program under the cookie sent below.
        testsupport::HttpClient browser(address_, kPort);
        browser.Open();
        const std::string body = "_token=" + browser.Page().Token() +
                                 "&_event=IWButton1.OnClick&IWEdit1=nurse&IWEdit2=pw";
        // No answer is read here, so the caller can act while the event is still running. The
        // request does not ask for the connection to be closed, which lets a test send another on
        // it afterwards.
        auto c = std::make_unique<web::THttpConnection>(address_, kPort);
        c->Write("POST / HTTP/1.1\r\nHost: x\r\nCookie: sid=" + browser.SessionCookie() +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
        return c;
    }

    // The stop has begun once new connections are refused.
    bool WaitRefused() {
        // 2000 tries with 5 ms between them give the program at least 10 s to stop listening. Each
        // probe that connects is closed again at once.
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

    // Uses a new connection for each call, so a status also shows that the program still accepts
    // connections. The body is copied out only when the caller asks for it.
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
    // Numbers the output files from 1: the first start writes out1 and err1, a second in the same
    // test out2 and err2.
    int runs_ = 0;
    // Empty until Start, since the address and the settings are known only to the test.
    std::optional<testsupport::ChildProcess> velmora_;
};

// Both signals must lead through the same steps: a login is held at the back end, the stop begins,
// the program goes on serving while it drains, the login is released and answered, and the program
// then ends by itself with 0.
TEST_F(Program, EachStopSignalLetsASlowExchangeFinish) {
    const struct Case {
        const char* name;
        int signal;
        const char* address;
    } cases[] = {{"SIGTERM", SIGTERM, "127.0.0.51"}, {"SIGINT", SIGINT, "127.0.0.52"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each signal, because a released back end does not hold again.
        HeldBackend backend(201);
        backend.Set(HeldBackend::Mode::Hold);
        Start(c.address, backend.Address(), {{"VELMORA_LAME_DUCK_SECONDS", "1"}});
        ASSERT_EQ(Get("/healthz"), 200);
        auto login = PostLogin();
        // The exchange must be under way before the signal, or there would be nothing for the stop
        // to wait for.
        ASSERT_TRUE(backend.WaitReceived(1));
        // A health check part way through its header when the stop begins.
        web::THttpConnection check(address_, kPort);
        // The blank line that ends the header is left out and sent only after the stop has been
        // logged. The 404 then shows that the answer follows the state at the header's end, not at
        // the connection's start.
        check.Write("GET /healthz HTTP/1.1\r\nHost: x\r\n");

        velmora_->Signal(c.signal);
        // The signal is handled at some later moment. Without this wait the health check could
        // still be answered 200.
        ASSERT_TRUE(velmora_->WaitForOutput(" event=stopping ")) << velmora_->Err();
        check.Write("\r\n");
        const auto health = check.ReadResponse();
        EXPECT_EQ(health.Status, 404) << "a balancer's drain";
        EXPECT_EQ(health.Body, "draining\n");
        EXPECT_EQ(Get("/healthz"), 404) << "new connections are still served";
        EXPECT_TRUE(velmora_->Running()) << "the stop waits for the exchange";

        backend.Release();
        const auto answer = login->ReadResponse(20s);
        EXPECT_EQ(answer.Status, 303) << "the login was served to its end";
        EXPECT_TRUE(answer.KeepAlive);
        // The page it leads to, on the same connection: the session's own, no new one.
        const std::string cookie = answer.Header("set-cookie");
        // Sends back only the name and value of the cookie, the part before the first semicolon:
        // "sid=abc; Path=/" would become "sid=abc".
        login->Write("GET / HTTP/1.1\r\nHost: x\r\nCookie: " + cookie.substr(0, cookie.find(';')) +
                     "\r\n\r\n");
        const auto page = login->ReadResponse(20s);
        EXPECT_EQ(page.Status, 200);
        const std::string again = page.Header("set-cookie");
        EXPECT_EQ(again.substr(0, again.find(';')), cookie.substr(0, cookie.find(';')))
            << "the session's own page, not a new session's";
        // Quiet for the lame-duck time, it stops.
        EXPECT_TRUE(WaitRefused());
        // Closes the test's own connections before it waits for the exit, so that neither is left
        // open in the drain.
        login.reset();
        check.Close();
        EXPECT_EQ(velmora_->Wait(20s), 0) << velmora_->Err();
        // "drain=done cut=no" tells that the drain ended because the work was finished, not
        // through its limit or a second signal.
        EXPECT_NE(velmora_->Err().find(" event=stopped drain=done cut=no"), std::string::npos)
            << velmora_->Err();
    }
}

// SIGHUP, which log rotation and habit send to ask for a reload, neither stops
// the service nor counts as the second signal that ends a drain.
TEST_F(Program, SighupIsLoggedAndIgnored) {
    HeldBackend backend(203);
    Start("127.0.0.53", backend.Address(), {{"VELMORA_LAME_DUCK_SECONDS", "1"}});
    const std::string ignored =
        " level=info event=signal_ignored signal=SIGHUP reason=\"settings are read at start; "
        "restart to change them\"";
    // First while the program serves as usual, then again during the stop below.
    velmora_->Signal(SIGHUP);
    ASSERT_TRUE(velmora_->WaitForOutput(ignored)) << velmora_->Err();
    EXPECT_EQ(Get("/healthz"), 200);

    backend.Set(HeldBackend::Mode::Hold);
    // The held login keeps the program draining, so the second SIGHUP surely arrives while the
    // stop is still going on.
    auto login = PostLogin();
    ASSERT_TRUE(backend.WaitReceived(1));
    velmora_->Signal(SIGTERM);
    ASSERT_TRUE(velmora_->WaitForOutput(" event=stopping ")) << velmora_->Err();
    const auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    velmora_->Signal(SIGHUP);
    // WaitForOutput would be content with the line from the first SIGHUP, so the lines are counted
    // until there are two, for at least 10 s before giving up.
    for (int i = 0; i < 2000 && count(velmora_->Err(), ignored) < 2; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(count(velmora_->Err(), ignored), 2u) << velmora_->Err();
    EXPECT_TRUE(velmora_->Running()) << "a SIGHUP during the stop does not end it";
    backend.Release();
    EXPECT_EQ(login->ReadResponse(20s).Status, 303);
    login.reset();
    EXPECT_EQ(velmora_->Wait(20s), 0) << velmora_->Err();
    // Had SIGHUP counted as a second signal, the line would name it as the drain's end and say
    // cut=yes, as in SecondSignalEndsTheDrainAtOnce.
    EXPECT_NE(velmora_->Err().find(" event=stopped drain=done cut=no"), std::string::npos)
        << velmora_->Err();
}

// What systemd (Type=notify, WatchdogSec=) hears, at the moments it must:
// READY once the server listens, the watchdog's keep-alive while it serves, a
// status of sessions and events, STOPPING once a stop has begun.
TEST_F(Program, ServiceManagerHearsReadyWatchdogStatusAndStopping) {
    HeldBackend backend(207);
    // Made before Start, because the program can send READY as soon as it listens.
    NotifySocket manager(dir_ + "/notify");
    // The watchdog time is 400000 microseconds, 0.4 s, so that several keep-alives fit easily into
    // WaitFor's 20 s.
    Start("127.0.0.64", backend.Address(),
          {{"NOTIFY_SOCKET", dir_ + "/notify"},
           {"WATCHDOG_USEC", "400000"},
           {"VELMORA_LAME_DUCK_SECONDS", "1"}});
    std::vector<std::string> seen;
    ASSERT_TRUE(manager.WaitFor("READY=1", seen)) << velmora_->Err();
    // WaitFor adds each message it passes, so a size of one means that READY was in the very
    // first.
    ASSERT_EQ(seen.size(), 1u) << "READY comes first";
    EXPECT_NE(seen[0].find("STATUS=serving; sessions 0 of "), std::string::npos) << seen[0];
    EXPECT_EQ(Get("/healthz"), 200) << "ready means listening";

    seen.clear();
    ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", seen));
    ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", seen)) << "the keep-alive goes on";
    {
        // Opening the page makes the one session that the status must show. The limits 10000 and
        // 512 are the program's defaults, as this test sets neither.
        testsupport::HttpClient browser(address_, kPort);
        browser.Open();
        ASSERT_TRUE(
            manager.WaitFor("STATUS=serving; sessions 1 of 10000, events running 0 of 512", seen))
            << seen.back();
    }
    EXPECT_FALSE(Holds(seen, "STOPPING=1"));

    velmora_->Signal(SIGTERM);
    // Loses no message: only WaitFor fills `seen`, and those not yet taken stay in the socket's
    // own list.
    seen.clear();
    ASSERT_TRUE(manager.WaitFor("STOPPING=1", seen));
    EXPECT_NE(seen.back().find("STATUS=stopping; "), std::string::npos) << seen.back();
    EXPECT_EQ(velmora_->Wait(20s), 0) << velmora_->Err();
    EXPECT_FALSE(Holds(seen, "READY=1"));
}

// Under the journal (JOURNAL_STREAM naming stderr) every line carries the syslog priority of
// its level, so that journalctl -p finds errors and warnings.
TEST_F(Program, UnderTheJournalEachLineCarriesItsPriority) {
    // Nothing listens at the back end's address: the login's exchange fails (warn).
    // The stderr file made first, so that its device and inode are known.
    const auto journal = [](const std::string& path) {
        // The temporary stream creates the file and closes it within this statement. The program
        // must then write to this same file, since a replaced one would have another inode.
        std::ofstream(path).flush();
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // JOURNAL_STREAM holds the device and inode numbers in decimal with a colon between them.
        // A program compares them with its own stderr to learn whether that leads to the journal.
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    };
    const std::string err = dir_ + "/journal.err";
    const std::string stream = journal(err);
    const std::string secondErr = dir_ + "/second.err";
    {
        // Not made through Start, which picks the stderr file itself; here its name must be known
        // beforehand to fill in JOURNAL_STREAM.
        testsupport::ChildProcess velmora(
            {VELMORA_PROGRAM},
            {{"VELMORA_LISTEN", "127.0.0.63:" + std::to_string(kPort)},
             {"VELMORA_BACKEND_HOST", "127.0.0.223"},
             {"JOURNAL_STREAM", stream}},
            dir_ + "/journal.out", err);
        ASSERT_TRUE(velmora.WaitForOutput("http://")) << velmora.Err();
        testsupport::HttpClient browser("127.0.0.63", kPort);
        browser.Open();
        // With nothing listening there, the login fails and leaves the warn line that the set of
        // prefixes needs.
        browser.Event("IWButton1.OnClick", "", {{"IWEdit1", "nurse"}, {"IWEdit2", "pw"}});
        // The port is taken: the second one's start-up error.
        testsupport::ChildProcess second({VELMORA_PROGRAM},
                                         {{"VELMORA_LISTEN", "127.0.0.63:" + std::to_string(kPort)},
                                          {"JOURNAL_STREAM", journal(secondErr)}},
                                         dir_ + "/second.out", secondErr);
        // Waited for while the first program still holds the port, as that is what makes the
        // second one fail.
        EXPECT_EQ(second.Wait(20s), 1);
        velmora.Signal(SIGTERM);
        ASSERT_EQ(velmora.Wait(20s), 0) << velmora.Err();
    }
    const std::string log =
        testsupport::ChildProcess::Read(err) + testsupport::ChildProcess::Read(secondErr);
    // The syslog numbers are 6 for info, 4 for warning and 3 for error.
    const struct Case {
        const char* prefix;
        const char* level;
    } cases[] = {{"<6>", " level=info "}, {"<4>", " level=warn "}, {"<3>", " level=error "}};
    std::istringstream lines(log);
    std::set<std::string> prefixes;
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        ASSERT_GE(line.size(), 3u);
        const std::string prefix = line.substr(0, 3);
        prefixes.insert(prefix);
        // A start-up error is plain text without a level, so it has to be told by its prefix
        // alone.
        if (line.find(" level=") == std::string::npos) {
            EXPECT_EQ(prefix, "<3>") << "a start-up error is an error";
            continue;
        }
        for (const Case& c : cases) {
            if (line.find(c.level) != std::string::npos) {
                EXPECT_EQ(prefix, c.prefix);
            }
        }
    }
    // The loop checks only the lines that are there. This makes sure that each of the three
    // priorities occurred at all.
    EXPECT_EQ(prefixes, (std::set<std::string>{"<3>", "<4>", "<6>"})) << log;
}

TEST_F(Program, HungBackEndIsCutAtTheDrainLimit) {
    HeldBackend backend(205);
    backend.Set(HeldBackend::Mode::Hang);
    // One second of drain against a back end that never answers, so only the limit can end the
    // exchange.
    Start("127.0.0.54", backend.Address(), {{"VELMORA_DRAIN_SECONDS", "1"}});
    auto login = PostLogin();
    ASSERT_TRUE(backend.WaitReceived(1));
    velmora_->Signal(SIGTERM);
    // Without the cut this waits out the exchange's 45 s reading, five times.
    const auto answer = login->ReadResponse(30s);
    EXPECT_EQ(answer.Status, 503);
    EXPECT_NE(answer.Body.find("stopped"), std::string::npos);
    EXPECT_EQ(velmora_->Wait(20s), 0) << velmora_->Err();
    const std::string log = velmora_->Err();
    // attempts=1 shows that the exchange cut by the stop is not tried again. The exit code is 0
    // all the same: a cut drain is still an orderly stop.
    for (const char* expected : {" event=stopping signal=SIGTERM drain_seconds=1",
                                 " level=error event=server_error method=POST path=/ status=503 ",
                                 " event=exchange_failed outcome=error attempts=1 ",
                                 " event=stopped drain=limit cut=yes"}) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    }
}

TEST_F(Program, SecondSignalEndsTheDrainAtOnce) {
    HeldBackend backend(209);
    backend.Set(HeldBackend::Mode::Hang);
    // An hour of drain cannot run out during the test, so an early end can come only from the
    // second signal.
    Start("127.0.0.55", backend.Address(), {{"VELMORA_DRAIN_SECONDS", "3600"}});
    auto login = PostLogin();
    ASSERT_TRUE(backend.WaitReceived(1));
    velmora_->Signal(SIGTERM);
    // In the lame-duck time, which a second signal ends as it ends the rest.
    ASSERT_TRUE(velmora_->WaitForOutput(" event=stopping ")) << velmora_->Err();
    EXPECT_TRUE(velmora_->Running());
    // Sent only after the first was logged. Two SIGTERMs pending at the same time are merged into
    // one by the kernel, and the program would see a single signal.
    velmora_->Signal(SIGTERM);
    const auto answer = login->ReadResponse(30s);
    EXPECT_EQ(answer.Status, 503);
    EXPECT_EQ(velmora_->Wait(20s), 0) << velmora_->Err();
    EXPECT_NE(velmora_->Err().find(" event=stopped drain=\"second SIGTERM\" cut=yes"),
              std::string::npos)
        << velmora_->Err();
}

TEST_F(Program, LimitSettingsReachTheServer) {
    HeldBackend backend(225);
    backend.Set(HeldBackend::Mode::Hang);
    // The limit of 99 connections is only looked for in the log; the other two limits are also put
    // to the test.
    Start("127.0.0.60", backend.Address(),
          {{"VELMORA_MAX_EVENTS", "1"},
           {"VELMORA_MAX_SESSIONS_PER_ADDRESS", "2"},
           {"VELMORA_MAX_CONNECTIONS_PER_ADDRESS", "99"},
           {"VELMORA_DRAIN_SECONDS", "1"}});
    // One event waits on the hung back end and takes the only place: another
    // session's event is refused at once, and a page still answers.
    auto held = PostLogin();
    ASSERT_TRUE(backend.WaitReceived(1));
    const auto refused = PostLogin()->ReadResponse(10s);
    EXPECT_EQ(refused.Status, 503);
    EXPECT_NE(refused.Body.find("busy"), std::string::npos) << refused.Body;
    EXPECT_EQ(Get("/healthz"), 200);
    // From an address of their own, a third session that never logged in ends
    // the oldest; the other two keep theirs.
    std::vector<std::unique_ptr<testsupport::HttpClient>> browsers;
    for (int i = 0; i < 3; ++i) {
        browsers.push_back(
            std::make_unique<testsupport::HttpClient>(address_, kPort, "127.0.0.161"));
        browsers.back()->Open();
    }
    const std::string oldest = browsers[0]->SessionCookie();
    const std::string second = browsers[1]->SessionCookie();
    // The survivor is checked first. Opening browsers[0] again makes a new session, which is once
    // more one above the limit and would end another.
    browsers[1]->Open();
    EXPECT_EQ(browsers[1]->SessionCookie(), second);
    browsers[0]->Open();
    EXPECT_NE(browsers[0]->SessionCookie(), oldest);
    for (const char* expected :
         {" max_events=1 ", " max_sessions_per_address=2 ", " max_connections_per_address=99"}) {
        EXPECT_NE(velmora_->Err().find(expected), std::string::npos) << expected << "\n"
                                                                     << velmora_->Err();
    }
    // The stop cuts the held exchange at the drain limit.
    velmora_->Signal(SIGTERM);
    EXPECT_EQ(held->ReadResponse(30s).Status, 503);
    EXPECT_EQ(velmora_->Wait(20s), 0) << velmora_->Err();
}

// How many lines of the log hold `what`.
int LinesWith(const std::string& log, const std::string& what) {
    int n = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) n += line.find(what) != std::string::npos;
    return n;
}

TEST_F(Program, RefusalsAndBusyAnswersAreCountedAndLoggedALineASecond) {
    HeldBackend backend(229);
    backend.Set(HeldBackend::Mode::Hang);
    Start("127.0.0.62", backend.Address(),
          {{"VELMORA_MAX_EVENTS", "1"},
           {"VELMORA_DRAIN_SECONDS", "1"},
           {"VELMORA_METRICS_LISTEN", "127.0.0.62:18483"}});
    // Each round below makes two refusals, so the program gives 40 of them, and later 20 busy
    // answers.
    constexpr int kEach = 20;
    for (int i = 0; i < kEach; ++i) {
        web::THttpConnection big(address_, kPort);
        // A header line of over 9000 bytes is more than the program takes, hence 431. The next
        // request fails on its HTTP version instead, so the two reasons are counted apart.
        big.Write("GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(9000, 'a') + "\r\n\r\n");
        EXPECT_EQ(big.ReadResponse().Status, 431);
        web::THttpConnection bad(address_, kPort);
        bad.Write("GET / HTTP/7.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(bad.ReadResponse().Status, 400);
    }
    // One event holds the only place; the others are refused busy.
    auto held = PostLogin();
    ASSERT_TRUE(backend.WaitReceived(1));
    // Loading the page is no event and still works; only the login that follows finds the single
    // place taken.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(PostLogin()->ReadResponse(10s).Status, 503);

    web::THttpConnection scrape("127.0.0.62", 18483);
    scrape.Write("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string metrics = scrape.ReadResponse().Body;
    for (const std::string& line :
         {"velmora_http_refusals_total{reason=\"header_too_large\"} " + std::to_string(kEach),
          "velmora_http_refusals_total{reason=\"malformed\"} " + std::to_string(kEach)}) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
    }
    // A post to the metrics is refused with its answer, its body never read.
    web::THttpConnection post("127.0.0.62", 18483);
    // Announces 100000 bytes and sends three. If the program waited for the rest of the body, no
    // answer would come.
    post.Write("POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc");
    EXPECT_EQ(post.ReadResponse().Status, 405);

    velmora_->Signal(SIGTERM);
    EXPECT_EQ(held->ReadResponse(30s).Status, 503);
    ASSERT_EQ(velmora_->Wait(20s), 0) << velmora_->Err();
    const std::string log = velmora_->Err();
    const int refusedLines = LinesWith(log, " event=request_refused ");
    const int busyLines = LinesWith(log, " event=busy ");
    EXPECT_NE(log.find(" event=request_refused reason=header_too_large status=431 "
                       "peer=127.0.0.1 count=1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" event=busy method=POST path=/ browser=127.0.0.1 count=1"),
              std::string::npos)
        << log;
    // Sent within a second or so each: far fewer lines than answers.
    EXPECT_GE(refusedLines, 1);
    // Some lines must appear, yet fewer than one per answer: at most 39 for the 40 refusals and 19
    // for the 20 busy answers. The exact number depends on how fast the requests run.
    EXPECT_LT(refusedLines, 2 * kEach);
    EXPECT_GE(busyLines, 1);
    EXPECT_LT(busyLines, kEach);
    // The 20 busy answers are 503s too, but only the login cut by the stop may leave a
    // server_error line.
    EXPECT_EQ(LinesWith(log, " event=server_error method=POST path=/ status=503 "), 1)
        << "the cut's answer is no overload, and is logged as before";
    std::cout << "[ figures ] log lines: " << refusedLines << " for " << 2 * kEach << " refusals, "
              << busyLines << " for " << kEach << " busy answers\n";
}

TEST_F(Program, ReadinessFollowsTheBackEnd) {
    // Nothing listens at the back end's address at first.
    const std::string host = "127.0.0.213";
    Start("127.0.0.56", host);
    std::string body;
    EXPECT_EQ(Get("/readyz", &body), 503);
    EXPECT_NE(body.find("127.0.0.213:24150"), std::string::npos) << body;
    EXPECT_TRUE(
        velmora_->WaitForOutput(" level=warn event=not_ready reason=\"back end 127.0.0.213:24150"))
        << velmora_->Err();
    // The program itself is healthy while its back end is away: /healthz must not follow /readyz.
    EXPECT_EQ(Get("/healthz"), 200);
    {
        // Comes up at the very address the program has been asking, with the program left running.
        HeldBackend backend(213);
        ASSERT_EQ(backend.Address(), host);
        // The probe runs at most every 5 s: ready within a few of them.
        int status = 0;
        // 150 tries at 100 ms are 15 s, three of the probe's 5 s periods.
        for (int i = 0; i < 150 && status != 200; ++i) {
            std::this_thread::sleep_for(100ms);
            status = Get("/readyz");
        }
        EXPECT_EQ(status, 200);
    }
    // The back end is gone by now, but /readyz is not asked again, so the log should hold one
    // change to ready and none back.
    velmora_->Signal(SIGTERM);
    EXPECT_EQ(velmora_->Wait(20s), 0) << velmora_->Err();
    // Many 503s, each a health check's answer: told once, at info, when
    // readiness changed, and once when it came back.
    const std::string log = velmora_->Err();
    const auto count = [&log](const std::string& what) {
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(" level=info event=readiness ready=no status=503"), 1u) << log;
    EXPECT_EQ(count(" level=info event=readiness ready=yes status=200"), 1u) << log;
    EXPECT_EQ(count("level=error"), 0u) << log;
}

TEST_F(Program, LogSaysWhatHappenedAndNothingSecret) {
    HeldBackend backend(217);
    // The access log is switched on so that the search for secrets covers the request lines as
    // well.
    Start("127.0.0.57", backend.Address(),
          {{"VELMORA_ACCESS_LOG", "1"}, {"VELMORA_METRICS_LISTEN", "127.0.0.57:18481"}});
    testsupport::HttpClient browser(address_, kPort);
    browser.Open();
    // Cookie and token are taken here and again after the search, so that both values are looked
    // for if they change on the way.
    const std::string firstCookie = browser.SessionCookie();
    const std::string firstToken = browser.Page().Token();
    const std::string password = "Pw-Secret-7731";
    const std::string search = "Searchname-Quxv";
    browser.Event("IWButton1.OnClick", "", {{"IWEdit1", "nurse"}, {"IWEdit2", password}});
    browser.Event("IWButton2.OnClick", "", {{"IWEdPtName", search}});
    // Proves that the search reply reached the page. Without it the patient's data might never
    // have passed through the program, and its absence from the log would mean nothing.
    ASSERT_EQ(browser.Page().GridRows("IWGrid1").size(), 2u) << browser.Page().Html();
    const std::string cookie = browser.SessionCookie();
    const std::string token = browser.Page().Token();
    EXPECT_EQ(Get("/nothing-here"), 404);
    velmora_->Signal(SIGTERM);
    ASSERT_EQ(velmora_->Wait(20s), 0) << velmora_->Err();

    const std::string log = velmora_->Err();
    for (const std::string& secret :
         {password, std::string(kLevel), search, std::string(kPatient), std::string("UR-Secret-99"),
          std::string("Secret Street"), firstCookie, cookie, firstToken, token}) {
        SCOPED_TRACE(secret);
        // An empty text is found at the start of any string, so the check below would fail without
        // saying why.
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
    for (const char* expected :
         {" event=started version=", " listen=127.0.0.57:18480 ", " backend=127.0.0.",
          " stylesheet=built-in ", " trusted_proxies=none ", " metrics=127.0.0.57:18481",
          " event=request method=GET path=/ status=200 ",
          " event=request method=POST path=/ status=303 ",
          " event=request method=GET path=/nothing-here status=404 ", " browser=127.0.0.1",
          " event=stopping signal=SIGTERM drain_seconds=30", " event=stopped drain=done cut=no"}) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    }
    // Every line is one event with its UTC time.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 looks only at the start of the line.
        EXPECT_EQ(line.rfind("ts=20", 0), 0u) << line;
        EXPECT_NE(line.find("Z level="), std::string::npos) << line;
    }
}

TEST_F(Program, FailedExchangesAndServerErrorsAreLogged) {
    // Nothing listens at the back end's address: every connect try fails.
    Start("127.0.0.58", "127.0.0.219");
    testsupport::HttpClient browser(address_, kPort);
    browser.Open();
    browser.Event("IWButton1.OnClick", "", {{"IWEdit1", "nurse"}, {"IWEdit2", "pw"}});
    velmora_->Signal(SIGTERM);
    ASSERT_EQ(velmora_->Wait(20s), 0) << velmora_->Err();
    const std::string log = velmora_->Err();
    EXPECT_NE(log.find(" level=warn event=exchange_failed outcome=-1 attempts=1 ms="),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" backend=127.0.0.219:24150"), std::string::npos) << log;
    // The space after "request" keeps this from matching other events whose names begin the same
    // way, such as request_refused.
    EXPECT_EQ(log.find("event=request "), std::string::npos) << "no access log unless asked";
}

TEST_F(Program, MetricsPassPromtool) {
    HeldBackend backend(221);
    Start("127.0.0.59", backend.Address(), {{"VELMORA_METRICS_LISTEN", "127.0.0.59:18482"}});
    testsupport::HttpClient browser(address_, kPort);
    browser.Open();
    // One login gives the figures expected below: one session, one exchange with outcome ok and
    // one event answered 303.
    browser.Event("IWButton1.OnClick", "", {{"IWEdit1", "nurse"}, {"IWEdit2", "pw"}});
    EXPECT_EQ(Get("/healthz"), 200);

    web::THttpConnection scrape("127.0.0.59", 18482);
    scrape.Write("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto r = scrape.ReadResponse();
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    for (const char* line :
         {"velmora_sessions_live 1", "velmora_sessions_created_total 1",
          "velmora_exchanges_total{outcome=\"ok\"} 1", "velmora_sessions_limit 10000",
          "velmora_events_running 0", "velmora_events_limit 512",
          "velmora_http_requests_total{route=\"event\",status=\"303\"} 1",
          "velmora_http_requests_total{route=\"healthz\",status=\"200\"} 1", "velmora_draining 0",
          "velmora_build_info{version=\""}) {
        EXPECT_NE(r.Body.find(line), std::string::npos) << line << "\n" << r.Body;
    }
    // The process's own, as Prometheus's client libraries name them.
    const auto value = [&r](const std::string& name) {
        // The newline before and the space after the name find the sample line alone, not the #
        // HELP and # TYPE lines. The number starts at + size + 2: for the 16 letters of
        // process_open_fds that is 18 past the newline. A missing metric gives -1, which fails a
        // lower bound below.
        const auto at = r.Body.find("\n" + name + " ");
        return at == std::string::npos ? -1.0 : std::stod(r.Body.substr(at + name.size() + 2));
    };
    EXPECT_GE(value("process_cpu_seconds_total"), 0.0) << r.Body;
    EXPECT_GT(value("process_resident_memory_bytes"), 1e6) << r.Body;
    EXPECT_GT(value("process_open_fds"), 3.0) << r.Body;
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_GT(value("process_start_time_seconds"), now - 3600) << r.Body;
    // One second of leeway for rounding, as `now` is in whole seconds.
    EXPECT_LE(value("process_start_time_seconds"), now + 1) << r.Body;
    const std::string file = dir_ + "/metrics.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // promtool reads it.
    std::ofstream(file) << r.Body;
    // Needs promtool on the PATH: the shell's result is not 0 either when the command is missing.
    // Its output is kept in a file to be shown on failure.
    EXPECT_EQ(
        std::system(
            ("promtool check metrics < " + file + " >" + dir_ + "/promtool.out 2>&1").c_str()),
        0)
        << testsupport::ChildProcess::Read(dir_ + "/promtool.out");

    // The man page's METRICS section lists every family served.
    const std::string man = testsupport::ChildProcess::Read(VELMORA_MAN_PAGE);
    // If the heading is missing, find gives npos and substr throws, which fails the test.
    const std::string metricsSection = man.substr(man.find(".SH METRICS"));
    std::istringstream families(r.Body);
    for (std::string line; std::getline(families, line);) {
        if (line.rfind("# TYPE ", 0) != 0)
            continue;
        // The name starts after the 7 characters of "# TYPE " and ends at the next space. For
        // velmora_draining that space is at 23, and 23 - 7 gives its 16 letters.
        const std::string name = line.substr(7, line.find(' ', 7) - 7);
        // The section ends at the next .SH heading, or at the end of the page if none follows. A
        // name found only elsewhere in the page does not count.
        EXPECT_NE(metricsSection.substr(0, metricsSection.find("\n.SH ")).find(name),
                  std::string::npos)
            << name << " is not in the man page's METRICS section";
    }

    // Only /metrics, and never on the page's port.
    EXPECT_EQ(Get("/metrics"), 404);
    web::THttpConnection other("127.0.0.59", 18482);
    other.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(other.ReadResponse().Status, 404);
    velmora_->Signal(SIGTERM);
    EXPECT_EQ(velmora_->Wait(20s), 0) << velmora_->Err();
}

}  // namespace
