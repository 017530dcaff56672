/*
 * Starts a program with fork and execve and then follows it by polling. The argument lists and
 * output files are made ready in the constructor before the fork, so a file that cannot be opened
 * is reported in the test's own process. Wait is the one place that reaps the program and keeps
 * its status in status_; Running, Signal, the readiness waits and the destructor all go by that
 * field. Output goes to files, not pipes, so a program that writes much never blocks on a test
 * that is not reading.
 */
#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// An output file's descriptor, closed when the program has it.
struct TOutputFile {
    int fd = -1;
    TOutputFile(const std::string& path, bool append)
        : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                    0600)) {
        // A throw here means the object was never made, so the destructor does not run on -1.
        if (fd < 0)
            throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    ~TOutputFile() { ::close(fd); }
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;
};

bool Accepts(const std::string& host, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    // Only dotted IPv4 passes; a host name is not looked up and counts as not listening.
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1)
        return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The connection is closed again without sending anything, so the program sees one short,
    // empty connection for the try that succeeds.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

// Polls ready() until it holds, the program ends or the wait passes.
template <class Ready>
bool WaitUntil(ChildProcess& child, std::chrono::milliseconds wait, Ready ready) {
    const auto until = Clock::now() + wait;
    for (;;) {
        // Tried before the clock is read, so a wait of zero still makes one try.
        if (ready())
            return true;
        if (!child.Running() || Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::vector<std::string> TestEnvironment(const std::map<std::string, std::string>& add) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // rfind from position 0 can match only at the start, so this is a prefix test that does
        // not search the rest of the entry.
        if (std::string_view(*e).rfind("VELMORA_", 0) != 0)
            env.emplace_back(*e);
    }
    for (const auto& [name, value] : add) env.push_back(name + "=" + value);
    return env;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, Output output,
                           const std::vector<int>& cpus)
    : output_(std::move(output)) {
    // The pointers lead into the caller's strings, which outlive the constructor; execve wants
    // both lists ended by a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const TOutputFile outFile(output_.Out, output_.Append);
    std::optional<TOutputFile> errFile;
    if (!output_.Err.empty())
        errFile.emplace(output_.Err, output_.Append);
    const int out = outFile.fd;
    // Sharing one open file means sharing its offset, so the two streams follow each other instead
    // of overwriting.
    const int err = errFile ? errFile->fd : out;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec.
        sigset_t none;
        // The signal mask survives execve: a signal blocked in the test's thread would stay
        // blocked in the program.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The group's id becomes the child's pid, which is what lets the destructor kill the group
        // by -pid_.
        setpgid(0, 0);
        if (!cpus.empty())
            sched_setaffinity(0, sizeof set, &set);
        // The copies made by dup2 are not close-on-exec, so they stay open in the program while
        // the originals go.
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, STDIN_FILENO);
        // Sockets of this process (a listener of the test's among them) are
        // not the program's to keep open.
        close_range(3, ~0U, 0);
        execve(args[0], args.data(), envp.data());
        // _exit skips the exit handlers and the stdio buffers copied from the test's process.
        _exit(127);
    }
    if (pid_ < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, std::string outPath,
                           std::string errPath)
    : ChildProcess(argv, TestEnvironment(env), Output{std::move(outPath), std::move(errPath)}) {}

ChildProcess::~ChildProcess() {
    if (Running()) {
        ::kill(-pid_, SIGKILL);
        Wait(std::chrono::seconds(10));
    }
}

void ChildProcess::Signal(int signal) const {
    // Once reaped, the pid may belong to another process, so nothing is sent.
    if (!status_)
        ::kill(pid_, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (!status_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (r < 0 && errno != EINTR) {
            // No status can be had any more; -1 counts as ended, so that no wait goes on for it.
            status_ = -1;
            break;
        }
        // Checked after waitpid, so a wait of zero is one poll, as Running needs.
        if (Clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

bool ChildProcess::WaitListening(const std::string& host, int port,
                                 std::chrono::milliseconds wait) {
    return WaitUntil(*this, wait, [&] { return Accepts(host, port); });
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds wait) {
    return WaitUntil(*this, wait, [&] {
        return Out().find(text) != std::string::npos || Err().find(text) != std::string::npos;
    });
}

std::string ChildProcess::Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace testsupport
