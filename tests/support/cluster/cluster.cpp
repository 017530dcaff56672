/*
 * Runs a whole installation on loopback addresses: a demo back end inside the test's process, and
 * as child processes the instances, a redis store if asked for, and haproxy or nginx in front. The
 * constructor starts them from back to front, since each part needs the ones behind it, and the
 * destructor ends them from front to back. Configuration, keys and logs lie in one temporary
 * directory. Tests learn what happened from the logs, from haproxy's admin socket and from the
 * back end's callbacks, which record logins and can hold a chosen login or search under
 * loginLock_.
 */
#include "tests/support/cluster/cluster.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "demo-backend/server.h"

namespace clustertest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBackendPort = 24150;

std::string Address(int subnet, int third, int fourth) {
    return "127." + std::to_string(subnet) + "." + std::to_string(third) + "." +
           std::to_string(fourth);
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // A file that could not be opened shows here too, because a failed open leaves the stream in a
    // failed state.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// Runs a helper program to its end; throws when it fails.
void RunToEnd(const std::vector<std::string>& argv, const std::filesystem::path& log,
              const std::filesystem::path& output = {}) {
    // The helper gets this environment alone, so the settings of whoever runs the tests do not
    // change its result.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    // Files are appended to, so several helpers can share a log; an output file that must hold one
    // run's text alone has to be absent beforehand.
    ChildProcess child(argv, env, {output.empty() ? log.string() : output.string(), "", true});
    const auto status = child.Wait(30s);
    // Wait gives nothing when the 30 seconds pass, and nothing also differs from 0, so a helper
    // that hangs throws too; the destructor of `child` then kills it.
    if (status != 0)
        throw std::runtime_error(argv[0] + " failed (see " + log.string() + ")");
}

// n random bytes from the system, as hex digits.
std::string RandomHex(std::size_t n) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        const auto byte = static_cast<unsigned char>(random.get());
        // Two digits a byte, high half first: 167 gives 10 and 7, so "a7". An n of 32 makes 64
        // digits.
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    // Checked once after the loop: a failed get() sets the stream's state for good, and the digits
    // made from it are thrown away here.
    if (!random)
        throw std::runtime_error("cannot read /dev/urandom");
    return hex;
}

constexpr int kStorePort = 16379;

// The path of a program the cluster runs, looked up when a test starts (not
// when the build was configured, so that one installed since is found): on
// PATH, then in the system's sbin folders. Throws, saying what to install,
// when it is nowhere.
std::string Tool(const std::string& name) {
    // The added folders come last, so a program on PATH is preferred.
    std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::istringstream each(dirs);
    for (std::string dir; std::getline(each, dir, ':');) {
        // An unset PATH makes the list begin with a colon, which gives an empty first entry.
        if (dir.empty())
            continue;
        const std::string path = dir + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    throw std::runtime_error(name + " is not installed: the cluster tests run haproxy, nginx, " +
                             "openssl and redis-server (scripts/install-deps.sh test installs them)");
}

// The threads of this process, by their ids in /proc.
std::set<pid_t> ThreadIds() {
    std::set<pid_t> ids;
    // With the error code, a folder that cannot be opened gives an empty set instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.insert(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
    return ids;
}

}  // namespace

// When a step here throws, ~Cluster does not run, but the members already made are still
// destroyed, which ends the child processes started so far.
Cluster::Cluster(ClusterOptions options) : options_(std::move(options)) {
    // mkdtemp writes the name it chose over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/velmora-cluster-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // Traversable, so that nginx's workers (another account when run as root)
    // reach their temporary files; what is secret is mode 600 inside.
    chmod(dir_.c_str(), 0711);
    searches_ = testsupport::DisjointDemoSearches();

    demo::ServerConfig config;
    config.Address = Address(options_.Subnet, 0, 1);
    config.Port = kBackendPort;
    config.DbPath = (dir_ / "patients.db").string();
    // The callbacks use this object's lock and lists, so the back end has to be gone before those
    // members are; the destructor sees to that.
    config.OnLogin = [this](std::string_view terminal) { OnLogin(terminal); };
    config.OnSearch = [this](std::string_view text) { OnSearch(text); };
    config.Threads = options_.BackendThreads;
    backend_ = std::make_unique<demo::DemoServer>(config);
    {
        // The back end's threads take the CPUs of the thread that starts them.
        cpu_set_t before, wanted;
        // The calling thread's own CPUs are kept and put back after the start, so that only the
        // back end's threads stay on the wanted ones.
        sched_getaffinity(0, sizeof before, &before);
        CPU_ZERO(&wanted);
        for (int c : options_.BackendCpus) CPU_SET(c, &wanted);
        if (!options_.BackendCpus.empty())
            sched_setaffinity(0, sizeof wanted, &wanted);
        // Threads present after Start and not before are taken for the back end's, so nothing else
        // in the process should start a thread in between.
        const auto threadsBefore = ThreadIds();
        backend_->Start();
        for (pid_t t : ThreadIds()) {
            if (threadsBefore.count(t) == 0)
                backendThreads_.push_back(t);
        }
        sched_setaffinity(0, sizeof before, &before);
    }

    const auto key = dir_ / "tls.key";
    const auto crt = dir_ / "tls.crt";
    // A self-signed certificate valid for two days. The balancer is reached by address, and
    // clients check an address against subjectAltName, so the common name alone would not do.
    // -nodes leaves the key without a passphrase, which nobody would be there to type.
    RunToEnd({Tool("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
              "/CN=" + BalancerHost(), "-addext", "subjectAltName=IP:" + BalancerHost(), "-keyout",
              key.string(), "-out", crt.string()},
             dir_ / "openssl.log");
    std::ifstream k(key), c(crt);
    std::stringstream pem;
    // Certificate and key go into one file: haproxy is given just this file, and nginx is given it
    // for both.
    pem << c.rdbuf() << k.rdbuf();
    WriteFile(dir_ / "tls.pem", pem.str());
    chmod((dir_ / "tls.pem").c_str(), 0600);
    trust_ = std::make_unique<TlsTrust>(crt.string());

    // The store comes before the instances, whose environment names its address and the key and
    // password files written by StartStore.
    if (options_.SessionStore)
        StartStore();
    // StartInstance fills a slot that must already exist: instance 1 has slot 0.
    instances_.resize(static_cast<std::size_t>(options_.Instances));
    for (int n = 1; n <= options_.Instances; ++n) StartInstance(n);
    StartBalancer();
}

Cluster::~Cluster() {
    // Comes first, because a back-end thread held in HoldIf would otherwise stay there for up to
    // 60 seconds while the back end is being stopped.
    ReleaseHeldLogin();
    balancer_.reset();
    instances_.clear();
    store_.reset();
    backend_.reset();
}

Cluster::OwnedDirectory::~OwnedDirectory() {
    std::error_code ec;
    // The variable keeps the files whatever its value, even an empty one. Errors go to `ec`, since
    // a destructor must not throw.
    if (!path.empty() && std::getenv("CLUSTER_KEEP_FILES") == nullptr)
        std::filesystem::remove_all(path, ec);
}

std::string Cluster::BalancerHost() const {
    return Address(options_.Subnet, 0, 1);
}

std::string Cluster::InstanceHost(int n) const {
    return Address(options_.Subnet, 0, 10 + n);
}

std::string Cluster::BrowserAddress(int i) const {
    // The last number stays within 1 to 250 and the third begins at 10, clear of the cluster's own
    // addresses: i = 0 gives 10.1, 249 gives 10.250 and 250 gives 11.1. The third number passes
    // 255 from i = 61500 on.
    return Address(options_.Subnet, 10 + i / 250, 1 + i % 250);
}

// Also serves to start an instance again under its number: address and log file stay the same.
// Numbers begin at 1, and one outside the cluster makes at() throw.
void Cluster::StartInstance(int n) {
    auto& slot = instances_.at(static_cast<std::size_t>(n - 1));
    const std::string host = InstanceHost(n);
    // The instance gets exactly this list and inherits nothing, so a variable it needs from the
    // test's environment has to be copied, as is done below.
    std::vector<std::string> env = {
        "VELMORA_LISTEN=" + host + ":" + std::to_string(InstancePort()),
        "VELMORA_BACKEND_HOST=" + Address(options_.Subnet, 0, 1),
        // One address of its own towards the back end for each instance: one
        // address makes only about 16,000 connections a second to it.
        "VELMORA_BACKEND_SOURCE=" + host,
        "VELMORA_TRUSTED_PROXIES=127.0.0.1/32",
        "VELMORA_DRAIN_SECONDS=" + std::to_string(options_.DrainSeconds),
        "VELMORA_LAME_DUCK_SECONDS=" + std::to_string(options_.LameDuckSeconds),
    };
    if (options_.AccessLog)
        env.push_back("VELMORA_ACCESS_LOG=1");
    if (options_.SessionStore) {
        env.push_back("VELMORA_SESSION_STORE=redis://" + Address(options_.Subnet, 0, 2) + ":" +
                      std::to_string(kStorePort));
        env.push_back("VELMORA_SESSION_KEY_FILE=" + (dir_ / "session-keys").string());
        env.push_back("VELMORA_SESSION_STORE_PASSWORD_FILE=" + (dir_ / "store-password").string());
        env.push_back("VELMORA_SESSION_STORE_TIMEOUT_MS=" +
                      std::to_string(options_.StoreTimeoutMs));
    }
    // A sanitizer build's settings reach the instances too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
    // An instance beyond the end of the list may run on any CPU: with two entries, instance 3 gets
    // an empty set.
    const std::vector<int> cpus = static_cast<std::size_t>(n - 1) < options_.InstanceCpus.size()
                                      ? options_.InstanceCpus[static_cast<std::size_t>(n - 1)]
                                      : std::vector<int>{};
    // The old process must end before the new one starts. Assigning alone would start the new one
    // first, while the old one still held the address and could answer the wait for listening.
    slot.reset();
    slot = std::make_unique<ChildProcess>(
        std::vector<std::string>{CLUSTER_VELMORA}, env,
        ChildProcess::Output{(dir_ / ("velmora" + std::to_string(n) + ".log")).string(), "", true},
        cpus);
    if (!slot->WaitListening(host, InstancePort())) {
        throw std::runtime_error("velmora " + std::to_string(n) +
                                 (slot->Running() ? " does not listen" : " ended at start") +
                                 " (see " + dir_.string() + ")");
    }
}

pid_t Cluster::InstancePid(int n) const {
    return instances_.at(static_cast<std::size_t>(n - 1))->Pid();
}

pid_t Cluster::BalancerPid() const {
    return balancer_->Pid();
}

// The signal goes to the process itself and not to its group; after its exit has been seen,
// nothing is sent.
void Cluster::SignalInstance(int n, int signal) {
    instances_.at(static_cast<std::size_t>(n - 1))->Signal(signal);
}

std::optional<int> Cluster::WaitInstanceExit(int n, std::chrono::milliseconds wait) {
    return instances_.at(static_cast<std::size_t>(n - 1))->Wait(wait);
}

// The store as deploy/make-config writes its settings, with a password and
// keys of this cluster's own (each file mode 600).
void Cluster::StartStore() {
    const std::string password = RandomHex(32);
    const auto secret = [&](const char* name, const std::string& text) {
        WriteFile(dir_ / name, text);
        chmod((dir_ / name).c_str(), 0600);
    };
    // The same password in two forms: bare for the instances and StoreCommand, and below as a
    // redis directive.
    secret("store-password", password + "\n");
    secret("redis-auth.conf", "requirepass " + password + "\n");
    // Two separate keys. The instances are all given this one file, so that they share the same
    // keys.
    secret("session-keys", "id " + RandomHex(32) + "\nseal " + RandomHex(32) + "\n");
    // redis-server changes into its directory at start and ends if that is not there.
    std::filesystem::create_directories(dir_ / "redis");
    const std::string listen = Address(options_.Subnet, 0, 2) + ":" + std::to_string(kStorePort);
    // The script prints the configuration, and RunToEnd sends that output to redis.conf.
    RunToEnd({"/bin/bash", CLUSTER_SOURCE_DIR "/deploy/make-config", "redis", "--listen", listen,
              "--auth-file", (dir_ / "redis-auth.conf").string(), "--dir",
              (dir_ / "redis").string(), "--maxmemory", "64mb"},
             dir_ / "store.log", dir_ / "redis.conf");
    store_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{Tool("redis-server"), (dir_ / "redis.conf").string()},
        std::vector<std::string>{}, ChildProcess::Output{(dir_ / "store.log").string(), "", true});
    if (!store_->WaitListening(Address(options_.Subnet, 0, 2), kStorePort)) {
        throw std::runtime_error(std::string("redis-server ") +
                                 (store_->Running() ? "does not listen" : "ended at start") +
                                 " (see " + dir_.string() + ")");
    }
}

void Cluster::StartBalancer() {
    std::vector<std::string> args = {CLUSTER_SOURCE_DIR "/deploy/make-config",
                                     options_.Front == Balancer::HAProxy ? "haproxy" : "nginx",
                                     "--listen",
                                     BalancerHost() + ":" + std::to_string(BalancerPort()),
                                     "--cert",
                                     (dir_ / "tls.pem").string()};
    if (options_.Front == Balancer::HAProxy) {
        args.insert(args.end(), {"--admin-socket", (dir_ / "haproxy.sock").string(), "--maxconn",
                                 std::to_string(options_.BalancerMaxconn)});
    } else {
        // The file named by --cert holds the key as well, so it is named again here.
        args.insert(args.end(), {"--key", (dir_ / "tls.pem").string()});
    }
    for (int n = 1; n <= options_.Instances; ++n) {
        args.insert(args.end(),
                    {"--instance", InstanceHost(n) + ":" + std::to_string(InstancePort())});
    }
    // Run through bash, the script need not be marked executable.
    args.insert(args.begin(), "/bin/bash");
    const auto log = dir_ / "balancer.log";
    if (options_.Front == Balancer::HAProxy) {
        RunToEnd(args, log, dir_ / "haproxy.cfg");
        std::string cfg;
        {
            std::ifstream in(dir_ / "haproxy.cfg");
            std::stringstream s;
            s << in.rdbuf();
            cfg = s.str();
        }
        // The text "global\n" is 7 characters long, so the setting lands on the first line inside
        // that section. With 0 nothing is added and haproxy picks the number itself.
        if (options_.BalancerThreads > 0) {
            // A setting of the machine, not of the installation: added here.
            cfg.insert(cfg.find("global\n") + 7,
                       "    nbthread " + std::to_string(options_.BalancerThreads) + "\n");
        }
        if (options_.PlainFrontend) {
            const std::size_t ssl = cfg.find(" ssl crt ");
            // Cuts from " ssl crt " to the end of that line, leaving the newline: "bind A:P ssl
            // crt F" becomes "bind A:P", the same address without TLS.
            cfg.erase(ssl, cfg.find('\n', ssl) - ssl);
            // Plain HTTP never begins a TLS handshake: it passes unlooked at.
            for (const char* rule : {"    tcp-request content accept if { req.ssl_hello_type 1 }\n",
                                     "    tcp-request content reject\n"}) {
                const std::size_t at = cfg.find(rule);
                if (at != std::string::npos)
                    cfg.erase(at, std::strlen(rule));
            }
        }
        WriteFile(dir_ / "haproxy.cfg", cfg);
        // -db keeps haproxy in the foreground, so the process started here is the one that is
        // watched, signalled and killed.
        balancer_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{Tool("haproxy"), "-db", "-f", (dir_ / "haproxy.cfg").string()},
            std::vector<std::string>{}, ChildProcess::Output{log.string(), "", true},
            options_.BalancerCpus);
        // An open port would say nothing about the instances: until haproxy counts them up it
        // sends them no requests, and a test's first ones would be refused.
        const auto deadline = Clock::now() + 20s;
        for (;;) {
            bool all = true;
            for (int n = 1; n <= options_.Instances && all; ++n) all = InstanceUp(n);
            if (all)
                break;
            // Looked at in each round, so that a rejected configuration fails at once and not
            // after the 20 seconds.
            if (!balancer_->Running())
                throw std::runtime_error("haproxy ended at start (see " + log.string() + ")");
            if (Clock::now() > deadline)
                throw std::runtime_error("haproxy does not count every instance up");
            std::this_thread::sleep_for(20ms);
        }
    } else {
        RunToEnd(args, log, dir_ / "velmora.conf");
        const auto d = dir_.string();
        // In the foreground, so that the child process is nginx's master and not a starter that
        // exits at once.
        std::string main = "daemon off;\nworker_processes 2;\npid " + d + "/nginx.pid;\n";
        // Only root can give the workers another account; for other users nginx ignores the
        // directive with a warning.
        if (geteuid() == 0)
            main += "user nobody nogroup;\n";
        // The temporary folders are moved into the cluster's directory because the built-in ones
        // may not be writable for an ordinary user.
        main += "error_log " + d + "/balancer.log notice;\nevents { worker_connections 4096; }\n" +
                "http {\n    access_log off;\n    client_body_temp_path " + d + "/nginx-body;\n" +
                "    proxy_temp_path " + d + "/nginx-proxy;\n    fastcgi_temp_path " + d +
                "/nginx-fastcgi;\n    uwsgi_temp_path " + d + "/nginx-uwsgi;\n" +
                "    scgi_temp_path " + d + "/nginx-scgi;\n    include " + d +
                "/velmora.conf;\n}\n";
        WriteFile(dir_ / "nginx.conf", main);
        // -e names the error log from the very start, so complaints about the configuration itself
        // also reach balancer.log.
        balancer_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{Tool("nginx"), "-p", d, "-e", d + "/balancer.log", "-c",
                                     d + "/nginx.conf"},
            std::vector<std::string>{}, ChildProcess::Output{log.string(), "", true},
            options_.BalancerCpus);
        // Here listening is enough: nginx is not asked whether it counts the instances up.
        if (!balancer_->WaitListening(BalancerHost(), BalancerPort())) {
            throw std::runtime_error(std::string("nginx ") +
                                     (balancer_->Running() ? "does not listen" : "ended at start") +
                                     " (see " + log.string() + ")");
        }
    }
}

// Sends one command over a connection of its own. haproxy closes after answering, so reading to
// the end gives the whole answer. A socket that is not there yet gives "", which lets callers that
// poll simply try again.
std::string Cluster::AdminCommand(const std::string& command) const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const std::string path = (dir_ / "haproxy.sock").string();
    // The structure was zeroed and the last byte is left alone, so the path always ends in a null.
    std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
    std::string out;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        const std::string line = command + "\n";
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            // The limit is for each read, not for the whole answer; when it passes, what has come
            // so far is returned.
            timeval limit{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char buffer[65536];
            ssize_t got;
            while ((got = read(fd, buffer, sizeof buffer)) > 0)
                out.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    return out;
}

ServerState Cluster::InstanceState(int n) const {
    // Columns: be_id be_name srv_id srv_name srv_addr srv_op_state ...
    std::istringstream lines(AdminCommand("show servers state velmora"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string beId, beName, srvName, srvAddr;
        int srvId = 0, opState = -1;
        // Lines that are not servers drop out by failing to parse: in the heading "# be_id
        // be_name" the third word is no number. The id is compared with n, so haproxy's numbering
        // must follow the order of the --instance arguments. A state outside 0 to 3 becomes
        // Unknown.
        if (fields >> beId >> beName >> srvId >> srvName >> srvAddr >> opState && srvId == n)
            return opState >= 0 && opState <= 3 ? static_cast<ServerState>(opState)
                                                : ServerState::Unknown;
    }
    return ServerState::Unknown;
}

namespace {
// A file that cannot be opened gives "", so a log not yet written reads as empty.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

std::string Cluster::BalancerLog() const {
    return ReadAll(dir_ / "balancer.log");
}

std::string Cluster::StoreCommand(const std::vector<std::string>& command) const {
    std::string password = ReadAll(dir_ / "store-password");
    // Takes off the newline the file ends with. For an empty file npos + 1 wraps to 0, and erasing
    // from there is harmless.
    password.erase(password.find_last_not_of("\n") + 1);
    std::vector<std::string> argv = {"/usr/bin/redis-cli",
                                     "-h",
                                     Address(options_.Subnet, 0, 2),
                                     "-p",
                                     std::to_string(kStorePort),
                                     "-a",
                                     password,
                                     "--no-auth-warning"};
    // The command's words come after the options, each as an argument of its own, so spaces in
    // them need no quoting.
    argv.insert(argv.end(), command.begin(), command.end());
    const auto out = dir_ / "store-command.out";
    // RunToEnd appends, so the previous command's answer has to go first; removing a file that is
    // not there is no error.
    std::filesystem::remove(out);
    RunToEnd(argv, dir_ / "store.log", out);
    return ReadAll(out);
}

std::string Cluster::InstanceLog(int n) const {
    return ReadAll(dir_ / ("velmora" + std::to_string(n) + ".log"));
}

int Cluster::CountInInstanceLog(int n, const std::string& text) const {
    const std::string log = InstanceLog(n);
    int count = 0;
    // The search goes on one character after each hit, so overlapping hits count: "aa" is in "aaa"
    // twice.
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

// Counts from the beginning of the file. A restarted instance appends to its old log, so `times`
// must include what earlier runs wrote.
bool Cluster::WaitInstanceLog(int n, const std::string& text, int times,
                              std::chrono::milliseconds wait) const {
    const auto deadline = Clock::now() + wait;
    while (CountInInstanceLog(n, text) < times) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

int Cluster::RequestsServedBy(int n) const {
    // CSV: pxname,svname,qcur,qmax,scur,...
    std::istringstream lines(AdminCommand("show stat"));
    std::string line;
    // The closing comma keeps instance 1 from matching the line of velmora10.
    const std::string prefix = "velmora,velmora" + std::to_string(n) + ",";
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        std::istringstream fields(line);
        std::string field;
        // Five reads leave the fifth column, scur, in `field`. That is the number of sessions open
        // at the moment, so it falls again when they end.
        for (int i = 0; i <= 4 && std::getline(fields, field, ','); ++i) {
        }
        return std::atoi(field.c_str());
    }
    return -1;
}

long Cluster::FrontendCounter(const std::string& frontend, const std::string& column) const {
    // CSV, its first line the names of the columns: "# pxname,svname,...".
    std::istringstream lines(AdminCommand("show stat"));
    std::string header;
    // No answer, or one that does not begin with the heading, gives -1, as do an unknown column
    // and an unknown frontend.
    if (!std::getline(lines, header) || header.rfind("# ", 0) != 0)
        return -1;
    std::istringstream names(header.substr(2));
    int index = -1;
    std::string name;
    // The column is found by name, so the result does not depend on its position in the table.
    for (int i = 0; std::getline(names, name, ','); ++i) {
        if (name == column)
            index = i;
    }
    if (index < 0)
        return -1;
    const std::string prefix = frontend + ",FRONTEND,";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i <= index && std::getline(fields, field, ','); ++i) {
        }
        // An empty column gives 0, which is thus distinct from the -1 for a missing one.
        return std::atol(field.c_str());
    }
    return -1;
}

bool Cluster::WaitInstanceState(int n, bool up, std::chrono::milliseconds wait) const {
    // False waits for Down itself and not merely for any state other than Up, so an Unknown from a
    // failed query does not end the wait.
    return WaitInstanceState(n, up ? ServerState::Up : ServerState::Down, wait);
}

bool Cluster::WaitInstanceState(int n, ServerState state, std::chrono::milliseconds wait) const {
    const auto deadline = Clock::now() + wait;
    // The state is asked for before the clock is looked at, so even a wait of zero checks once.
    while (InstanceState(n) != state) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void Cluster::OnLogin(std::string_view terminal) {
    std::unique_lock guard(loginLock_);
    // Recorded before any hold, so a login that is being held already shows in Logins().
    logins_.emplace_back(terminal);
    HoldIf(guard, "login " + std::string(terminal));
}

void Cluster::OnSearch(std::string_view text) {
    // Searches can be held like logins but are not recorded.
    std::unique_lock guard(loginLock_);
    HoldIf(guard, "search " + std::string(text));
}

// Expects `guard` to be locked. The wait gives the lock up, so other logins and searches pass
// while this one is held. The key begins with "login " or "search ", which keeps a terminal and a
// search of the same text apart.
void Cluster::HoldIf(std::unique_lock<std::mutex>& guard, std::string_view key) {
    if (!held_.empty() && key == held_) {
        heldArrived_ = true;
        // Held threads and WaitHeldLogin share one condition variable, so all are woken and each
        // checks its own condition.
        loginChanged_.notify_all();
        // Bounded, so that a test that fails before releasing still ends.
        loginChanged_.wait_for(guard, 60s, [&] { return held_.empty(); });
    }
}

std::vector<std::string> Cluster::Logins() const {
    const std::scoped_lock guard(loginLock_);
    return logins_;
}

// To be called before the login is sent, since one that has already passed is not caught. There is
// one hold at a time: a new one replaces the key, but a thread held under the old key waits on
// until held_ is empty.
void Cluster::HoldLoginOf(const std::string& terminal) {
    const std::scoped_lock guard(loginLock_);
    held_ = "login " + terminal;
    heldArrived_ = false;
}

void Cluster::HoldSearchFor(const std::string& text) {
    const std::scoped_lock guard(loginLock_);
    held_ = "search " + text;
    // Cleared so that an arrival under an earlier hold is not taken for this one.
    heldArrived_ = false;
}

// Serves held searches too. The flag stays set after a release until the next hold is asked for,
// so a late call still learns of the arrival.
bool Cluster::WaitHeldLogin(std::chrono::milliseconds wait) {
    std::unique_lock guard(loginLock_);
    return loginChanged_.wait_for(guard, wait, [&] { return heldArrived_; });
}

void Cluster::ReleaseHeldLogin() {
    const std::scoped_lock guard(loginLock_);
    // An empty held_ is what the held threads wait for and also means that nothing is to be held,
    // so one step frees them and lets later ones pass. With no hold set it does no harm.
    held_.clear();
    loginChanged_.notify_all();
}

}  // namespace clustertest
