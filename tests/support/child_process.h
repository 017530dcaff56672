#pragma once
// A program a test starts, for tests of the programs themselves and of what is
// installed around them: its environment, where its output goes, the CPUs it
// may run on, its signals and exit status, and the one way a test waits until
// it is ready: until it listens at an address, or until its output shows a
// text. It runs in a process group of its own with no other descriptor of this
// process open; the destructor kills the whole group (SIGKILL: a balancer's
// workers too) if it still runs, and reaps it.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// This process's environment without its VELMORA_ variables, then `add`.
std::vector<std::string> TestEnvironment(const std::map<std::string, std::string>& add = {});

class ChildProcess {
  public:
    // Where the program's output goes: stdout to Out, stderr to Err (empty:
    // to Out as well), each file made afresh, or appended to with Append.
    struct Output {
        std::string Out;
        std::string Err;
        bool Append = false;
    };

    // Runs argv[0] with argv and exactly the environment env, on the CPUs
    // given (empty: any). Throws std::runtime_error when an output file cannot
    // be opened or the fork fails; a program that cannot be run ends at once
    // with status 127.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 Output output, const std::vector<int>& cpus = {});
    // Runs argv with TestEnvironment(env), stdout to outPath, stderr to errPath.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, std::string outPath,
                 std::string errPath);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void Signal(int signal) const;  // to the program itself, while it runs
    pid_t Pid() const { return pid_; }

    // The exit status once the program has ended within the wait (128 +
    // signal when a signal ended it), else nothing.
    std::optional<int> Wait(std::chrono::milliseconds wait);
    bool Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

    // Bounded waits for readiness; false when the program ended or the wait
    // passed first. WaitListening: until a TCP connection to host (IPv4,
    // dotted) and port is accepted. WaitForOutput: until the text appears in
    // its stdout or stderr.
    bool WaitListening(const std::string& host, int port,
                       std::chrono::milliseconds wait = std::chrono::seconds(20));
    bool WaitForOutput(const std::string& text,
                       std::chrono::milliseconds wait = std::chrono::seconds(20));

    std::string Out() const { return Read(output_.Out); }
    std::string Err() const { return output_.Err.empty() ? std::string() : Read(output_.Err); }

    // A file's whole text ("" when it cannot be read).
    static std::string Read(const std::string& path);

  private:
    Output output_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace testsupport
