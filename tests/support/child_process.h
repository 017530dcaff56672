#pragma once
// A program the test starts, with an environment of its own and its output in
// files, for tests of the programs themselves: signals, exit status, logs.
// The destructor kills the program if it still runs, and reaps it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ChildProcess {
  public:
    // Runs argv[0] with argv, with the VELMORA_ variables of this process
    // removed and `env` added; stdout and stderr go to outPath and errPath.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, std::string outPath,
                 std::string errPath)
        : out_(std::move(outPath)), err_(std::move(errPath)) {
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string_view(*e).rfind("VELMORA_", 0) != 0)
                environment.emplace_back(*e);
        }
        for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (!std::freopen(out_.c_str(), "w", stdout) ||
                !std::freopen(err_.c_str(), "w", stderr))
                ::_exit(126);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
    }
    ~ChildProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void Signal(int sig) const { ::kill(pid_, sig); }

    // The exit status once the program has ended within the wait (-signal when
    // a signal ended it), else nothing.
    std::optional<int> Wait(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!status_) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    bool Running() { return !Wait(std::chrono::milliseconds(0)); }

    std::string Out() const { return Read(out_); }
    std::string Err() const { return Read(err_); }

    // Waits, bounded, until the text appears in the output (stdout or stderr);
    // false when the program ended or the wait passed first.
    bool WaitForOutput(const std::string& text,
                       std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (Out().find(text) != std::string::npos || Err().find(text) != std::string::npos)
                return true;
            if (!Running() || std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace testsupport
