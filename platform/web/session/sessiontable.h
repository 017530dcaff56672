#pragma once
// web::TSessionTable: the live sessions by id, the order they went idle in,
// what each client holds, and the caps of TServerLimits: a session enters
// (a ticket for each request), is admitted when new (making room by the order
// TServerLimits::MaxSessions states, or refused), renews its id at login,
// ends when idle past the time-out (Sweep) or when the server stops.
//
// One lock guards it all. Sessions that end under it are handed back (Ended)
// and freed by the caller once the lock is let go.
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/rtl/clock.h"
#include "platform/rtl/result.h"
#include "platform/web/http/serveroptions.h"
#include "platform/web/session/session.h"

namespace web {

class TSessionStore;

class TSessionTable {
  public:
    using SessionPtr = std::shared_ptr<TSession>;

    // With a store, ended sessions leave a tombstone there, and each session's
    // key in it is kept beside its id. The limits, the clock and the store
    // must outlive the table.
    TSessionTable(const TServerLimits& limits, const rtl::Clock& clock,
                  std::chrono::milliseconds timeout, TSessionStore* store);
    TSessionTable(const TSessionTable&) = delete;
    TSessionTable& operator=(const TSessionTable&) = delete;

    // Why Enter gives no ticket.
    enum class TNoEntry {
        Unknown,  // no live session has that id (a session that has expired ends here)
        Busy,     // it has MaxRequestsPerSession tickets out, and this one is refused
    };
    using TEntry = rtl::Result<TSessionTicket, TNoEntry>;
    // A ticket of the live session of that id.
    TEntry Enter(const std::string& id);
    // Puts a new session in the table, ending others to make room for it as
    // the limits say, with a ticket for its first request; an empty ticket
    // when the table is full of sessions that may not end. Throws what
    // allocating throws, the table left as it was.
    TSessionTicket Admit(const SessionPtr& session);
    // Gives the session a new id and token (a login): it counts as logged in
    // from now on, and its client, when past its share of logged-in sessions,
    // gives up the one idle the longest. Nothing happens to a session that
    // has left the table.
    void Renew(TSession& session, std::string id, std::string token);
    // Ends the session unless it has ended already.
    void End(TSession& session) noexcept;

    std::size_t Count() const;
    // Ends every session idle for the time-out and serving no request;
    // returns how many ended.
    std::size_t Sweep();

  protected:
    friend class TSessionTicket;
    using Ended = std::vector<SessionPtr>;  // freed by the caller, outside the lock
    // Requests waiting for a session the store loads.
    struct TWaiting {
        TRequest Request;
        TReply Reply;
    };

    // Takes out every session, each marked ended, with the requests waiting
    // for loads; the caller frees them outside the lock.
    void TakeAll(std::map<std::string, SessionPtr, std::less<>>& sessions,
                 std::unordered_map<std::string, std::vector<TWaiting>>& waiting) noexcept;

    // The caller holds lock_ for these.
    bool IsExpired(const TSession& session, rtl::MonoTime now) const;
    // tombstone: with a store, the session's entry there ends too.
    void EndLocked(TSession& session, Ended& ended, bool tombstone = true);
    // Puts a session in its client's list of its kind (last, as the one idle
    // the shortest), or takes it out.
    void CountLocked(TSession& session);
    void UncountLocked(TSession& session);
    void TakeExpiredLocked(rtl::MonoTime now, Ended& ended);
    // At the session cap: ends a session to make room for one of client's, by
    // the order TServerLimits::MaxSessions states; false when none may end.
    bool MakeRoomLocked(const std::string& client, Ended& ended);
    void SetStoreKeyLocked(TSession& session);

    const TServerLimits& limits_;
    const rtl::Clock& clock_;
    const std::chrono::milliseconds timeout_;
    TSessionStore* const store_;

    mutable std::mutex listLock_;
    std::map<std::string, SessionPtr, std::less<>> sessions_;
    // With a session store: sessions by their key there, and the requests
    // waiting for a load, by key.
    std::unordered_map<std::string, TSession*> byStoreKey_;
    std::unordered_map<std::string, std::vector<TWaiting>> loading_;

  private:
    void Release(TSession& session) noexcept;

    // Sessions with no request, in the order their last request ended.
    std::list<TSession*> idleAnonymous_;
    std::list<TSession*> idleLoggedIn_;
    // What each client holds, each list the session idle the longest first.
    struct TClientShare {
        std::list<TSession*> anonymous;  // never logged in
        std::list<TSession*> loggedIn;
        std::size_t Total() const { return anonymous.size() + loggedIn.size(); }
    };
    std::unordered_map<std::string, TClientShare> clients_;
};

}  // namespace web
