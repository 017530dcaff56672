#pragma once
// web::TSessionStore: the session store, Redis kept beside the instances so
// that a session outlives its process. It keeps sealed snapshots under hashed
// keys (seal.h), one owner at a time: a value's fence is raised when another
// instance takes the session over, and every write is conditional on the
// writer's fence and a sequence number of its own (one Lua script for every
// change). Ended and renamed sessions leave tombstones; takeovers are
// announced on a channel, and a gap in the announcements is counted (Gap) so
// that copies held through it are checked before they are served.
//
// Threads: the store starts on a thread of its own with its connections; a
// server moves it onto its I/O threads (RunOn), where its connections are
// served by a strand, so that a write made on an I/O thread goes out from it
// and its answer is sent from the thread that read the store's reply, with no
// hop to another thread. Every callback below runs on the store's thread or
// strand (or at once, on the caller's thread, when the store is down or the
// call is made from the strand itself), and none of its members blocks, except
// Start, RunOn and Stop.
//
// Failures cost nothing but the handover: a store that cannot be reached, or
// does not answer within Timeout, counts as down for DownFor (every call is
// answered at once as failed meanwhile), then is connected again; once up, the
// site is asked to write what it could not (OnRewrite), every session when the
// store came back empty. A refused write (the store full: noeviction) leaves
// the session unstored. Each change of the store's state is logged once
// (event=session_store state=up|down|full|off); with replicas to wait for,
// so is each change of whether they answer (event=session_store_replicas
// state=met|short).
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/session/redis.h"
#include "platform/web/session/seal.h"

namespace web {

struct TSessionStoreSettings {
    TRedisAddress Address;
    std::string Password;  // empty: no AUTH
    std::chrono::milliseconds Timeout{50};
    std::chrono::milliseconds DownFor{1000};
    // Replicas each write waits for (WAIT) before its answer goes; 0: none.
    // A wait that sees fewer within half the time limit lets the answer go,
    // counts the write as unreplicated, and writes wait for no replica for
    // DownFor (so that a lost replica does not cost every answer the wait).
    int Replicas = 0;
    // How long a value and a tombstone are kept: the store's expiry only
    // collects what nobody ends.
    std::chrono::milliseconds ValueLifetime{std::chrono::minutes(30)};
    std::chrono::milliseconds TombstoneLifetime{std::chrono::minutes(60)};
    // This instance's name in the announcements; empty: a random one.
    std::string Instance;
    // The channel and the names of the store's own keys (tests give each
    // instance pair their own).
    std::string Prefix = "velmora:";
};

enum class TWriteResult {
    Stored,
    Fenced,   // another instance took the session over
    Stale,    // a later write of this session is stored already
    Ended,    // the session ended (a tombstone)
    Refused,  // the store refused the write (full)
    Failed,   // no answer: down, slow or broken
};
const char* WriteResultName(TWriteResult r);

struct TLoadResult {
    enum class Kind { Found, Missing, Ended, Unopened, Failed };
    Kind Result = Kind::Failed;
    std::uint64_t Fence = 0;  // the fence raised for this instance
    std::uint64_t Seq = 0;    // the sequence number of the value loaded
    std::string Plain;        // the snapshot's bytes
    TOpenResult Why = TOpenResult::Opened;
};

// What a session's entry holds now, for a copy held through a gap.
struct TEntryState {
    bool Answered = false;  // false: the store did not answer
    bool Present = false;
    bool Ended = false;
    std::uint64_t Fence = 0;
    std::uint64_t WrittenFence = 0;
    std::uint64_t Seq = 0;
};

class TSessionStore {
  public:
    TSessionStore(TSessionStoreSettings settings, TSessionKeys keys);
    ~TSessionStore();
    TSessionStore(const TSessionStore&) = delete;
    TSessionStore& operator=(const TSessionStore&) = delete;

    // The hooks of the store's user, each run on the store's thread or strand: taken,
    // another instance has taken over the session of that key; rewrite, the
    // store is up, write the sessions that are not stored (all: every one, as
    // it came back empty), also asked now and then while it is up. Setting
    // them waits for a hook that is running; empty ones unset them.
    void SetHooks(std::function<void(const std::string& key)> taken,
                  std::function<void(bool all)> rewrite);
    // How long values and tombstones are kept from now on.
    void SetLifetimes(std::chrono::milliseconds value, std::chrono::milliseconds tombstone);
    // For the metrics: a session kept in its process only (its snapshot past
    // the bound, or not to be made), and a value that opened but is no
    // snapshot of this build.
    void CountLocalOnly() { ++localOnly_; }
    void CountUnreadable() { ++unreadable_; }

    // Starts the store's thread and its first connection, and waits up to
    // `wait` for it. Throws rtl::Exception when the store holds a canary these
    // keys do not open (instances with different keys). A store that cannot
    // be reached is logged and tried again later.
    void Start(std::chrono::milliseconds wait);
    // After Start: the store's connections end on its own thread, which then
    // ends, and are made again on a strand of ioc, whose threads serve them
    // from then on (calls meanwhile fail as with the store down). Waits up to
    // `wait` for that first connection to be made or to fail; ioc must be
    // running (or be run by another thread), and must run until Stop. Call
    // once, before any other call but Start, from a thread that does not run
    // ioc; a second call does nothing.
    void RunOn(boost::asio::io_context& ioc, std::chrono::milliseconds wait) noexcept;
    // Ends the connections (and the store's thread, if it still runs one);
    // callbacks still waiting are called as failed. On ioc's strand, it waits
    // (up to a second) for its threads to close them; not to be called from
    // one of them. Safe to call twice.
    void Stop() noexcept;

    std::string KeyOf(std::string_view id) const { return keys_.KeyOf(id); }
    const TSessionKeys& Keys() const { return keys_; }
    bool Up() const { return up_.load(); }
    // The fence of a session made here: above every fence handed out so far.
    std::uint64_t NewFence() const;
    // Counts the gaps in the announcements so far.
    std::uint64_t Gap() const { return gap_.load(); }

    // Seals plain under key (fence, seq) and writes it when the store's entry
    // allows (see the script); with oldKey not empty and not key, the entry is
    // moved from oldKey, which becomes a tombstone, in the same step. plain is
    // sealed on the store's strand, straight into the command that carries it
    // (it is held until then, and must not change).
    // `answer` runs once: when the write is settled, or when Timeout has passed;
    // `settled` runs once with the outcome.
    void Write(std::string key, std::string oldKey, std::uint64_t fence, std::uint64_t seq,
               std::shared_ptr<const std::string> plain, std::function<void()> answer,
               std::function<void(TWriteResult)> settled);
    // Takes the session of that key over: raises its fence and returns its
    // snapshot; the takeover is announced.
    void Take(std::string key, std::function<void(TLoadResult)> done);
    // What the entry of that key holds, without a change.
    void Check(std::string key, std::function<void(TEntryState)> done);
    // Leaves a tombstone (unless a higher fence holds the entry); while the
    // store is down, kept for later.
    void End(std::string key, std::uint64_t fence);

    // The store's metrics in the Prometheus text format.
    std::string MetricsText() const;

    // For tests: runs one script operation as the store does ("w": write,
    // "t": take, "e": end) with raw arguments and returns the raw reply.
    void RawScript(std::vector<std::string> keysAndArgs, std::function<void(TRedisReply)> done);

  private:
    void Move(boost::asio::io_context& ioc, std::chrono::milliseconds wait);
    struct Impl;
    TSessionKeys keys_;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> up_{false};
    std::atomic<std::uint64_t> gap_{0};
    std::atomic<std::uint64_t> localOnly_{0};
    std::atomic<std::uint64_t> unreadable_{0};
};

}  // namespace web
