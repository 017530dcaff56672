/*
 * Keeps sealed session values in Redis and settles by fences which instance may write each one.
 * Calls come from other threads and are dispatched to one executor, where the connection, its
 * state and the waiting calls live without locks. A connection counts as up once the script is
 * loaded, the epoch read and the canary opened; from then on writes, loads, checks and ends travel
 * over it. When it fails, waiting calls are answered as failed and a timer connects again. Start
 * comes first, RunOn may then move the work to the server's threads, and Stop ends it.
 */
#include "platform/web/session/store.h"

#include <pthread.h>

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <future>
#include <limits>
#include <map>

#include "platform/rtl/exception.h"
#include "platform/rtl/parse.h"
#include "platform/rtl/random.h"
#include "platform/web/service/log.h"

namespace web {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Kind = TRedisReply::Kind;

// Every change the store makes, in one script, so that each is one step:
//   KEYS: the entry, a second entry (the one a write moves from; else the
//   entry again), the store's epoch. ARGV: the operation, fence, sequence
//   number, value, the value's lifetime and a tombstone's (milliseconds).
//   p  the epoch (set from the store's clock when missing) and whether it was set
//   t  take over: the fence goes above the entry's and above the epoch's base;
//      returns {1, fence, written fence, sequence, value}, {0} missing, {-3} ended
//   w  write when the fence is the entry's or higher, and the sequence number
//      higher than the entry's under the same fence; a move leaves a tombstone
//   e  end: a tombstone, unless a higher fence holds the entry
//   Results of w and e: 1 done, -1 a higher fence, -2 not later, -3 ended.
constexpr const char* kScript = R"lua(
local op = ARGV[1]
local function epoch()
  local e = redis.call('GET', KEYS[3])
  if e then return tonumber(e), 0 end
  local t = redis.call('TIME')
  redis.call('SET', KEYS[3], t[1])
  return tonumber(t[1]), 1
end
local function tomb(k)
  redis.call('DEL', k)
  redis.call('HSET', k, 't', '1', 'f', ARGV[2])
  redis.call('PEXPIRE', k, ARGV[6])
end
if op == 'p' then
  local e, made = epoch()
  return {tostring(e), made}
end
if op == 't' then
  local cur = redis.call('HMGET', KEYS[1], 'f', 'wf', 's', 'v', 't')
  if cur[5] then return {-3} end
  if not cur[4] then return {0} end
  local e = epoch()
  local nf = math.max(tonumber(cur[1]) + 1, e * 1048576 + 1)
  local s = string.format('%.0f', nf)
  redis.call('HSET', KEYS[1], 'f', s)
  return {1, s, cur[2], cur[3], cur[4]}
end
local f = tonumber(ARGV[2])
local function check(k)
  local cur = redis.call('HMGET', k, 'f', 's', 't')
  if cur[3] then return -3 end
  if cur[1] then
    local cf = tonumber(cur[1])
    if f < cf then return -1 end
    if op == 'w' and f == cf and tonumber(ARGV[3]) <= tonumber(cur[2] or '0') then return -2 end
    return 2
  end
  return 1
end
if op == 'e' then
  if check(KEYS[1]) == -1 then return -1 end
  tomb(KEYS[1])
  return 1
end
if op ~= 'w' then return redis.error_reply('unknown operation') end
if KEYS[2] ~= KEYS[1] then
  local r = check(KEYS[2])
  if r == -1 or r == -2 then return r end
  if r ~= -3 then tomb(KEYS[2]) end
end
local r = check(KEYS[1])
if r < 0 then return r end
redis.call('HSET', KEYS[1], 'f', ARGV[2], 'wf', ARGV[2], 's', ARGV[3], 'v', ARGV[4])
redis.call('PEXPIRE', KEYS[1], ARGV[5])
return 1
)lua";

// The script has the same number written out, and the two have to agree. With epoch 5 the first
// fence is 5242881. Lua in Redis counts in doubles, exact up to 2^53, so fences stay exact while
// the epoch is below 2^33.
constexpr std::uint64_t kEpochShift = 1048576;  // fences of one epoch: epoch * 2^20 + n
constexpr std::size_t kMaxQueuedEnds = 100'000;
// Compared whole with what the stored canary opens to: with another text here, a store that
// already holds the old one would turn the state to Off.
constexpr std::string_view kCanaryText = "velmora session store canary 1";

// A fence, sequence number or epoch as the store holds it: digits only (no
// sign, no blank); anything else reads as 0, the number no entry is given.
std::uint64_t ToNumber(const TRedisReply& r) {
    if (r.Is(Kind::Integer))
        return r.Integer < 0 ? 0 : static_cast<std::uint64_t>(r.Integer);
    if (r.Is(Kind::String) || r.Is(Kind::Status)) {
        const auto n = rtl::ParseDecimal(r.Text, 0, std::numeric_limits<std::int64_t>::max());
        return n ? static_cast<std::uint64_t>(*n) : 0;
    }
    return 0;
}

// Six random bytes as twelve hex digits. The name holds no blank, which Announced needs, as it
// takes the first blank for the end of the instance's name.
std::string RandomName() {
    unsigned char b[6];
    rtl::SecureRandomBytes(b, sizeof b);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Upper bounds of the write-latency histogram, in seconds.
constexpr std::array<double, 10> kBuckets = {0.0005, 0.001, 0.002, 0.005, 0.01,
                                             0.025,  0.05,  0.1,   0.25,  1.0};

}  // namespace

// The names are the result labels in MetricsText, so a change here changes the published series.
// The last return serves a value outside the enum.
const char* WriteResultName(TWriteResult r) {
    switch (r) {
        case TWriteResult::Stored:
            return "stored";
        case TWriteResult::Fenced:
            return "fenced";
        case TWriteResult::Stale:
            return "stale";
        case TWriteResult::Ended:
            return "ended";
        case TWriteResult::Refused:
            return "refused";
        case TWriteResult::Failed:
            return "failed";
    }
    return "failed";
}

// The part that talks to Redis. Its callbacks hold plain pointers to it, so Stop has to run before
// it goes. Replies name the connection they came for and are dropped when link or sub has been
// replaced since.
struct TSessionStore::Impl {
    // Up and Full both take calls; Full means that the last refusal was for lack of memory. Down
    // is left by the connection attempts Tick makes after downUntil. Off follows a canary that
    // does not open: Down leaves it alone, and Tick does not connect again from it.
    enum class State { Starting, Up, Full, Down, Off };

    TSessionStore& store;
    TSessionStoreSettings settings;
    // The store's own thread and its io_context, until RunOn moves the store
    // onto a strand of the server's; `ex` is where it runs now. Every member
    // below is touched only there, but for the atomics and the hooks.
    asio::io_context own;
    // Keeps own.run() from returning while nothing is queued; Move and Stop reset it to let the
    // thread finish.
    asio::executor_work_guard<asio::io_context::executor_type> work{own.get_executor()};
    std::thread thread;
    // Changed under exLock (by RunOn, and at the stop, when nothing of the
    // server's may be kept); read there by the calls from other threads.
    std::mutex exLock;
    asio::any_io_executor ex{own.get_executor()};
    // Where a call goes now; empty once stopped.
    asio::any_io_executor Executor() {
        const std::scoped_lock guard(exLock);
        return stopped ? asio::any_io_executor() : ex;
    }
    void SetExecutor(asio::any_io_executor to) {
        const std::scoped_lock guard(exLock);
        ex = std::move(to);
    }
    bool moved = false;  // RunOn has been called (guarded by the caller: once, at start)
    // Declared after ex, from which it is built. It is optional so that Move can build it again on
    // the strand and Release can destroy it before the server's io_context goes.
    std::optional<asio::steady_timer> tick{std::in_place, ex};
    // The connection for commands. Callbacks compare it with the one they were made for: a
    // mismatch means that the connection was replaced or let go, and its news no longer counts.
    std::shared_ptr<TRedisLink> link;
    std::shared_ptr<TRedisLink> sub;
    bool subscribed = false;  // once subscribed, a new subscription follows a gap
    bool connecting = false;
    State state = State::Starting;
    Clock::time_point downUntil{};
    // The script's hash as SCRIPT LOAD returned it; later calls send this in place of the text.
    std::string sha;
    std::string epochKey, canaryKey, channel;
    // Atomic because NewFence reads it from other threads; 0 until a first connection has been
    // made.
    std::atomic<std::uint64_t> epoch{0};
    std::uint64_t seenEpoch = 0;  // the epoch of the last connection
    // Ends that found no open link or got no reply, with their fences; FlushEnds sends them after
    // the next connection.
    std::deque<std::pair<std::string, std::uint64_t>> queuedEnds;
    std::promise<std::string> started;  // "" up or unreachable; else why start-up must stop
    bool startedSet = false;
    // Run once when the first connection on the strand is made or fails.
    std::function<void()> settledOnce;
    std::atomic<bool> stopped{false};
    std::mutex hookLock;
    std::function<void(const std::string&)> taken;
    std::function<void(bool)> rewrite;
    // In milliseconds. Read when a write or an end is made, so a change by SetLifetimes reaches
    // the calls that follow it.
    std::atomic<long long> valueMs{30 * 60 * 1000}, tombMs{60 * 60 * 1000};

    void Rewrite(bool all) {
        const std::scoped_lock guard(hookLock);
        if (rewrite)
            rewrite(all);
    }
    void Taken(const std::string& key) {
        const std::scoped_lock guard(hookLock);
        if (taken)
            taken(key);
    }

    // Metrics.
    std::atomic<std::uint64_t> writes[6] = {};
    // Indexed by TLoadResult::Kind. MetricsText lists the names in the same order, so the enum,
    // this size and that list have to change together.
    std::atomic<std::uint64_t> loads[5] = {};
    std::atomic<std::uint64_t> unopened[5] = {};
    std::atomic<std::uint64_t> takeovers{0}, timeouts{0}, dropped{0}, ends{0};
    // One slot more than there are bounds, for writes slower than the last bound.
    std::atomic<std::uint64_t> buckets[kBuckets.size() + 1] = {};
    std::atomic<std::uint64_t> latencyMicros{0}, latencyCount{0};

    Impl(TSessionStore& s, TSessionStoreSettings st) : store(s), settings(std::move(st)) {
        // The name marks this process's own takeover messages, which Announced skips. Two
        // processes given the same name would therefore ignore each other's takeovers.
        if (settings.Instance.empty())
            settings.Instance = RandomName();
        valueMs = settings.ValueLifetime.count();
        tombMs = settings.TombstoneLifetime.count();
        epochKey = settings.Prefix + "epoch";
        canaryKey = settings.Prefix + "canary";
        channel = settings.Prefix + "takeover";
    }

    // Does nothing when the state stays the same, so a store that fails over and over is logged
    // once, not at each attempt.
    void SetState(State next, const std::string& why) {
        if (state == next)
            return;
        state = next;
        // Full still counts as up: writes go on being tried, and the first one the script answers
        // brings the state back to Up.
        store.up_ = next == State::Up || next == State::Full;
        // Indexed by State, so the order here is the enum's.
        static const char* names[] = {"starting", "up", "full", "down", "off"};
        std::vector<log::Field> fields = {{"state", names[static_cast<int>(next)]},
                                          {"store", settings.Address.ToString()}};
        if (!why.empty())
            fields.push_back({"reason", why});
        log::Event(next == State::Up ? log::Level::Info
                                     : (next == State::Off ? log::Level::Error : log::Level::Warn),
                   "session_store", fields);
    }

    // Tells whoever waits that the connection attempt is over: Start through the promise, Move
    // through settledOnce. An empty reason lets start-up go on, also with an unreachable store;
    // any other makes Start throw it.
    void Started(const std::string& why) {
        // This runs at every connection and failure, but a promise takes its value once and throws
        // the second time.
        if (!startedSet) {
            startedSet = true;
            started.set_value(why);
        }
        if (settledOnce)
            std::exchange(settledOnce, nullptr)();
    }

    // A failure: the store counts as down for a moment, and every call waiting
    // on it is answered as failed.
    void Down(const std::string& why) {
        if (state == State::Off)
            return;
        downUntil = Clock::now() + settings.DownFor;
        // The state changes before the link closes, so up_ is already false when the waiting calls
        // get their failed replies, and a call made from one of them fails at once.
        SetState(State::Down, why);
        connecting = false;
        if (link)
            link->Close();
        if (sub)
            sub->Close();
        Started("");
    }

    // Opens a connection and takes it through its steps: script, epoch, canary, then Opened. The
    // flag connecting stays set until Opened or Down clears it, and the steps check it together
    // with link, so a reply that arrives after a failure does not carry an abandoned attempt on.
    void Connect() {
        if (connecting || stopped)
            return;
        connecting = true;
        auto l = std::make_shared<TRedisLink>(ex, settings.Address, settings.Password);
        link = l;
        // Limits the opening of the connection, whose callback cancels it. With a Timeout of 300
        // ms and a DownFor of 1 s it allows 1.2 s. That callback also holds the timer, which keeps
        // it alive while the connection opens.
        auto limit = std::make_shared<asio::steady_timer>(
            ex, std::max(settings.DownFor, settings.Timeout * 4));
        limit->async_wait([this, l](const boost::system::error_code& ec) {
            if (!ec && link == l && connecting)
                Down("connect timed out");
        });
        l->Open([this, l, limit](bool ok, std::string why) {
            limit->cancel();
            if (link != l)
                return;
            if (!ok) {
                Down(why.empty() ? "connect failed" : why);
                return;
            }
            // The comparison tells a lost connection from one that was replaced, or that CloseAll
            // let go on purpose by clearing link first.
            l->OnClosed([this, l] {
                if (link == l && !stopped)
                    Down("connection lost");
            });
            l->Send({"SCRIPT", "LOAD", kScript}, [this, l](TRedisReply&& r) {
                if (link != l || !connecting)
                    return;
                if (!r.Is(Kind::String)) {
                    Down(r.Is(Kind::Error) ? "script refused" : "no reply");
                    return;
                }
                sha = r.Text;
                // The script is always called with three keys. For this operation it reads the
                // third alone, and the first two just fill their places.
                Script(l, {epochKey, epochKey, epochKey, "p"}, [this, l](TRedisReply&& e) {
                    if (link != l || !connecting)
                        return;
                    if (!e.Is(Kind::Array) || e.Elements.size() != 2) {
                        Down("no epoch");
                        return;
                    }
                    const std::uint64_t now = ToNumber(e.Elements[0]);
                    // The script makes a new epoch when the key is missing, so a changed number
                    // means that the store lost its data. Seen 1000 and now 1600: emptied. On the
                    // first connection seenEpoch is 0 and nothing can be concluded.
                    const bool emptied = seenEpoch != 0 && now != seenEpoch;
                    CheckCanary(l, now, emptied);
                });
            });
        });
    }

    // Checks that the keys of this process open what the other instances sealed. The first to come
    // finds no canary and seals one; the others have to open it before the store counts as up.
    void CheckCanary(const std::shared_ptr<TRedisLink>& l, std::uint64_t now, bool emptied) {
        const std::string key = canaryKey;
        l->Send({"GET", key}, [this, l, now, emptied, key](TRedisReply&& r) {
            if (link != l || !connecting)
                return;
            if (r.Is(Kind::Nil)) {
                const std::string sealed = store.keys_.Seal(kCanaryText, key, 0, 0);
                // NX leaves a canary that another instance has set in the meantime, so instances
                // starting together end up judging the same one.
                l->Send({"SET", key, sealed, "NX"}, [this, l, now, emptied](TRedisReply&& s) {
                    if (link != l || !connecting)
                        return;
                    // Only a missing reply stops here. An error reply goes on to the second read,
                    // which then finds either another instance's canary or none, and fails on
                    // none.
                    if (s.Is(Kind::Failed)) {
                        Down("no reply");
                        return;
                    }
                    // Another instance may have set it first: read it again.
                    CheckCanaryAgain(l, now, emptied);
                });
                return;
            }
            if (!r.Is(Kind::String)) {
                Down(r.Is(Kind::Error) ? "canary unreadable" : "no reply");
                return;
            }
            Opened(l, r.Text, now, emptied);
        });
    }

    // Unlike the first read this one seals nothing: a canary still missing here counts as a
    // failure, so the two steps cannot go round in a circle.
    void CheckCanaryAgain(const std::shared_ptr<TRedisLink>& l, std::uint64_t now, bool emptied) {
        l->Send({"GET", canaryKey}, [this, l, now, emptied](TRedisReply&& r) {
            if (link != l || !connecting)
                return;
            if (!r.Is(Kind::String)) {
                Down("canary unreadable");
                return;
            }
            Opened(l, r.Text, now, emptied);
        });
    }

    // The last step of a connection: it becomes usable if the canary opens to the expected text,
    // and otherwise the store is turned off.
    void Opened(const std::shared_ptr<TRedisLink>& l, const std::string& canary, std::uint64_t now,
                bool emptied) {
        std::string plain;
        if (store.keys_.Open(canary, canaryKey, 0, 0, plain) != TOpenResult::Opened ||
            plain != kCanaryText) {
            // Off is set before the close. The close handler calls Down, which leaves Off alone;
            // the other way round the close would count as a lost connection and be tried again.
            connecting = false;
            SetState(State::Off, "the store's canary does not open with these keys");
            l->Close();
            Started(
                "VELMORA_SESSION_KEY_FILE: the session store holds a canary these keys do not "
                "open (instances with different keys)");
            return;
        }
        connecting = false;
        // Set before the state, so that a fence asked for once the store has come up already
        // belongs to this epoch.
        epoch = now;
        seenEpoch = now;
        SetState(State::Up, emptied ? "came back empty" : "");
        Started("");
        Subscribe();
        // Ends kept while the store was away go out now, ahead of the sessions that the rewrite
        // hook sends.
        FlushEnds();
        // A store that came back empty needs every copy again; otherwise the hook is asked just
        // for the writes that did not get through.
        Rewrite(emptied);
    }

    // Called after each connection and again by Tick, which is how a lost subscription is renewed
    // while the command link stays up. It has a connection of its own, so announcements do not mix
    // with the replies to commands.
    void Subscribe() {
        if (sub && sub->Open())
            return;
        auto s = std::make_shared<TRedisLink>(ex, settings.Address, settings.Password);
        sub = s;
        s->Open([this, s](bool ok, std::string) {
            if (sub != s || !ok)
                return;
            // Counted here and once more when the next subscription stands: takeovers go unheard
            // between the two, and a copy checked in that time would otherwise pass as checked
            // although a later takeover was missed.
            s->OnClosed([this] { ++store.gap_; });
            s->OnPush([this](TRedisReply&& m) { Announced(m); });
            s->Send({"SUBSCRIBE", channel}, [this, s](TRedisReply&& r) {
                if (sub != s || !r.Is(Kind::Array))
                    return;
                // Announcements made before this subscription were missed.
                if (subscribed)
                    ++store.gap_;
                subscribed = true;
            });
        });
    }

    // A message has three parts: the word message, the channel, and the instance's name, a blank
    // and the key. From "a1 k7" the hook gets k7, unless a1 is this instance. The first blank
    // divides them, so a key may contain others.
    void Announced(const TRedisReply& m) {
        if (!m.Is(Kind::Array) || m.Elements.size() != 3 || m.Elements[0].Text != "message")
            return;
        const std::string& text = m.Elements[2].Text;
        const std::size_t space = text.find(' ');
        if (space == std::string::npos || text.substr(0, space) == settings.Instance)
            return;
        Taken(text.substr(space + 1));
    }

    void FlushEnds() {
        std::deque<std::pair<std::string, std::uint64_t>> ends;
        // Taken out first, because SendEnd may put an end back into queuedEnds while this loop
        // runs.
        ends.swap(queuedEnds);
        for (auto& [key, fence] : ends) SendEnd(key, fence);
    }

    // Asks for a tombstone in place of the entry, or queues the end when no link is open. The
    // zeros and the empty text fill the script's places for sequence number, value and value
    // lifetime, as it finds the tombstone's lifetime by position.
    void SendEnd(const std::string& key, std::uint64_t fence) {
        if (!link || !link->Open()) {
            Queue(key, fence);
            return;
        }
        const std::string f = std::to_string(fence);
        const std::string tomb = std::to_string(tombMs.load());
        Script(link, {key, key, epochKey, "e", f, "0", "", "0", tomb},
               [this, key, fence](TRedisReply&& r) {
                   // A call without a reply may still have reached the store; sent again, it
                   // writes the tombstone anew. An error, or a higher fence on the entry, is an
                   // answer and is not tried again.
                   if (r.Is(Kind::Failed))
                       Queue(key, fence);
                   else
                       ++ends;
               });
    }

    void Queue(const std::string& key, std::uint64_t fence) {
        // When full, the oldest end gives way and is counted as dropped. Its entry then stays
        // until its own lifetime runs out.
        if (queuedEnds.size() >= kMaxQueuedEnds) {
            queuedEnds.pop_front();
            ++dropped;
        }
        queuedEnds.emplace_back(key, fence);
    }

    // Runs the script by its hash, and by its text when the store has lost it.
    void Script(const std::shared_ptr<TRedisLink>& l, std::vector<std::string> keysAndArgs,
                TRedisLink::Done done) {
        std::vector<std::string_view> args = {"EVALSHA", sha, "3"};
        for (const std::string& a : keysAndArgs) args.push_back(a);
        // The views in args point into these strings. Moving the vector hands over its storage and
        // leaves the strings where they are, so the views still hold for the Send below.
        auto shared = std::make_shared<std::vector<std::string>>(std::move(keysAndArgs));
        l->Send(args, [l, shared, done = std::move(done)](TRedisReply&& r) mutable {
            // Redis forgets loaded scripts when it restarts or is flushed. EVAL runs the text and
            // loads it again, so later calls by hash work once more.
            if (r.Is(Kind::Error) && r.Text.rfind("NOSCRIPT", 0) == 0 && l->Open()) {
                std::vector<std::string_view> again = {"EVAL", kScript, "3"};
                for (const std::string& a : *shared) again.push_back(a);
                l->Send(again, std::move(done));
                return;
            }
            done(std::move(r));
        });
    }

    // A write's script call, its value sealed straight into the command (and
    // sealed again, under a new nonce, should the script be sent by its text).
    struct TWriteCall {
        // The key is where the value goes; from is the entry it moves from, and equals the key
        // when there is no move.
        std::string key, from;
        std::uint64_t fence = 0, seq = 0;
        // Kept as text because the command's arguments are views into these strings.
        std::string fenceText, seqText, valueMs, tombMs;
        std::shared_ptr<const std::string> plain;
    };
    // Sends one write, by hash first. On NOSCRIPT it calls itself with byText set, and since that
    // try does not check for NOSCRIPT again, there are at most two.
    void SendWrite(const std::shared_ptr<TRedisLink>& l, std::shared_ptr<const TWriteCall> w,
                   bool byText, TRedisLink::Done done) {
        const std::vector<std::string_view> args = {
            byText ? "EVAL" : "EVALSHA", byText ? kScript : std::string_view(sha), "3", w->key,
            w->from, epochKey, "w", w->fenceText, w->seqText, {}, w->valueMs, w->tombMs};
        // The place of the empty argument above: three for the command, three keys, then
        // operation, fence and sequence number make nine before it.
        constexpr std::size_t kValueAt = 9;
        const TWriteCall& c = *w;
        // The value is sealed together with its key, fence and sequence number, and Take has to
        // open it with the same three. The reply callback holds w, so c stays valid for the one
        // that seals.
        l->Send(
            args, kValueAt, TSessionKeys::SealedSize(c.plain->size()),
            [this, &c](char* at) { store.keys_.SealInto(at, *c.plain, c.key, c.fence, c.seq); },
            [this, l, w, byText, done = std::move(done)](TRedisReply&& r) mutable {
                if (!byText && r.Is(Kind::Error) && r.Text.rfind("NOSCRIPT", 0) == 0 && l->Open()) {
                    SendWrite(l, std::move(w), true, std::move(done));
                    return;
                }
                done(std::move(r));
            });
    }

    // Each write goes into one bucket, the first whose bound it does not pass: 3 ms is above 0.002
    // and within 0.005, so slot 3. Past 1 s it takes the extra slot. MetricsText adds the buckets
    // up.
    void Latency(Clock::duration took) {
        const double s = std::chrono::duration<double>(took).count();
        std::size_t i = 0;
        while (i < kBuckets.size() && s > kBuckets[i]) ++i;
        ++buckets[i];
        latencyMicros += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        ++latencyCount;
    }

    // The calls waiting for an answer, oldest first (replies come in order):
    // each one's expiry runs once its time limit has passed without an answer,
    // and the store then counts as down, unless the store has answered and
    // only a replica is awaited (Quiet). One timer checks them, a few times
    // within each time limit, rather than a timer for every call.
    struct TCall {
        // Set by the reply or by the expiry, whichever comes first; CheckDeadlines drops an entry
        // that has it without running Expire.
        bool Done = false;
        bool Quiet = false;
    };
    struct TDeadline {
        Clock::time_point At;
        std::shared_ptr<TCall> Done;
        std::function<void()> Expire;
    };
    std::deque<TDeadline> deadlines;
    std::optional<asio::steady_timer> deadlineTimer{std::in_place, ex};
    bool deadlineArmed = false;

    // Registers a call and returns the mark its reply has to set. With the same Timeout for each
    // call, and calls registered as they begin, the deque stays in order of time, which lets
    // CheckDeadlines stop at the first one not yet due.
    std::shared_ptr<TCall> Deadline(Clock::time_point from, std::function<void()> expire) {
        auto done = std::make_shared<TCall>();
        deadlines.push_back({from + settings.Timeout, done, std::move(expire)});
        if (!deadlineArmed)
            ArmDeadlines();
        return done;
    }

    void ArmDeadlines() {
        if (!deadlineTimer)
            return;
        deadlineArmed = true;
        // With a Timeout of 200 ms the check runs every 50 ms, so a call may expire about that
        // much late. The lower bound of 1 ms keeps a very short Timeout from making the timer
        // spin.
        deadlineTimer->expires_after(
            std::max<Clock::duration>(settings.Timeout / 4, std::chrono::milliseconds(1)));
        deadlineTimer->async_wait([this](const boost::system::error_code& ec) {
            deadlineArmed = false;
            if (ec || stopped)
                return;
            CheckDeadlines();
            if (!deadlines.empty())
                ArmDeadlines();
        });
    }

    void CheckDeadlines() {
        const auto now = Clock::now();
        bool late = false;
        while (!deadlines.empty()) {
            TDeadline& d = deadlines.front();
            if (!d.Done->Done && d.At > now)
                break;
            if (!d.Done->Done) {
                d.Done->Done = true;
                if (!d.Done->Quiet) {
                    ++timeouts;
                    late = true;
                }
                // Moved out and removed before it runs: expire may register a new call, and d
                // refers into the deque.
                auto expire = std::move(d.Expire);
                deadlines.pop_front();
                expire();
                continue;
            }
            deadlines.pop_front();
        }
        // Left until the loop is over, since closing the link answers the other waiting calls,
        // whose callbacks reach back into these entries.
        if (late)
            Down("slow: no answer within the time limit");
    }

    // Writes wait for replicas with one WAIT at a time on the link: a WAIT
    // covers every write the store took before it on that connection, so a
    // write whose reply comes while one is on its way joins it, and the next
    // starts a new one. A WAIT that sees too few replicas pauses the waiting
    // for DownFor; the writes it covered stand on the store and count as
    // unreplicated.
    std::shared_ptr<TRedisLink> waitLink;  // where the WAIT on its way was sent; null: none
    // The answers that go out with the reply to the WAIT on its way.
    std::vector<std::function<void()>> waitAnswers;
    Clock::time_point replicasPausedUntil{};
    bool replicasShort = false;
    std::atomic<std::uint64_t> unreplicated{0};

    // After a write stored on l: answer() once the replicas have it, or as
    // soon as it is known they may not.
    void AfterStored(const std::shared_ptr<TRedisLink>& l, std::function<void()> answer) {
        if (settings.Replicas <= 0) {
            answer();
            return;
        }
        // While the waiting is paused, or with the link gone, the write counts as unreplicated and
        // its answer goes at once, so missing replicas do not slow down each request.
        if (Clock::now() < replicasPausedUntil || !l->Open()) {
            ++unreplicated;
            answer();
            return;
        }
        // Replies come in order, so a write whose reply arrives before the WAIT's was taken before
        // that WAIT, which therefore covers it.
        if (waitLink == l) {
            waitAnswers.push_back(std::move(answer));
            return;
        }
        waitLink = l;
        waitAnswers.push_back(std::move(answer));
        // Half the time limit, so that the reply can come before the calls' own limit. At least 1
        // ms, because WAIT takes 0 as no limit and would block the connection.
        const auto limit =
            std::max<std::chrono::milliseconds>(settings.Timeout / 2, std::chrono::milliseconds(1));
        l->Send({"WAIT", std::to_string(settings.Replicas), std::to_string(limit.count())},
                [this, l](TRedisReply&& r) { Replicated(l, r); });
    }

    // Ends one WAIT: notes whether enough replicas confirmed, pauses the waiting if not, and lets
    // the answers go in both cases, as the writes already stand on the store.
    void Replicated(const std::shared_ptr<TRedisLink>& l, const TRedisReply& r) {
        if (waitLink == l)
            waitLink = nullptr;
        std::vector<std::function<void()>> answers;
        // Taken out before they run, so that a write made from one of these answers begins a new
        // list.
        answers.swap(waitAnswers);
        // An error or a missing reply counts as -1, which is below the number wanted and so not
        // met.
        const long long seen = r.Is(Kind::Integer) ? r.Integer : -1;
        const bool met = seen >= settings.Replicas;
        if (!met) {
            unreplicated += answers.size();
            replicasPausedUntil = Clock::now() + settings.DownFor;
        }
        // True just when the situation changes. With 2 wanted, a first reply of 1 logs "short";
        // the next reply of 1 logs nothing, and a 2 logs "met". A lost connection is left to Down
        // to report.
        if (met == replicasShort && !r.Is(Kind::Failed)) {
            replicasShort = !met;
            std::vector<log::Field> fields = {{"state", met ? "met" : "short"},
                                              {"wanted", std::to_string(settings.Replicas)}};
            if (seen >= 0)
                fields.push_back({"replicas", std::to_string(seen)});
            else
                fields.push_back({"reason", r.Text.substr(0, r.Text.find(' '))});
            log::Event(met ? log::Level::Info : log::Level::Warn, "session_store_replicas", fields);
        }
        for (auto& a : answers) a();
    }

    // Ends the connections and the timers here; every call still waiting is
    // answered as failed. quietly: not a failure of the store (no state change).
    void CloseAll(bool quietly) {
        if (tick)
            tick->cancel();
        if (deadlineTimer)
            deadlineTimer->cancel();
        deadlineArmed = false;
        connecting = false;
        // This copy keeps the connection alive through its Close after link has been cleared.
        const auto l = link;
        if (quietly)
            link = nullptr;  // so that its close is not taken for the store's failure
        if (l)
            l->Close();
        if (sub)
            sub->Close();
        // Each call still waiting has had its failed reply from its link.
        deadlines.clear();
    }

    // At the stop on a strand of the server's: nothing of the server's
    // io_context is left here, as it may end before the store.
    void Release() {
        CloseAll(false);
        link.reset();
        sub.reset();
        tick.reset();
        deadlineTimer.reset();
        SetExecutor(asio::any_io_executor());
    }

    // The store's heartbeat, which arms itself again until it is cancelled or the store stops.
    // With a DownFor of 2 s it runs every 500 ms, so a new attempt starts between 2 and about 2.5
    // s after a failure.
    void Tick() {
        if (!tick)
            return;
        tick->expires_after(
            std::min<std::chrono::milliseconds>(settings.DownFor, std::chrono::milliseconds(500)));
        tick->async_wait([this](const boost::system::error_code& ec) {
            if (ec || stopped)
                return;
            if (state == State::Down && Clock::now() >= downUntil)
                Connect();
            else if (store.up_ && link && link->Open()) {
                Subscribe();
                // While the store is up, this gives writes that failed or were refused another
                // chance without a new request from the browser.
                Rewrite(false);
            }
            Tick();
        });
    }
};

TSessionStore::TSessionStore(TSessionStoreSettings settings, TSessionKeys keys)
    : keys_(std::move(keys)), impl_(std::make_unique<Impl>(*this, std::move(settings))) {}

TSessionStore::~TSessionStore() {
    // The callbacks point into this object and its Impl, so the work has to end before the members
    // go.
    Stop();
}

// Starts the store's thread and waits up to wait for the first attempt. An unreachable or slow
// store does not stop start-up: the attempts go on in the background. A canary that does not open
// does, by an exception. To be called once, as the promise gives out its future a single time.
void TSessionStore::Start(std::chrono::milliseconds wait) {
    auto future = impl_->started.get_future();
    impl_->thread = std::thread([this] {
        // Named, so that its share of the server's CPU can be read apart (/proc).
        pthread_setname_np(pthread_self(), "velmora-store");
        impl_->own.run();
    });
    // Posted, not called here, because the connection and its timers belong to the store's thread.
    asio::post(impl_->own, [this] {
        impl_->Connect();
        impl_->Tick();
    });
    if (future.wait_for(wait) != std::future_status::ready) {
        log::Event(log::Level::Warn, "session_store",
                   {{"state", "starting"},
                    {"store", impl_->settings.Address.ToString()},
                    {"reason", "no answer yet"}});
        return;
    }
    const std::string why = future.get();
    if (!why.empty()) {
        // Joins the thread first, so that nothing of the store still runs when the caller gets the
        // exception.
        Stop();
        throw rtl::Exception(why);
    }
}

// Has an effect once, after Start and before Stop; a thread that can be joined is the sign that
// Start has run. An exception on the way does not reach the caller but turns the store off.
void TSessionStore::RunOn(asio::io_context& ioc, std::chrono::milliseconds wait) noexcept {
    Impl& m = *impl_;
    if (m.moved || m.stopped || !m.thread.joinable())
        return;
    m.moved = true;
    try {
        Move(ioc, wait);
    } catch (const std::exception&) {
        // Out of memory part way, or the own thread not joined: the store
        // counts as down from now on, and sessions live in this process only.
        up_ = false;
        log::Event(log::Level::Error, "session_store",
                   {{"state", "off"}, {"reason", "could not be moved onto the I/O threads"}});
    }
}

// Closes the connection on the old thread, ends that thread, then connects afresh on a strand of
// ioc. The strand runs one callback at a time, so Impl's members still need no lock although the
// server has several threads.
void TSessionStore::Move(asio::io_context& ioc, std::chrono::milliseconds wait) {
    Impl& m = *impl_;
    // The own thread ends its connections and then ends; after it, nothing
    // runs there, and what it held is this thread's until the strand takes it.
    asio::post(m.own, [&m] {
        m.CloseAll(true);
        m.work.reset();
    });
    m.thread.join();
    const asio::any_io_executor strand = asio::make_strand(ioc);
    m.SetExecutor(strand);
    // Both timers were bound to the old io_context; replacing them is what moves the waiting onto
    // the strand.
    m.tick.emplace(strand);
    m.deadlineTimer.emplace(strand);
    // Shared, because the wait below may give up before the attempt ends, and settledOnce then
    // still needs a promise to set.
    auto ready = std::make_shared<std::promise<void>>();
    m.settledOnce = [ready] { ready->set_value(); };
    asio::post(strand, [&m] {
        if (m.stopped)
            return;
        m.Connect();
        m.Tick();
    });
    // Gives the new connection time to stand before requests come. The result is not looked at, as
    // the attempt goes on either way.
    ready->get_future().wait_for(wait);
}

// Closes the connections where they live, on the store's own thread or on the strand, and waits
// for that.
void TSessionStore::Stop() noexcept {
    Impl& m = *impl_;
    // The first caller does the work and later ones return. From here on Executor() gives nothing,
    // so new calls fail at once and do not queue behind the close.
    if (m.stopped.exchange(true))
        return;
    try {
        if (m.thread.joinable()) {
            asio::post(m.own, [&m] {
                m.CloseAll(false);
                m.work.reset();
                // Lets run() return even if handlers are still queued; otherwise the join below
                // would wait for them.
                m.own.stop();
            });
            m.thread.join();
        } else if (m.moved) {
            auto closed = std::make_shared<std::promise<void>>();
            asio::any_io_executor at;
            {
                // Read directly, since Executor() already answers with nothing once stopped is
                // set.
                const std::scoped_lock guard(m.exLock);
                at = m.ex;
            }
            asio::post(at, [&m, closed] {
                m.Release();
                closed->set_value();
            });
            // Bounded, as the server's threads may no longer be running the strand.
            closed->get_future().wait_for(std::chrono::seconds(1));
        }
    } catch (const std::exception&) {
        // No room to post the close, or the own thread not joined: the
        // connections end with the process.
    }
    up_ = false;
}

// Takes the lock that a running hook holds, so once this returns the old hooks have finished and
// will not be called again. The caller must therefore hold no lock that a hook takes, and a hook
// must not call this.
void TSessionStore::SetHooks(std::function<void(const std::string&)> taken,
                             std::function<void(bool)> rewrite) {
    const std::scoped_lock guard(impl_->hookLock);
    impl_->taken = std::move(taken);
    impl_->rewrite = std::move(rewrite);
}

// An entry already stored keeps the lifetime it was given until it is written again.
void TSessionStore::SetLifetimes(std::chrono::milliseconds value,
                                 std::chrono::milliseconds tombstone) {
    impl_->valueMs = value.count();
    impl_->tombMs = tombstone.count();
}

// The base of the epoch plus one: epoch 5 gives 5242881. A takeover raises the fence from there. A
// store that came back empty has a later epoch, whose fences start above the earlier epoch's.
std::uint64_t TSessionStore::NewFence() const {
    return impl_->epoch.load() * kEpochShift + 1;
}

// Stores one value; answer lets the browser's reply go and settled reports what became of the
// write. Usually settled comes first. When the time limit passes, answer goes alone and settled
// follows with the reply, or with the failure once the link is closed. Both may run before this
// returns, so the caller must hold no lock they take.
void TSessionStore::Write(std::string key, std::string oldKey, std::uint64_t fence,
                          std::uint64_t seq, std::shared_ptr<const std::string> plain,
                          std::function<void()> answer, std::function<void(TWriteResult)> settled) {
    Impl& m = *impl_;
    const asio::any_io_executor ex = up_ ? m.Executor() : asio::any_io_executor();
    if (!ex) {
        ++m.writes[static_cast<int>(TWriteResult::Failed)];
        settled(TWriteResult::Failed);
        answer();
        return;
    }
    // Shared by the reply, the deadline and the wait for replicas: whichever comes first sends the
    // answer, and the others find it empty.
    struct Pending {
        std::function<void()> answer;
        void Answer() {
            if (answer) {
                // Emptied before the call, so that a second Answer from within it does nothing.
                auto a = std::move(answer);
                answer = nullptr;
                a();
            }
        }
    };
    auto pending = std::make_shared<Pending>();
    pending->answer = std::move(answer);
    auto call = std::make_shared<Impl::TWriteCall>();
    // Has to come before the next line, which moves key away. Equal keys tell the script that
    // there is no entry to move from.
    call->from = oldKey.empty() ? key : std::move(oldKey);
    call->key = std::move(key);
    call->fence = fence;
    call->seq = seq;
    call->fenceText = std::to_string(fence);
    call->seqText = std::to_string(seq);
    call->valueMs = std::to_string(m.valueMs.load());
    call->tombMs = std::to_string(m.tombMs.load());
    call->plain = std::move(plain);
    // Runs at once when already on the store's executor, as in a rewrite from Tick, and is queued
    // otherwise.
    asio::dispatch(ex, [this, call = std::move(call), pending,
                        settled = std::move(settled)]() mutable {
        Impl& m = *impl_;
        // Checked again, as the link may have gone while this waited its turn.
        if (!up_ || !m.link || !m.link->Open()) {
            ++m.writes[static_cast<int>(TWriteResult::Failed)];
            settled(TWriteResult::Failed);
            pending->Answer();
            return;
        }
        const auto began = Clock::now();
        const auto l = m.link;
        auto done = m.Deadline(began, [pending] { pending->Answer(); });
        m.SendWrite(
            l, std::move(call), false,
            [this, l, pending, done, began, settled = std::move(settled)](TRedisReply&& r) {
                Impl& m = *impl_;
                // Read before the mark is set: true means that the deadline has already sent the
                // answer.
                const bool late = done->Done;
                done->Done = true;
                TWriteResult result = TWriteResult::Failed;
                if (r.Is(Kind::Integer)) {
                    result = r.Integer == 1    ? TWriteResult::Stored
                             : r.Integer == -1 ? TWriteResult::Fenced
                             : r.Integer == -2 ? TWriteResult::Stale
                                               : TWriteResult::Ended;
                } else if (r.Is(Kind::Error)) {
                    result = TWriteResult::Refused;
                    // Redis begins the error with OOM when its memory limit refuses a write. Other
                    // errors are logged by their first word only.
                    if (r.Text.rfind("OOM", 0) == 0)
                        m.SetState(Impl::State::Full, "writes refused: out of memory");
                    else
                        log::Event(log::Level::Warn, "session_store_refused",
                                   {{"error", r.Text.substr(0, r.Text.find(' '))}});
                }
                // An answer from the script itself ends Full, even one that says fenced or stale.
                if (result != TWriteResult::Failed && result != TWriteResult::Refused &&
                    m.state == Impl::State::Full)
                    m.SetState(Impl::State::Up, "writes taken again");
                if (result != TWriteResult::Failed)
                    m.Latency(Clock::now() - began);
                ++m.writes[static_cast<int>(result)];
                // Comes before the answer, so the caller has noted the outcome by the time the
                // browser can send its next request.
                settled(result);
                if (result == TWriteResult::Stored && m.settings.Replicas > 0 && !late) {
                    // The answer waits for the replicas within what is left
                    // of the time limit; past it, it goes without them.
                    done->Done = false;
                    // The entry is still in deadlines, since this callback alone had marked it
                    // done, so its first time limit is in force again. Quiet makes its expiry send
                    // the answer without counting a timeout or taking the store down.
                    done->Quiet = true;
                    m.AfterStored(l, [pending, done] {
                        done->Done = true;
                        pending->Answer();
                    });
                    return;
                }
                pending->Answer();
            });
    });
}

// Takes a session over: the script raises the entry's fence and returns the value in one step, so
// a later write by the former holder is refused. The outcome is given to done once, by the reply
// or by the deadline.
void TSessionStore::Take(std::string key, std::function<void(TLoadResult)> done) {
    Impl& m = *impl_;
    const asio::any_io_executor ex = up_ ? m.Executor() : asio::any_io_executor();
    if (!ex) {
        ++m.loads[static_cast<int>(TLoadResult::Kind::Failed)];
        done(TLoadResult{});
        return;
    }
    asio::dispatch(ex, [this, key = std::move(key), done = std::move(done)]() mutable {
        Impl& m = *impl_;
        auto finish = std::make_shared<std::function<void(TLoadResult)>>(std::move(done));
        auto call = [this, finish](TLoadResult&& r) {
            if (!*finish)
                return;
            ++impl_->loads[static_cast<int>(r.Result)];
            // Moved out and cleared first, so that the later of reply and deadline finds nothing
            // to call.
            auto f = std::move(*finish);
            *finish = nullptr;
            f(std::move(r));
        };
        if (!up_ || !m.link || !m.link->Open()) {
            call(TLoadResult{});
            return;
        }
        const auto l = m.link;
        auto answered = m.Deadline(Clock::now(), [call] { call(TLoadResult{}); });
        m.Script(l, {key, key, m.epochKey, "t"}, [this, key, call, answered, l](TRedisReply&& r) {
            Impl& m = *impl_;
            answered->Done = true;
            TLoadResult out;
            if (!r.Is(Kind::Array) || r.Elements.empty()) {
                call(std::move(out));
                return;
            }
            const long long what = r.Elements[0].Integer;
            if (what == 0) {
                out.Result = TLoadResult::Kind::Missing;
            } else if (what == -3) {
                out.Result = TLoadResult::Kind::Ended;
            } else if (what == 1 && r.Elements.size() == 5) {
                out.Fence = ToNumber(r.Elements[1]);
                // The value was sealed under the fence it was written with, while the script has
                // just raised the entry's. Written with 5242881 and taken over, the entry has
                // fence 5242882, yet the value opens with 5242881 alone.
                const std::uint64_t written = ToNumber(r.Elements[2]);
                out.Seq = ToNumber(r.Elements[3]);
                out.Why = keys_.Open(r.Elements[4].Text, key, written, out.Seq, out.Plain);
                if (out.Why == TOpenResult::Opened) {
                    out.Result = TLoadResult::Kind::Found;
                    ++m.takeovers;
                    // Tells the instance that held the session to drop its copy. The reply is not
                    // looked at: a message missed by a broken subscription is made up for by the
                    // check after a gap.
                    if (l->Open())
                        l->Send({"PUBLISH", m.channel, m.settings.Instance + " " + key},
                                [](TRedisReply&&) {});
                } else {
                    out.Result = TLoadResult::Kind::Unopened;
                    ++m.unopened[static_cast<int>(out.Why)];
                    log::Event(log::Level::Warn, "session_unopened",
                               {{"reason", OpenResultName(out.Why)}});
                }
            }
            call(std::move(out));
        });
    });
}

// Reads the entry's numbers without taking it over or changing it. Without an open link, done gets
// a state that is not marked as answered, which the caller has to tell from a missing entry.
void TSessionStore::Check(std::string key, std::function<void(TEntryState)> done) {
    Impl& m = *impl_;
    const asio::any_io_executor ex = up_ ? m.Executor() : asio::any_io_executor();
    if (!ex) {
        done(TEntryState{});
        return;
    }
    asio::dispatch(ex, [this, key = std::move(key), done = std::move(done)]() mutable {
        Impl& m = *impl_;
        if (!up_ || !m.link || !m.link->Open()) {
            done(TEntryState{});
            return;
        }
        m.link->Send({"HMGET", key, "f", "wf", "s", "t"},
                     [done = std::move(done)](TRedisReply&& r) {
                         TEntryState s;
                         if (r.Is(Kind::Array) && r.Elements.size() == 4) {
                             s.Answered = true;
                             s.Ended = !r.Elements[3].Is(Kind::Nil);
                             // A tombstone carries a fence too, so the fence alone does not show
                             // that there is a value.
                             s.Present = !r.Elements[0].Is(Kind::Nil) && !s.Ended;
                             s.Fence = ToNumber(r.Elements[0]);
                             s.WrittenFence = ToNumber(r.Elements[1]);
                             s.Seq = ToNumber(r.Elements[2]);
                         }
                         done(s);
                     });
    });
}

// Does not ask whether the store is up: an end made while it is down is queued by SendEnd for the
// next connection. After the stop it is dropped.
void TSessionStore::End(std::string key, std::uint64_t fence) {
    const asio::any_io_executor ex = impl_->Executor();
    if (!ex)
        return;
    asio::dispatch(ex, [this, key = std::move(key), fence] { impl_->SendEnd(key, fence); });
}

// Runs the script with the caller's own arguments, which must begin with its three keys.
void TSessionStore::RawScript(std::vector<std::string> keysAndArgs,
                              std::function<void(TRedisReply)> done) {
    const asio::any_io_executor ex = impl_->Executor();
    if (!ex) {
        done(TRedisReply{});
        return;
    }
    asio::dispatch(ex,
               [this, keysAndArgs = std::move(keysAndArgs), done = std::move(done)]() mutable {
                   if (!impl_->link || !impl_->link->Open()) {
                       done(TRedisReply{});
                       return;
                   }
                   impl_->Script(impl_->link, std::move(keysAndArgs),
                                 [done = std::move(done)](TRedisReply&& r) { done(std::move(r)); });
               });
}

// Writes the counters in the Prometheus text format. It may run on any thread, as it reads
// atomics; they are read one by one, so the figures need not belong to the same moment.
std::string TSessionStore::MetricsText() const {
    const Impl& m = *impl_;
    std::string t;
    auto line = [&t](const std::string& name, const std::string& labels, std::uint64_t v) {
        t += name;
        if (!labels.empty())
            t += "{" + labels + "}";
        t += ' ';
        t += std::to_string(v);
        t += '\n';
    };
    t += "# HELP velmora_session_store_up 1 while the session store takes writes\n"
         "# TYPE velmora_session_store_up gauge\n";
    line("velmora_session_store_up", "", up_.load() ? 1 : 0);
    t += "# HELP velmora_session_store_writes_total Session writes by outcome\n"
         "# TYPE velmora_session_store_writes_total counter\n";
    for (int i = 0; i < 6; ++i)
        line("velmora_session_store_writes_total",
             std::string("result=\"") + WriteResultName(static_cast<TWriteResult>(i)) + "\"",
             m.writes[i].load());
    t += "# HELP velmora_session_store_refusals_total Writes the store refused (full)\n"
         "# TYPE velmora_session_store_refusals_total counter\n";
    line("velmora_session_store_refusals_total", "",
         m.writes[static_cast<int>(TWriteResult::Refused)].load());
    // In the order of TLoadResult::Kind, by which the counters are indexed.
    static const char* loadNames[] = {"found", "missing", "ended", "unopened", "failed"};
    t += "# HELP velmora_session_store_loads_total Session loads by outcome\n"
         "# TYPE velmora_session_store_loads_total counter\n";
    for (int i = 0; i < 5; ++i)
        line("velmora_session_store_loads_total", std::string("result=\"") + loadNames[i] + "\"",
             m.loads[i].load());
    t += "# HELP velmora_session_store_unopened_total Values that did not open, by reason\n"
         "# TYPE velmora_session_store_unopened_total counter\n";
    for (int i = 1; i < 5; ++i)
        line("velmora_session_store_unopened_total",
             std::string("reason=\"") + OpenResultName(static_cast<TOpenResult>(i)) + "\"",
             m.unopened[i].load());
    t += "# HELP velmora_session_store_local_only_total Changes kept in this process only\n"
         "# TYPE velmora_session_store_local_only_total counter\n";
    line("velmora_session_store_local_only_total", "", localOnly_.load());
    t += "# HELP velmora_session_store_unreadable_total Values that opened as no snapshot of ours\n"
         "# TYPE velmora_session_store_unreadable_total counter\n";
    line("velmora_session_store_unreadable_total", "", unreadable_.load());
    t += "# HELP velmora_session_store_takeovers_total Sessions taken over from the store\n"
         "# TYPE velmora_session_store_takeovers_total counter\n";
    line("velmora_session_store_takeovers_total", "", m.takeovers.load());
    t += "# HELP velmora_session_store_unreplicated_total Writes answered before the replicas "
         "had them\n"
         "# TYPE velmora_session_store_unreplicated_total counter\n";
    line("velmora_session_store_unreplicated_total", "", m.unreplicated.load());
    t += "# HELP velmora_session_store_timeouts_total Calls past the time limit\n"
         "# TYPE velmora_session_store_timeouts_total counter\n";
    line("velmora_session_store_timeouts_total", "", m.timeouts.load());
    t += "# HELP velmora_session_store_write_duration_seconds Session write latency\n"
         "# TYPE velmora_session_store_write_duration_seconds histogram\n";
    // Prometheus expects each bucket to include the faster ones: counts of 2, 3 and 0 are written
    // as 2, 5 and 5.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        cumulative += m.buckets[i].load();
        char le[32];
        std::snprintf(le, sizeof le, "%g", kBuckets[i]);
        line("velmora_session_store_write_duration_seconds_bucket",
             std::string("le=\"") + le + "\"", cumulative);
    }
    // Adds the writes slower than the last bound, so this line covers every bucket.
    cumulative += m.buckets[kBuckets.size()].load();
    line("velmora_session_store_write_duration_seconds_bucket", "le=\"+Inf\"", cumulative);
    char sum[64];
    // Kept in microseconds and given in seconds: 1500 becomes 0.001500.
    std::snprintf(sum, sizeof sum, "%.6f", static_cast<double>(m.latencyMicros.load()) / 1e6);
    t += "velmora_session_store_write_duration_seconds_sum ";
    t += sum;
    t += '\n';
    line("velmora_session_store_write_duration_seconds_count", "", m.latencyCount.load());
    return t;
}

}  // namespace web
