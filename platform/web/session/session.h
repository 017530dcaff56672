#pragma once
// One browser session as the site keeps it, and the claims its requests hold:
// a ticket on the session (sessiontable.h), an event place and a place in the
// session's queue (sessionqueue.h). Each claim is given back when it goes, on
// every path, so no count is kept by hand.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/clock.h"
#include "platform/web/form/application.h"
#include "platform/web/http/request.h"

class TIWAppForm;

namespace web {

class TSession;
class TSessionTable;
class TSessionQueue;

// With a session store: what is known of a session's entry there. Guarded by
// Lock; written by the session's own requests and by the store's callbacks.
struct TStoreCopy {
    std::mutex Lock;
    std::string Key;                           // the key last stored under; empty: none yet
    std::uint64_t Fence = 0;                   // this instance's fence on the entry
    std::uint64_t Seq = 0;                     // the sequence number of the last write sent
    std::shared_ptr<const std::string> Plain;  // the last snapshot taken; null: none
    bool Unstored = false;                     // the last snapshot is not known to be stored
    std::uint64_t CheckedGap = 0;              // the store's gap count when last checked
    std::int64_t SnapshotMs = 0;               // the wall time the last snapshot holds
};

// Called once with a request's answer, on whichever thread served it. It must
// not throw.
using TReply = std::function<void(TResponse&&)>;

// One of a session's requests, running or waiting, counted against the
// session's limit and keeping the session from its idle end. The table hands
// them out (TSessionTable::Enter, Admit), counting the request under its lock;
// the count is given back when the ticket goes.
class TSessionTicket {
  public:
    TSessionTicket() = default;
    TSessionTicket(TSessionTicket&& other) noexcept = default;
    TSessionTicket& operator=(TSessionTicket&& other) noexcept;
    ~TSessionTicket();
    explicit operator bool() const { return session_ != nullptr; }
    const std::shared_ptr<TSession>& Session() const { return session_; }

  private:
    friend class TSessionTable;
    // Counts the request; the caller holds the table's lock.
    TSessionTicket(TSessionTable& table, std::shared_ptr<TSession> session);
    void Reset() noexcept;
    TSessionTable* table_ = nullptr;
    std::shared_ptr<TSession> session_;
};

// A claim on one of the queue's counts (an event running, in all and for its
// client; a request waiting in its session's queue), given back when it goes.
class TQueueSlot {
  public:
    TQueueSlot() = default;
    TQueueSlot(TQueueSlot&& other) noexcept
        : queue_(std::exchange(other.queue_, nullptr)), client_(other.client_) {}
    TQueueSlot& operator=(TQueueSlot&& other) noexcept;
    ~TQueueSlot() { Reset(); }
    explicit operator bool() const { return queue_ != nullptr; }

  private:
    friend class TSessionQueue;
    // client: the event's client, which outlives the slot; null for a waiting request.
    TQueueSlot(TSessionQueue& queue, const std::string* client) : queue_(&queue), client_(client) {}
    void Reset() noexcept;
    TSessionQueue* queue_ = nullptr;
    const std::string* client_ = nullptr;
};

// A request of a known session, waiting for its turn or being served. The
// slots go before the ticket, whose session owns the client they name.
struct TSessionJob {
    TRequest Request;
    TReply Reply;
    std::string CookieId;  // the id the request came with
    bool Event = false;    // a POST, which may block
    TSessionTicket Ticket;
    std::shared_ptr<TSession> Made;  // a session this request started in its place
    TQueueSlot Waiting;              // while it waits in its session's queue
    TQueueSlot EventPlace;           // while it runs as an event
};

class TSession {
  public:
    TSession(std::string id, std::string token, rtl::String ip, std::string address)
        : Id(std::move(id)),
          Token(std::move(token)),
          App(std::move(ip)),
          Address(std::move(address)) {}

    // Written only by the session's own requests, under the table's lock.
    std::string Id;
    std::string Token;  // renewed with Id
    TIWApplication App;
    // The client it is counted under: its browser's address, or that
    // address's IPv6 network (TServerLimits::ClientPrefixV6).
    const std::string Address;
    std::atomic<bool> Ended{false};

    // Guarded by the table's lock.
    std::size_t Requests = 0;  // tickets held: running or waiting
    rtl::MonoTime LastEnd{};
    bool LoggedIn = false;  // has renewed its id
    bool Idle = false;      // in the table's idle list of its kind, at IdleAt
    std::list<TSession*>::iterator IdleAt;
    bool Counted = false;  // in its client's list of its kind, at AddressAt
    std::list<TSession*>::iterator AddressAt;
    std::string StoreKey;  // with a store: the key of Id there

    // With a store: set by a request that changed the session, cleared when
    // the change is sent to the store; touched only by its own requests.
    bool Changed = false;
    std::shared_ptr<TStoreCopy> Copy;

    // The queue of its requests; guarded by QueueLock.
    std::mutex QueueLock;
    bool Running = false;  // one of its requests is being served
    std::list<TSessionJob> Pending;

    // TIWApplication's inner state, for the site.
    std::unique_ptr<TIWAppForm>& Form() { return App.form_; }
    std::vector<rtl::String>& Messages() { return App.messages_; }
    bool TakeRenewRequest() { return std::exchange(App.renewId_, false); }
};

}  // namespace web
