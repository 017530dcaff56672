/*
 * Runs the stand-alone server from start-up to exit code. Execute builds the controller and the
 * web server, then alternates between waiting for a stop signal and refreshing the session count
 * on the console. A signal moves it on to draining, cutting what remains and stopping, in that
 * order. The options set by Configure live in one shared static object, and an exception anywhere
 * on this path ends in the log and exit code 1.
 */
#include "platform/web/start.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/rtl/clock.h"
#include "platform/web/server.h"

namespace {

TIWStartOptions& Configured() {
    static TIWStartOptions options;
    return options;
}

// When the link cannot be read, the fallback has no folder part, so the log then goes to the
// current directory.
std::filesystem::path ProgramPath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::filesystem::path("velmora");
    return p;
}

void LogStartError(const std::string& message) {
    const auto program = ProgramPath();
    const auto logPath = program.parent_path() / (program.stem().string() + ".log");
    const std::string line =
        rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", rtl::SystemClock().Now()) + " " + message;
    std::ofstream log(logPath, std::ios::app);
    if (log)
        log << line << '\n';
    std::cerr << program.stem().string() << ": " << message << std::endl;
}

// The console stands in for the server window.
class ServerWindow {
  public:
    ServerWindow(const TIWServerSettings& s, const web::TEndpoint& listen)
        : tty_(isatty(STDOUT_FILENO) == 1) {
        // A wildcard address serves for listening but not for browsing, so the line to open shows
        // loopback instead; the listening address is printed unchanged.
        web::TEndpoint open = listen;
        if (open.Address == "0.0.0.0")
            open.Address = "127.0.0.1";
        else if (open.Address == "::")
            open.Address = "::1";
        std::cout << s.AppName << " - " << s.Description << "\n"
                  << "Version " << s.Version << "\n"
                  << "Open http://" << open.ToString() << "/ (listening on " << listen.ToString()
                  << ", plain HTTP)\n"
                  << "Press Ctrl+C to stop.\n";
        // Forced, because the count 0 equals the initial shown_ and would otherwise print nothing.
        Show(0, true);
    }

    void Show(std::size_t sessions, bool force = false) {
        const auto now = std::chrono::steady_clock::now();
        if (tty_) {
            if (!force && sessions == shown_)
                return;
            // Returns to the line start and erases it, so going from 10 to 9 leaves no stale
            // digit.
            std::cout << "\r\033[KSessions: " << sessions << std::flush;
        } else {
            // A log gets a line when the count has changed, at most once a minute.
            if (!force && (sessions == shown_ || now - lastLine_ < std::chrono::minutes(1)))
                return;
            std::cout << "Sessions: " << sessions << std::endl;
            lastLine_ = now;
        }
        // Set only after printing: a change held back by the one-minute limit still differs from
        // shown_ and is printed by a later call.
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

// Blocks SIGINT, SIGTERM and SIGHUP for the calling thread (and the threads it starts
// later) while alive, so that the window's loop receives them with sigtimedwait.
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

    // True when a stop signal arrived within the wait.
    bool Wait(std::chrono::milliseconds wait) {
        // The remainder keeps tv_nsec below one second: 1500 ms becomes 1 s and 500000000 ns. A
        // timeout or an interrupted wait returns -1, which reads as no signal.
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(wait.count() / 1000);
        ts.tv_nsec = static_cast<long>((wait.count() % 1000) * 1000000);
        return sigtimedwait(&set_, nullptr, &ts) > 0;
    }

  private:
    sigset_t set_{};
    sigset_t old_{};
};

}  // namespace

void TIWStart::Configure(TIWStartOptions options) {
    Configured() = std::move(options);
}

int TIWStart::Execute(bool /*aForceGUI: the console window is the only form*/) {
    try {
        // Comes before the server so that its threads inherit the blocked mask; a signal delivered
        // to an unblocked thread would end the process without a drain.
        StopSignals signals;
        // Writing to a connection the browser has closed then fails with an error instead of
        // killing the process.
        signal(SIGPIPE, SIG_IGN);
        auto controller = TIWServerControllerBase::CreateServerController();
        controller->CheckSettings();
        web::TWebServer server(*controller, Configured().Server);
        ServerWindow window(controller->Settings,
                            web::TEndpoint{Configured().Server.Address, server.Port()});
        while (!signals.Wait(std::chrono::milliseconds(500))) window.Show(server.SessionCount());
        // The stop: requests being served finish, up to the drain limit; a
        // second signal ends the wait at once.
        server.BeginDrain();
        const auto deadline = std::chrono::steady_clock::now() + Configured().DrainLimit;
        while (!server.Drained()) {
            // Rounded up, so 0.4 ms left counts as 1 ms and not as an expired limit. The 50 ms cap
            // below makes the loop look at Drained again soon.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || signals.Wait(std::min(left, std::chrono::milliseconds(50))))
                break;
        }
        if (!server.Drained())
            server.Cut(std::chrono::seconds(2));
        // Read before Stop, so that the closing line reports the sessions still live at that
        // point.
        const std::size_t live = server.SessionCount();
        server.Stop();
        window.Stopped(live);
        return 0;
    } catch (const std::exception& e) {
        LogStartError(e.what());
    } catch (...) {
        LogStartError("Unknown error");
    }
    return 1;
}
