#pragma once
// A Redis server of a test's own: Debian's redis-server on a Unix socket in a
// temporary folder (no TCP port), with a password, no disk, and writes
// refused rather than values evicted when it is full. Started in the
// constructor, ready when it returns (its readiness line seen); Kill and Start
// stop and start it on the same socket (empty again). A blocking hiredis
// client (Command, on the Unix socket) lets the test look at what it holds.
// With a loopback TCP address (Tcp) it listens there too, as a replica needs,
// and with a master it is that master's replica, ready once its first copy
// from the master is done and the master counts it as online (only then does
// a WAIT on the master count it); each test takes 127.x addresses no other
// test uses.
#include <hiredis/hiredis.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace testsupport {

class RedisServer {
  public:
    struct Tcp {
        std::string Host;  // a loopback address, e.g. 127.0.0.70
        int Port = 6379;
        RedisServer* Master = nullptr;  // set: a replica of that (TCP) server
    };

    explicit RedisServer(std::string maxMemory = "") : maxMemory_(std::move(maxMemory)) { Make(); }
    explicit RedisServer(Tcp tcp) : tcp_(std::move(tcp)) { Make(); }
    ~RedisServer() {
        Kill();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    static constexpr const char* kPassword = "test-store-password";

    const std::string& Dir() const { return dir_; }
    std::string Socket() const { return dir_ + "/redis.sock"; }
    std::string Address() const {
        return tcp_.Host.empty() ? "unix:" + Socket()
                                 : "redis://" + tcp_.Host + ":" + std::to_string(tcp_.Port);
    }

  private:
    void Make() {
        char pattern[] = "/tmp/velmora-redis-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        Start();
    }

  public:
    void Start() {
        std::vector<std::string> argv = {"/usr/bin/redis-server",
                                         "--port",
                                         tcp_.Host.empty() ? "0" : std::to_string(tcp_.Port),
                                         "--unixsocket",
                                         Socket(),
                                         "--unixsocketperm",
                                         "700",
                                         "--requirepass",
                                         kPassword,
                                         "--save",
                                         "",
                                         "--appendonly",
                                         "no",
                                         "--dir",
                                         dir_,
                                         "--maxmemory-policy",
                                         "noeviction",
                                         "--loglevel",
                                         "notice"};
        if (!maxMemory_.empty()) {
            argv.push_back("--maxmemory");
            argv.push_back(maxMemory_);
        }
        if (!tcp_.Host.empty())
            argv.insert(argv.end(), {"--bind", tcp_.Host});
        if (tcp_.Master != nullptr)
            argv.insert(argv.end(),
                        {"--replicaof", tcp_.Master->tcp_.Host,
                         std::to_string(tcp_.Master->tcp_.Port), "--masterauth", kPassword});
        ++starts_;
        process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{},
                                                  dir_ + "/out" + std::to_string(starts_) + ".log",
                                                  dir_ + "/err" + std::to_string(starts_) + ".log");
        if (!process_->WaitForOutput(tcp_.Master != nullptr
                                         ? "MASTER <-> REPLICA sync: Finished with success"
                                         : "ready to accept connections"))
            throw std::runtime_error("redis-server did not start: " + process_->Out() +
                                     process_->Err());
        if (tcp_.Master != nullptr)
            WaitOnlineAtMaster();
    }
    // The replica's own log says its copy is loaded before the master has
    // taken its first acknowledgement; until then the master leaves it out.
    void WaitOnlineAtMaster() {
        const std::string online = ",port=" + std::to_string(tcp_.Port) + ",state=online";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (tcp_.Master->Command({"INFO", "replication"}).Text.find(online) ==
               std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the master never counted its replica as online");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void Kill() {
        client_.reset();
        if (process_) {
            process_->Signal(SIGKILL);
            process_->Wait(std::chrono::seconds(10));
            process_.reset();
        }
        std::error_code ec;
        std::filesystem::remove(Socket(), ec);
    }
    void Pause() const { process_->Signal(SIGSTOP); }
    void Continue() const { process_->Signal(SIGCONT); }

    // One command on the test's own connection; throws when the server does not answer.
    struct Reply {
        int Type = 0;
        long long Integer = 0;
        std::string Text;
        std::vector<Reply> Elements;
    };
    Reply Command(const std::vector<std::string>& args) {
        if (!client_)
            Connect();
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lengths.push_back(a.size());
        }
        auto* r = static_cast<redisReply*>(redisCommandArgv(
            client_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data()));
        if (r == nullptr) {
            client_.reset();
            throw std::runtime_error("redis: no answer");
        }
        Reply out = Convert(r);
        freeReplyObject(r);
        return out;
    }
    // Every key the server holds.
    std::vector<std::string> Keys() {
        std::vector<std::string> keys;
        for (const Reply& k : Command({"KEYS", "*"}).Elements) keys.push_back(k.Text);
        return keys;
    }

  private:
    struct Free {
        void operator()(redisContext* c) const { redisFree(c); }
    };
    void Connect() {
        client_.reset(redisConnectUnix(Socket().c_str()));
        if (!client_ || client_->err)
            throw std::runtime_error("redis: cannot connect");
        Command({"AUTH", kPassword});
    }
    static Reply Convert(const redisReply* r) {
        Reply out;
        out.Type = r->type;
        out.Integer = r->integer;
        if (r->str != nullptr)
            out.Text.assign(r->str, r->len);
        for (std::size_t i = 0; i < r->elements; ++i)
            out.Elements.push_back(Convert(r->element[i]));
        return out;
    }

    std::string dir_;
    std::string maxMemory_;
    Tcp tcp_;
    int starts_ = 0;
    std::unique_ptr<ChildProcess> process_;
    std::unique_ptr<redisContext, Free> client_;
};

// A key file of fresh keys (or the given text), readable by its owner only.
inline std::string WriteKeyFile(const std::string& dir, const std::string& name,
                                const std::string& text) {
    const std::string path = dir + "/" + name;
    {
        std::ofstream out(path);
        out << text;
    }
    ::chmod(path.c_str(), 0600);
    return path;
}

}  // namespace testsupport
