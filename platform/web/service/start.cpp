#include "platform/web/service/start.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "platform/rtl/clock.h"
#include "platform/rtl/exception.h"
#include "platform/web/http/server.h"
#include "platform/web/service/log.h"
#include "platform/web/service/metrics.h"
#include "platform/web/service/notify.h"

namespace {

TIWStartOptions& Configured() {
    static TIWStartOptions options;
    return options;
}

std::filesystem::path ProgramPath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::filesystem::path("velmora");
    return p;
}

// Under systemd stderr is the journal, and the program's folder is no place
// to write to.
bool UnderSystemd() {
    return std::getenv("INVOCATION_ID") != nullptr || std::getenv("JOURNAL_STREAM") != nullptr;
}

void LogStartError(const std::string& message) {
    const auto program = ProgramPath();
    if (!UnderSystemd()) {
        const auto logPath = program.parent_path() / (program.stem().string() + ".log");
        const std::string line =
            rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", rtl::SystemClock().Now()) + " " +
            message;
        std::ofstream log(logPath, std::ios::app);
        if (log)
            log << line << '\n';
    }
    std::cerr << web::log::JournalPrefix(web::log::Level::Error) << program.stem().string() << ": "
              << message << std::endl;
}

const char* SignalName(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "other";
    }
}

// Why the server could not listen, followed by the address it tried and the
// setting that names it (when there is one).
std::string ListenFailure(const std::string& why, const TIWStartOptions& o, int controllerPort) {
    if (o.ListenSetting.empty())
        return why;
    const int port = o.Server.Port >= 0 ? o.Server.Port : controllerPort;
    const std::string at = web::TEndpoint{o.Server.Address, port}.ToString();
    if (why.find("already in use") != std::string::npos) {
        return why + " " + at + " is taken: stop what listens there, or set " + o.ListenSetting +
               " to another address:port.";
    }
    return why + " (" + at + ", from " + o.ListenSetting + ")";
}

std::string Millis(std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The answers the log and the metrics hear of.
void Observe(web::TServerOptions& options, bool accessLog) {
    namespace log = web::log;
    // The last answer to /readyz (0: none yet), so that readiness is logged
    // when it changes rather than at every check.
    auto readiness = std::make_shared<std::atomic<int>>(0);
    options.OnAnswer = [accessLog, readiness](const web::TAnswerRecord& a) {
        const std::string_view route = web::RouteOf(a.Method, a.Path, a.Status);
        web::Metrics().RequestServed(route, a.Status, a.Took);
        if (accessLog) {
            log::Event(log::Level::Info, "request",
                       {{"method", std::string(a.Method)},
                        {"path", std::string(a.Path)},
                        {"status", std::to_string(a.Status)},
                        {"bytes", std::to_string(a.Bytes)},
                        {"ms", Millis(a.Took)},
                        {"browser", std::string(a.Browser)}});
        }
        // A health check's 503 is its answer, not the server's failure: "not
        // ready" is told once when readiness changes, "draining" by the stopping line.
        const bool probe = route == "readyz" || route == "healthz";
        if (route == "readyz" && (a.Status == 200 || a.Status == 503)) {
            const int before = readiness->exchange(a.Status);
            if (before != a.Status && (before != 0 || a.Status != 200)) {
                log::Event(log::Level::Info, "readiness",
                           {{"ready", a.Status == 200 ? "yes" : "no"},
                            {"status", std::to_string(a.Status)}});
            }
        }
        if (a.Busy) {
            // Overload answers come by the thousand under attack: a line a
            // second, with how many came since the last one.
            static log::TThrottle busy;
            if (const auto held = busy.Admit()) {
                log::Event(log::Level::Warn, "busy",
                           {{"method", std::string(a.Method)},
                            {"path", std::string(a.Path)},
                            {"browser", std::string(a.Browser)},
                            {"count", std::to_string(*held + 1)}});
            }
        } else if (a.Status >= 500 && !(probe && a.Status == 503)) {
            log::Event(log::Level::Error, "server_error",
                       {{"method", std::string(a.Method)},
                        {"path", std::string(a.Path)},
                        {"status", std::to_string(a.Status)},
                        {"ms", Millis(a.Took)},
                        {"browser", std::string(a.Browser)}});
        }
    };
    options.OnSessionCap = [](std::string_view browser) {
        log::Event(log::Level::Warn, "session_cap", {{"browser", std::string(browser)}});
    };
    options.OnRefusal = [](std::string_view reason, int status, std::string_view peer) {
        web::Metrics().RequestRefused(reason);
        static log::TThrottle refusals;
        if (const auto held = refusals.Admit()) {
            log::Event(log::Level::Warn, "request_refused",
                       {{"reason", std::string(reason)},
                        {"status", std::to_string(status)},
                        {"peer", std::string(peer)},
                        {"count", std::to_string(*held + 1)}});
        }
    };
    options.Log = [](const std::string& line) { log::Line(log::Level::Error, line); };
}

// Every connection, browser or back end, holds a file: below what the caps
// can hold, connections past the limit fail (each accept try is then paced).
void WarnOfFileLimit(const web::TServerLimits& limits, bool metrics) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return;
    // A browser's connection each, a back-end connection per event, the
    // metrics listener's few, and some for listeners, logs and the like.
    const std::size_t needed = limits.MaxConnections + limits.MaxEventsRunning +
                               (metrics ? web::kMaxMetricsConnections : 0) + 64;
    if (files.rlim_cur < needed) {
        web::log::Event(web::log::Level::Warn, "file_limit",
                        {{"limit", std::to_string(files.rlim_cur)},
                         {"needed", std::to_string(needed)},
                         {"hint", "raise LimitNOFILE or ulimit -n, or lower the caps"}});
    }
}

// The console stands in for the server window.
class ServerWindow {
  public:
    ServerWindow(const std::string& title, const web::TEndpoint& listen)
        : tty_(isatty(STDOUT_FILENO) == 1) {
        web::TEndpoint open = listen;
        if (open.Address == "0.0.0.0")
            open.Address = "127.0.0.1";
        else if (open.Address == "::")
            open.Address = "::1";
        std::cout << title << "\n"
                  << "Open http://" << open.ToString() << "/ (listening on " << listen.ToString()
                  << ", plain HTTP)\n"
                  << "Press Ctrl+C to stop.\n";
        Show(0, true);
    }

    void Show(std::size_t sessions, bool force = false) {
        const auto now = std::chrono::steady_clock::now();
        if (tty_) {
            if (!force && sessions == shown_)
                return;
            std::cout << "\r\033[KSessions: " << sessions << std::flush;
        } else {
            // A log gets a line when the count has changed, at most once a minute.
            if (!force && (sessions == shown_ || now - lastLine_ < std::chrono::minutes(1)))
                return;
            std::cout << "Sessions: " << sessions << std::endl;
            lastLine_ = now;
        }
        shown_ = sessions;
    }

    void Stopped(std::size_t sessions) {
        if (tty_)
            std::cout << '\n';
        std::cout << "Stopped; " << sessions << " session(s) ended." << std::endl;
    }

  private:
    bool tty_;
    std::size_t shown_ = 0;
    std::chrono::steady_clock::time_point lastLine_{};
};

// What the service manager hears while the server runs (notify.h): a status
// line of sessions and events against their limits when it changes, and the
// watchdog's keep-alive while the I/O threads still run what is posted to
// them, so that a server whose I/O threads are all stuck is restarted.
class ManagerLink {
  public:
    ManagerLink(web::TWebServer& server, const web::TServerLimits& limits)
        : server_(server), limits_(limits), watchdog_(web::notify::WatchdogInterval()) {}

    void Ready() {
        status_ = Status("serving");
        web::notify::Ready(status_);
    }
    void Stopping(long long drainSeconds) {
        stopping_ = true;
        status_ = Status("stopping");
        web::notify::Stopping(status_ + "; waits up to " + std::to_string(drainSeconds) + " s");
    }
    // Call at least every Period(); more often does no more.
    void Tick() {
        const auto at = std::chrono::steady_clock::now();
        if (at - lastTick_ < Period() / 2)
            return;
        lastTick_ = at;
        const std::string now = Status(stopping_ ? "stopping" : "serving");
        if (now != status_) {
            status_ = now;
            web::notify::Status(status_);
        }
        if (watchdog_.count() > 0 && server_.IoThreadsAnswering(watchdog_))
            web::notify::Watchdog();
    }
    std::chrono::milliseconds Period() const {
        constexpr std::chrono::milliseconds most(500);
        return watchdog_.count() > 0 ? std::min(most, watchdog_ / 2) : most;
    }

  private:
    std::string Status(const char* state) const {
        return std::string(state) + "; sessions " + std::to_string(server_.SessionCount()) +
               " of " + std::to_string(limits_.MaxSessions) + ", events running " +
               std::to_string(server_.EventsRunning()) + " of " +
               std::to_string(limits_.MaxEventsRunning);
    }

    web::TWebServer& server_;
    const web::TServerLimits limits_;
    const std::chrono::milliseconds watchdog_;
    bool stopping_ = false;
    std::string status_;
    std::chrono::steady_clock::time_point lastTick_{};
};

// Blocks SIGINT, SIGTERM and SIGHUP for the calling thread (and the threads it starts
// later) while alive, so that the window's loop receives them with sigtimedwait.
// SIGHUP, which asks a daemon to read its settings again, is logged and
// otherwise ignored: the settings are read once, at start.
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~StopSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The stop signal that arrived within the wait, or 0.
    int Wait(std::chrono::milliseconds wait) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(wait.count() / 1000);
        ts.tv_nsec = static_cast<long>((wait.count() % 1000) * 1000000);
        const int sig = sigtimedwait(&set_, nullptr, &ts);
        if (sig == SIGHUP) {
            web::log::Event(web::log::Level::Info, "signal_ignored",
                            {{"signal", "SIGHUP"},
                             {"reason", "settings are read at start; restart to change them"}});
            return 0;
        }
        return sig > 0 ? sig : 0;
    }

  private:
    sigset_t set_{};
    sigset_t old_{};
};

// The start of a stop: what tells the world of it, each one here, before the
// first step.
void DrainBegins(web::TWebServer& server, const TIWStartOptions& o, int sig, ManagerLink& manager) {
    namespace log = web::log;
    const auto seconds = [](std::chrono::milliseconds d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    log::Event(log::Level::Info, "stopping",
               {{"signal", SignalName(sig)},
                {"drain_seconds", seconds(o.DrainLimit)},
                {"lame_duck_seconds", seconds(o.LameDuck)},
                {"sessions", o.Server.HandOverOnDrain ? "handed_over" : "kept"}});
    web::Metrics().SetDraining();
    server.BeginDrain();
    manager.Stopping(std::chrono::duration_cast<std::chrono::seconds>(o.DrainLimit).count());
}

// The steps of a stop (start.h), each within the drain limit; a second signal
// ends the wait at once. Returns how the wait ended: "done", "limit" or
// "second <signal>".
std::string Drain(web::TWebServer& server, StopSignals& signals, const TIWStartOptions& o, int sig,
                  ManagerLink& manager) {
    const bool handOver = o.Server.HandOverOnDrain;
    DrainBegins(server, o, sig, manager);

    const auto deadline = std::chrono::steady_clock::now() + o.DrainLimit;
    std::string end = "done";
    // Waits until done() or the drain limit or a second signal; false for
    // the last two, with `end` saying which.
    const auto waitFor = [&](const auto& done) {
        while (!done()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                end = "limit";
                return false;
            }
            if (const int again = signals.Wait(std::min(left, std::chrono::milliseconds(50)))) {
                end = std::string("second ") + SignalName(again);
                return false;
            }
            manager.Tick();
        }
        return true;
    };
    const auto lameDuck = [&] {
        const auto from = std::chrono::steady_clock::now();
        return waitFor([&] { return std::chrono::steady_clock::now() - from >= o.LameDuck; });
    };
    bool served = lameDuck();
    if (served && !handOver) {
        // The sessions held here go on until they are quiet; then the
        // balancer marks it down by its check before any connection is
        // refused. Sessions still busy one lame-duck time before the drain
        // limit are left as they are: the listener closes, and their next
        // requests go elsewhere.
        const auto leaveBy = deadline - o.LameDuck;
        bool quiet = false;
        served = waitFor([&] {
            quiet = server.Quiet(o.LameDuck);
            return quiet || std::chrono::steady_clock::now() >= leaveBy;
        });
        if (served && quiet) {
            server.Leave();
            served = lameDuck();
        }
    }
    server.StopAccepting();
    if (served)
        served = waitFor([&] { return server.Drained(); });
    if (served && handOver) {
        // No request changes a session any more. What the store missed
        // during the stop (down, slow or full for a while) is written once
        // more, and the stop waits for it within the drain limit: a session
        // left unstored ends with the process.
        if (const std::size_t unstored = server.Unstored(); unstored != 0) {
            web::log::Event(web::log::Level::Info, "handing_over",
                            {{"sessions_unstored", std::to_string(unstored)}});
            server.WriteUnstored();
            waitFor([&] { return server.Unstored() == 0; });
        }
    }
    return end;
}

}  // namespace

void TIWStart::Configure(TIWStartOptions options) {
    Configured() = std::move(options);
}

void TIWStart::ReportStartError(const std::string& message) {
    LogStartError(message);
}

int TIWStart::Execute(bool /*aForceGUI: the console window is the only form*/) {
    namespace log = web::log;
    try {
        const TIWStartOptions& o = Configured();
        StopSignals signals;
        signal(SIGPIPE, SIG_IGN);
        auto controller = TIWServerControllerBase::CreateServerController();
        controller->CheckSettings();
        web::TServerOptions serverOptions = o.Server;
        Observe(serverOptions, o.AccessLog);
        WarnOfFileLimit(serverOptions.Limits, o.MetricsListen.has_value());
        std::optional<web::TWebServer> listening;
        try {
            listening.emplace(*controller, serverOptions);
        } catch (const std::exception& e) {
            throw rtl::Exception(ListenFailure(e.what(), o, controller->Settings.Port));
        }
        web::TWebServer& server = *listening;
        const web::TEndpoint listen{o.Server.Address, server.Port()};
        const std::string version = o.Version.empty() ? controller->Settings.Version : o.Version;
        web::Metrics().SetBuildInfo(version);
        web::Metrics().SetSessionSource([&server] { return server.SessionCount(); });
        web::Metrics().SetEventSource([&server] { return server.EventsRunning(); });
        web::Metrics().SetLimits(serverOptions.Limits.MaxSessions,
                                 serverOptions.Limits.MaxEventsRunning);
        // Stopped before the server goes, so no scrape asks it for its sessions.
        std::optional<web::TMetricsListener> metrics;
        if (o.MetricsListen)
            metrics.emplace(*o.MetricsListen, web::Metrics());

        std::vector<log::Field> about = {{"version", version}, {"listen", listen.ToString()}};
        for (const auto& [key, value] : o.About) about.push_back({key, value});
        const std::string proxies = o.Server.TrustedProxies.ToString();
        about.push_back({"trusted_proxies", proxies.empty() ? "none" : proxies});
        about.push_back({"metrics", o.MetricsListen ? o.MetricsListen->ToString() : "none"});
        log::Event(log::Level::Info, "started", about);
        ManagerLink manager(server, serverOptions.Limits);
        manager.Ready();
        const TIWServerSettings& c = controller->Settings;
        ServerWindow window(o.Title.empty()
                                ? c.AppName + " - " + c.Description + "\nVersion " + c.Version
                                : o.Title + " " + version,
                            listen);

        int sig = 0;
        while ((sig = signals.Wait(manager.Period())) == 0) {
            window.Show(server.SessionCount());
            manager.Tick();
        }
        const std::string drainEnd = Drain(server, signals, o, sig, manager);
        const bool cut = !server.Drained();
        if (cut)
            server.Cut(std::chrono::seconds(2));
        const std::size_t live = server.SessionCount();
        const std::size_t unstored = server.Unstored();
        metrics.reset();
        web::Metrics().SetSessionSource(nullptr);
        web::Metrics().SetEventSource(nullptr);
        server.Stop();
        std::vector<log::Field> stopped = {{"drain", drainEnd},
                                            {"cut", cut ? "yes" : "no"},
                                            {"sessions_ended", std::to_string(live)}};
        if (o.Server.HandOverOnDrain)
            stopped.push_back({"sessions_unstored", std::to_string(unstored)});
        log::Event(log::Level::Info, "stopped", stopped);
        window.Stopped(live);
        return 0;
    } catch (const std::exception& e) {
        LogStartError(e.what());
    } catch (...) {
        // Boundary: the program's top; any failure ends the start with its status.
        LogStartError("Unknown error");
    }
    return 1;
}
