#include "platform/web/session/sessiontable.h"

#include <algorithm>
#include <new>

#include "platform/web/session/hashtable.h"
#include "platform/web/session/store.h"

namespace web {

TSessionTicket::TSessionTicket(TSessionTable& table, std::shared_ptr<TSession> session)
    : table_(&table), session_(std::move(session)) {
    ++session_->Requests;
}

TSessionTicket& TSessionTicket::operator=(TSessionTicket&& other) noexcept {
    if (this != &other) {
        Reset();
        table_ = other.table_;
        session_ = std::move(other.session_);
    }
    return *this;
}

TSessionTicket::~TSessionTicket() {
    Reset();
}

void TSessionTicket::Reset() noexcept {
    if (session_) {
        table_->Release(*session_);
        session_.reset();
    }
}

TSessionTable::TSessionTable(const TServerLimits& limits, const rtl::Clock& clock,
                             std::chrono::milliseconds timeout, TSessionStore* store)
    : limits_(limits), clock_(clock), timeout_(timeout), store_(store) {}

bool TSessionTable::IsExpired(const TSession& s, rtl::MonoTime now) const {
    return s.Requests == 0 && now - s.LastEnd >= timeout_;
}

TSessionTable::TEntry TSessionTable::Enter(const std::string& id) {
    if (id.empty())
        return rtl::Fail(TNoEntry::Unknown);
    Ended ended;  // freed after the lock: it is declared before the guard
    const std::scoped_lock guard(listLock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end())
        return rtl::Fail(TNoEntry::Unknown);
    TSession& s = *it->second;
    if (IsExpired(s, clock_.Monotonic())) {
        EndLocked(s, ended);
        return rtl::Fail(TNoEntry::Unknown);
    }
    if (s.Requests >= limits_.MaxRequestsPerSession)
        return rtl::Fail(TNoEntry::Busy);
    if (s.Idle) {
        (s.LoggedIn ? idleLoggedIn_ : idleAnonymous_).erase(s.IdleAt);
        s.Idle = false;
    }
    return TSessionTicket(*this, it->second);
}

void TSessionTable::Release(TSession& s) noexcept {
    const std::scoped_lock guard(listLock_);
    --s.Requests;
    s.LastEnd = clock_.Monotonic();
    if (s.Requests == 0 && !s.Ended.load()) {
        if (const auto at = clients_.find(s.Address); s.Counted && at != clients_.end()) {
            auto& mine = s.LoggedIn ? at->second.loggedIn : at->second.anonymous;
            mine.splice(mine.end(), mine, s.AddressAt);
        }
        auto& idle = s.LoggedIn ? idleLoggedIn_ : idleAnonymous_;
        try {
            s.IdleAt = idle.insert(idle.end(), &s);
            s.Idle = true;
        } catch (const std::bad_alloc&) {
            // Out of memory: the session stays out of the idle order and ends with the server.
        }
    }
}

TSessionTicket TSessionTable::Admit(const SessionPtr& s) {
    // Both are let go after the lock, on every way out.
    TSessionTicket ticket;
    Ended ended;
    const std::scoped_lock guard(listLock_);
    const auto now = clock_.Monotonic();
    auto mine = clients_.find(s->Address);
    if (mine != clients_.end() &&
        mine->second.anonymous.size() >= limits_.MaxAnonymousSessionsPerAddress) {
        EndLocked(*mine->second.anonymous.front(), ended);
    }
    if (sessions_.size() >= limits_.MaxSessions)
        TakeExpiredLocked(now, ended);
    if (sessions_.size() >= limits_.MaxSessions)
        MakeRoomLocked(s->Address, ended);
    if (sessions_.size() >= limits_.MaxSessions)
        return {};
    CountLocked(*s);
    try {
        sessions_.emplace(s->Id, s);
    } catch (...) {
        UncountLocked(*s);
        throw;
    }
    ticket = TSessionTicket(*this, s);
    if (store_ != nullptr)
        SetStoreKeyLocked(*s);
    return ticket;
}

namespace {

// The session of the list idle the longest that is not serving a request.
TSession* LongestIdle(const std::list<TSession*>& sessions, const TSession* besides = nullptr) {
    for (TSession* s : sessions) {
        if (s->Requests == 0 && s != besides)
            return s;
    }
    return nullptr;
}

}  // namespace

void TSessionTable::Renew(TSession& s, std::string fresh, std::string token) {
    Ended ended;  // freed after the lock
    const std::scoped_lock guard(listLock_);
    auto it = sessions_.find(s.Id);
    if (it == sessions_.end())
        return;
    auto node = sessions_.extract(it);
    node.key() = fresh;
    s.Id = std::move(fresh);
    s.Token = std::move(token);
    sessions_.insert(std::move(node));
    UncountLocked(s);
    s.LoggedIn = true;
    try {
        CountLocked(s);
    } catch (const std::bad_alloc&) {
        // No room to count it: it goes uncounted, as it is served.
    }
    // A client past its share of logged-in sessions gives up the one
    // idle the longest.
    if (const auto at = clients_.find(s.Address);
        at != clients_.end() &&
        at->second.loggedIn.size() > limits_.MaxLoggedInSessionsPerAddress) {
        const auto& mine = at->second.loggedIn;
        TSession* oldest = LongestIdle(mine, &s);
        if (oldest == nullptr)
            oldest = mine.front() != &s ? mine.front() : nullptr;
        if (oldest != nullptr)
            EndLocked(*oldest, ended);
    }
    if (store_ != nullptr) {
        s.Changed = true;
        SetStoreKeyLocked(s);
    }
}

void TSessionTable::End(TSession& s) noexcept {
    Ended ended;
    const std::scoped_lock guard(listLock_);
    if (!s.Ended.load())
        EndLocked(s, ended);
}

void TSessionTable::CountLocked(TSession& s) {
    if (s.Counted)
        return;
    TClientShare& mine = clients_[s.Address];
    auto& list = s.LoggedIn ? mine.loggedIn : mine.anonymous;
    s.AddressAt = list.insert(list.end(), &s);
    s.Counted = true;
}

void TSessionTable::UncountLocked(TSession& s) {
    if (!s.Counted)
        return;
    auto at = clients_.find(s.Address);
    (s.LoggedIn ? at->second.loggedIn : at->second.anonymous).erase(s.AddressAt);
    if (at->second.Total() == 0)
        EraseAndShrink(clients_, at);
    s.Counted = false;
}

void TSessionTable::EndLocked(TSession& s, Ended& ended, bool tombstone) {
    if (store_ != nullptr && !s.StoreKey.empty()) {
        byStoreKey_.erase(s.StoreKey);
        if (tombstone && s.Copy) {
            std::uint64_t fence = 0;
            {
                const std::scoped_lock copy(s.Copy->Lock);
                fence = s.Copy->Fence;
            }
            store_->End(s.StoreKey, fence);
        }
    }
    if (s.Idle) {
        (s.LoggedIn ? idleLoggedIn_ : idleAnonymous_).erase(s.IdleAt);
        s.Idle = false;
    }
    UncountLocked(s);
    s.Ended = true;
    auto it = sessions_.find(s.Id);
    if (it != sessions_.end()) {
        ended.push_back(std::move(it->second));
        sessions_.erase(it);
    }
}

bool TSessionTable::MakeRoomLocked(const std::string& client, Ended& ended) {
    const auto mine = clients_.find(client);
    // The client holding the most; the new session's own when it holds as many.
    const TClientShare* top = mine != clients_.end() ? &mine->second : nullptr;
    std::size_t most = top != nullptr ? top->Total() : 0;
    for (const auto& [key, share] : clients_) {
        if (share.Total() > most) {
            top = &share;
            most = share.Total();
        }
    }
    const std::size_t clients = clients_.size() + (mine == clients_.end() ? 1 : 0);
    const std::size_t evenShare = std::max<std::size_t>(1, limits_.MaxSessions / clients);
    const bool topIsMine = mine != clients_.end() && top == &mine->second;
    auto end = [&](TSession* s) {
        if (s == nullptr)
            return false;
        EndLocked(*s, ended);
        return true;
    };
    if (top != nullptr && (topIsMine || most > evenShare) && end(LongestIdle(top->anonymous)))
        return true;
    if (end(idleAnonymous_.empty() ? nullptr : idleAnonymous_.front()))
        return true;
    return top != nullptr && most > evenShare && end(LongestIdle(top->loggedIn));
}

void TSessionTable::TakeExpiredLocked(rtl::MonoTime now, Ended& ended) {
    for (auto* idle : {&idleAnonymous_, &idleLoggedIn_}) {
        while (!idle->empty() && IsExpired(*idle->front(), now)) EndLocked(*idle->front(), ended);
    }
}

void TSessionTable::SetStoreKeyLocked(TSession& s) {
    if (!s.StoreKey.empty())
        byStoreKey_.erase(s.StoreKey);
    s.StoreKey = store_->KeyOf(s.Id);
    byStoreKey_[s.StoreKey] = &s;
}

std::size_t TSessionTable::Count() const {
    const std::scoped_lock guard(listLock_);
    return sessions_.size();
}

std::size_t TSessionTable::Sweep() {
    Ended ended;
    {
        const std::scoped_lock guard(listLock_);
        TakeExpiredLocked(clock_.Monotonic(), ended);
    }
    return ended.size();  // the sessions are freed as it returns, outside the lock
}

void TSessionTable::TakeAll(
    std::map<std::string, SessionPtr, std::less<>>& sessions,
    std::unordered_map<std::string, std::vector<TWaiting>>& waiting) noexcept {
    const std::scoped_lock guard(listLock_);
    sessions.swap(sessions_);
    byStoreKey_.clear();
    waiting.swap(loading_);
    idleAnonymous_.clear();
    idleLoggedIn_.clear();
    clients_.clear();
    for (auto& [id, s] : sessions) {
        s->Ended = true;
        s->Idle = false;
        s->Counted = false;
    }
}

}  // namespace web
