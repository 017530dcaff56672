#pragma once
// A whole installation on loopback, for the cluster tests and the cluster load
// figures: the demo back end (in this process, so that the tests see the
// terminal id of every login), several velmora processes, and HAProxy or nginx
// in front of them with the configuration deploy/make-config writes from
// deploy/, and optionally the session store's Redis, likewise. Every address
// lies in 127.S.0.0/16 for the subnet S the caller picks, so that runs side by
// side never meet:
//   127.S.0.1:24150  the demo back end        127.S.0.1:18443  the balancer (TLS)
//   127.S.0.1N:18888 velmora instance N (1, 2, ...)
//   127.S.0.2:16379  the session store (Redis)
//   127.S.(10+i/250).(1+i%250)  the source address of browser i
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/cluster/tls_browser.h"
#include "tests/support/demo_searches.h"

namespace demo {
class DemoServer;
}

namespace clustertest {

using testsupport::ChildProcess;

enum class Balancer { HAProxy, Nginx };

// An instance as HAProxy sees it (its operational state).
enum class ServerState { Down = 0, Starting = 1, Up = 2, Draining = 3, Unknown = -1 };

struct ClusterOptions {
    int Subnet = 21;  // the S of 127.S.0.0/16
    int Instances = 3;
    Balancer Front = Balancer::HAProxy;
    // CPUs for each instance (empty: anywhere), for the balancer and back end.
    std::vector<std::vector<int>> InstanceCpus;
    std::vector<int> BalancerCpus;
    std::vector<int> BackendCpus;  // the back end's threads (it runs in this process)
    unsigned BackendThreads = 0;   // 0: the back end's default
    int BalancerThreads = 0;       // HAProxy's nbthread; 0: its default
    // For figures only: HAProxy's front end without TLS, to tell its own cost
    // apart from that of TLS.
    bool PlainFrontend = false;
    // HAProxy's cap on browser connections (make-config --maxconn).
    int BalancerMaxconn = 2000;
    int DrainSeconds = 20;
    int LameDuckSeconds = 2;
    // The instances keep their sessions in a Redis of the cluster's own too,
    // with this time limit for its answers. Past it an instance counts the
    // store down for a moment and serves from memory, so a session moving
    // then is not found; on a test machine that other work keeps busy, an
    // answer can come that late for no fault of the store's.
    bool SessionStore = false;
    int StoreTimeoutMs = 2000;
    bool AccessLog = false;  // the instances log every request
};

class Cluster {
  public:
    // Starts the back end, every instance and the balancer, and returns once the
    // balancer counts every instance up. Throws std::runtime_error when
    // something does not start within its bound.
    explicit Cluster(ClusterOptions options);
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    const ClusterOptions& Options() const { return options_; }
    std::string BalancerHost() const;
    int BalancerPort() const { return 18443; }
    // The address of a plain instance (1-based), for going around the balancer.
    std::string InstanceHost(int n) const;
    int InstancePort() const { return 18888; }
    std::string BrowserAddress(int i) const;
    TlsTrust& Trust() { return *trust_; }
    const std::filesystem::path& Directory() const { return dir_; }

    // Instance n (1-based): start (waits until it listens), signal, wait for exit.
    void StartInstance(int n);
    void SignalInstance(int n, int signal);
    std::optional<int> WaitInstanceExit(int n, std::chrono::milliseconds wait);

    // HAProxy's view, from its administration socket: the state of instance n.
    ServerState InstanceState(int n) const;
    bool InstanceUp(int n) const { return InstanceState(n) == ServerState::Up; }
    // Requests instance n is serving now, by HAProxy's count of its streams
    // (idle connections to it are not counted).
    int RequestsServedBy(int n) const;
    // A column of HAProxy's statistics for one of its front ends ("velmora",
    // where browsers arrive, or "velmora_tls"), e.g. "dcon": connections
    // refused by its rules; -1 when there is no such front end or column.
    long FrontendCounter(const std::string& frontend, const std::string& column) const;
    // Waits until HAProxy counts instance n up (or down, or in the state
    // given); false after the wait.
    bool WaitInstanceState(int n, bool up, std::chrono::milliseconds wait) const;
    bool WaitInstanceState(int n, ServerState state, std::chrono::milliseconds wait) const;
    // What the balancer, or instance n, has logged so far; how often instance
    // n has logged `text`, and a bounded wait until it has `times` times.
    std::string BalancerLog() const;
    // With a session store: a command's answer from it (redis-cli), e.g.
    // {"INFO", "memory"}.
    std::string StoreCommand(const std::vector<std::string>& command) const;
    std::string InstanceLog(int n) const;
    int CountInInstanceLog(int n, const std::string& text) const;
    bool WaitInstanceLog(int n, const std::string& text, int times,
                         std::chrono::milliseconds wait) const;

    // For CPU accounting: the processes of the instances (1-based) and of the
    // balancer, and the threads of this process that serve the back end.
    pid_t InstancePid(int n) const;
    pid_t BalancerPid() const;
    const std::vector<pid_t>& BackendThreadIds() const { return backendThreads_; }

    // Terminal ids the back end saw at each accepted login, in order.
    std::vector<std::string> Logins() const;
    // While set, the back end holds the login of that terminal id until Release
    // (or the destructor); HeldLoginArrived tells whether it has come.
    void HoldLoginOf(const std::string& terminal);
    // The same for the search of that text.
    void HoldSearchFor(const std::string& text);
    bool WaitHeldLogin(std::chrono::milliseconds wait);
    void ReleaseHeldLogin();

    // What the demo back end answers a search with: UR number -> name as the
    // grid shows it; texts whose answers share no patient with each other.
    using Search = testsupport::DemoSearch;
    const std::vector<Search>& Searches() const { return searches_; }

  private:
    std::string AdminCommand(const std::string& command) const;
    void StartBalancer();
    void StartStore();
    void OnLogin(std::string_view terminal);
    void OnSearch(std::string_view text);
    // Holds the back end's answer while `key` is the one held.
    void HoldIf(std::unique_lock<std::mutex>& guard, std::string_view key);

    // Removed last, also when the constructor fails (unless CLUSTER_KEEP_FILES
    // is set, for a look at the logs).
    struct OwnedDirectory {
        std::filesystem::path path;
        ~OwnedDirectory();
    };

    ClusterOptions options_;
    OwnedDirectory owned_;
    std::filesystem::path& dir_ = owned_.path;
    std::vector<Search> searches_;
    // Before the back end, whose threads use them until it is gone.
    mutable std::mutex loginLock_;
    std::condition_variable loginChanged_;
    std::vector<std::string> logins_;
    std::string held_;
    bool heldArrived_ = false;
    std::unique_ptr<demo::DemoServer> backend_;
    std::vector<pid_t> backendThreads_;
    std::vector<std::unique_ptr<ChildProcess>> instances_;
    std::unique_ptr<ChildProcess> balancer_;
    std::unique_ptr<ChildProcess> store_;
    std::unique_ptr<TlsTrust> trust_;
};

}  // namespace clustertest
