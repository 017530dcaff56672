// The site's side of the session store: a change stored before its answer
// leaves, a session handed over from the store, the copies checked after a
// gap in the announcements, and the writes the store could not take.
#include <chrono>
#include <cstdio>
#include <exception>
#include <new>

#include "platform/web/service/log.h"
#include "platform/web/session/formstate.h"
#include "platform/web/session/site.h"
#include "platform/web/session/snapshot.h"
#include "platform/web/session/store.h"

namespace web {
namespace {

std::int64_t WallMs(const rtl::Clock& clock) {
    return clock.Now().time_since_epoch().count();
}

}  // namespace

void TSite::StartStore() {
    if (store_ == nullptr)
        return;
    const auto lifetime = timeout_ + std::chrono::minutes(5);
    store_->SetLifetimes(lifetime, lifetime * 2);
    store_->SetHooks([this](const std::string& key) { TakenElsewhere(key); },
                     [this](bool all) { Rewrite(all); });
}

void TSite::StopStore() noexcept {
    if (store_ == nullptr)
        return;
    store_->SetHooks({}, {});
    store_->Stop();
}

const TSession& TSite::Pristine() {
    const std::scoped_lock guard(pristineLock_);
    if (!pristine_) {
        auto s =
            std::make_unique<TSession>(std::string(), std::string(), rtl::String(), std::string());
        StartPage(*s);
        pristine_ = std::move(s);
    }
    return *pristine_;
}

std::optional<std::string> TSite::Snapshot(TSession& s) {
    TSessionSnapshot snap;
    snap.Token = s.Token;
    snap.LoggedIn = s.LoggedIn;
    snap.LastRequestMs = WallMs(clock_);
    snap.Ip = s.App.IP();
    snap.Messages = s.Messages();
    const TIWAppForm& form = *s.Form();
    snap.FormName = form.Name;
    const TSession& pristine = Pristine();
    if (pristine.App.ActiveForm() == nullptr || pristine.App.ActiveForm()->Name != form.Name)
        return std::nullopt;  // a page other than the first: kept here only
    // The records' buffers are kept on each thread from one snapshot to the
    // next, so that they do not grow from nothing every time.
    thread_local std::string formRoom, dataRoom;
    TStateWriter formState(std::move(formRoom));
    SaveFormState(form, *pristine.App.ActiveForm(), formState);
    snap.Form = formState.Take();
    TStateWriter focus;
    SaveFormFocus(form, focus);
    snap.Focus = focus.Take();
    if (s.App.Data) {
        TStateWriter data(std::move(dataRoom));
        s.App.Data->SaveState(data);
        snap.Data = data.Take();
    }
    std::optional<std::string> out = EncodeSnapshot(snap);
    formRoom = std::move(snap.Form);
    dataRoom = std::move(snap.Data);
    return out;
}

void TSite::Keep(const SessionPtr& s, std::function<void()> send) noexcept {
    std::optional<std::string> plain;
    try {
        s->Changed = false;
        if (!s->Ended.load() && s->Copy && s->Form())
            plain = Snapshot(*s);
        if (!plain)
            store_->CountLocalOnly();
    } catch (const std::exception&) {
        // No snapshot (no room, a control whose state cannot be written): local only.
        plain.reset();
        store_->CountLocalOnly();
    }
    if (!plain) {
        send();
        return;
    }
    try {
        std::string key;
        {
            const std::scoped_lock guard(listLock_);
            key = s->StoreKey;
        }
        TStoreCopy& c = *s->Copy;
        auto snapshot = std::make_shared<const std::string>(std::move(*plain));
        std::string from;
        std::uint64_t fence = 0;
        std::uint64_t seq = 0;
        {
            const std::scoped_lock guard(c.Lock);
            c.Plain = snapshot;
            c.SnapshotMs = WallMs(clock_);
            seq = ++c.Seq;
            fence = c.Fence;
            if (!c.Key.empty() && c.Key != key)
                from = c.Key;
        }
        std::weak_ptr<TSession> weak = s;
        store_->Write(key, std::move(from), fence, seq, std::move(snapshot), std::move(send),
                      [this, weak, key, seq](TWriteResult r) { Settled(weak, key, seq, r); });
    } catch (const std::exception&) {
        // Out of memory: the answer goes without the store.
        send();
    }
}

void TSite::Touch(TSession& s) {
    if (!s.Copy || s.Changed)
        return;
    constexpr std::int64_t kRefreshMs = 60'000;
    const std::scoped_lock guard(s.Copy->Lock);
    if (WallMs(clock_) - s.Copy->SnapshotMs >= kRefreshMs)
        s.Changed = true;
}

void TSite::Settled(const std::weak_ptr<TSession>& weak, const std::string& key, std::uint64_t seq,
                    TWriteResult result) noexcept {
    const SessionPtr s = weak.lock();
    if (!s || !s->Copy)
        return;
    TStoreCopy& c = *s->Copy;
    bool lost = false;
    {
        const std::scoped_lock guard(c.Lock);
        switch (result) {
            case TWriteResult::Stored:
                c.Key = key;
                if (c.Seq == seq && c.Unstored) {
                    c.Unstored = false;
                    --unstored_;
                }
                break;
            case TWriteResult::Stale:
                break;
            case TWriteResult::Fenced:
            case TWriteResult::Ended:
                lost = true;
                break;
            case TWriteResult::Refused:
            case TWriteResult::Failed:
                if (!c.Unstored) {
                    c.Unstored = true;
                    ++unstored_;
                }
                break;
        }
        if (lost && c.Unstored) {
            c.Unstored = false;
            --unstored_;
        }
    }
    if (!lost)
        return;
    // Another instance holds the session now (or it ended there): this copy
    // is dropped, and the entry left as it is.
    log::Event(log::Level::Warn, "session_moved",
               {{"reason", result == TWriteResult::Fenced ? "fenced" : "ended"}});
    Ended ended;
    const std::scoped_lock guard(listLock_);
    if (!s->Ended.load())
        EndLocked(*s, ended, false);
}

void TSite::TakenElsewhere(const std::string& key) noexcept {
    Ended ended;
    const std::scoped_lock guard(listLock_);
    auto it = byStoreKey_.find(key);
    if (it == byStoreKey_.end())
        return;
    TSession& s = *it->second;
    // A session serving a request here is left to its write, which the raised
    // fence refuses.
    if (s.Requests == 0 && !s.Ended.load())
        EndLocked(s, ended, false);
}

void TSite::Load(const std::string& id, TRequest& request, TReply& reply) {
    const std::string key = store_->KeyOf(id);
    bool arrived = false;
    {
        const std::scoped_lock guard(listLock_);
        // A load that ended since this request looked has put the session in
        // the list: the request goes on with it rather than taking it again.
        arrived = sessions_.count(id) != 0;
        if (!arrived) {
            auto& waiting = loading_[key];
            if (waiting.size() >= options_.Limits.MaxRequestsPerSession) {
                TRequest flags;
                flags.Secure = request.Secure;
                Send(reply, flags, BusyResponse());
                return;
            }
            waiting.push_back({std::move(request), std::move(reply)});
            if (waiting.size() > 1)
                return;  // one load for every request that waits for it
        }
    }
    if (arrived) {
        Resume(std::move(request), std::move(reply));
        return;
    }
    store_->Take(key, [this, key, id](TLoadResult r) { Loaded(key, id, std::move(r)); });
}

void TSite::Loaded(const std::string& key, const std::string& id, TLoadResult&& r) noexcept {
    if (queue_.Stopping())
        return;
    SessionPtr made;
    if (r.Result == TLoadResult::Kind::Found) {
        std::string address;
        {
            const std::scoped_lock guard(listLock_);
            auto it = loading_.find(key);
            if (it != loading_.end() && !it->second.empty())
                address = ClientOf(it->second.front().Request.PeerIp,
                                   options_.Limits.ClientPrefixV6);
        }
        try {
            made = Restore(id, key, r, address);
        } catch (...) {
            // Boundary: the application's form is made again here, inside the
            // store's callback, which lets nothing through; it is then unknown.
            made.reset();
        }
    }
    std::vector<TWaiting> waiting;
    {
        // The session is in the list before the load is over, so that a
        // request that comes now finds it rather than loading it again.
        Ended ended;
        const std::scoped_lock guard(listLock_);
        auto it = loading_.find(key);
        if (it != loading_.end()) {
            waiting = std::move(it->second);
            loading_.erase(it);
        }
        if (made && sessions_.size() >= options_.Limits.MaxSessions)
            TakeExpiredLocked(clock_.Monotonic(), ended);
        if (made && sessions_.size() < options_.Limits.MaxSessions && sessions_.count(id) == 0) {
            sessions_.emplace(id, made);
            SetStoreKeyLocked(*made);
            CountLocked(*made);
            made->LastEnd = clock_.Monotonic();
        }
    }
    // Each request goes on as if it had come now, on a worker where there are.
    for (TWaiting& w : waiting) {
        auto moved = std::make_shared<TWaiting>(std::move(w));
        bool posted = false;
        if (workers_ != nullptr) {
            try {
                posted = workers_->Post(
                    [this, moved] { Resume(std::move(moved->Request), std::move(moved->Reply)); });
            } catch (const std::exception&) {
                posted = false;  // no room, or a worker that could not start
            }
        }
        if (!posted)
            Resume(std::move(moved->Request), std::move(moved->Reply));
    }
}

TSite::SessionPtr TSite::Restore(const std::string& id, const std::string& key, TLoadResult& r,
                                 const std::string& address) {
    std::optional<TSessionSnapshot> snap = DecodeSnapshot(r.Plain);
    if (!snap) {
        store_->CountUnreadable();
        log::Event(log::Level::Warn, "session_unopened", {{"reason", "unknown_format"}});
        return nullptr;
    }
    // The idle end holds across instances: judged by this instance's clock.
    const std::int64_t idleMs = WallMs(clock_) - snap->LastRequestMs;
    if (idleMs >= std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()) {
        store_->End(key, r.Fence);
        return nullptr;
    }
    auto s = std::make_shared<TSession>(id, std::move(snap->Token), std::move(snap->Ip), address);
    StartPage(*s);
    if (s->Form()->Name != snap->FormName)
        return nullptr;
    TStateReader form(snap->Form);
    LoadFormState(*s->Form(), form);
    form.End();
    if (!snap->Focus.empty()) {
        TStateReader focus(snap->Focus);
        LoadFormFocus(*s->Form(), focus);
        focus.End();
    }
    if (s->App.Data) {
        TStateReader data(snap->Data);
        s->App.Data->LoadState(data);
        data.End();
    }
    s->Messages() = std::move(snap->Messages);
    s->LoggedIn = snap->LoggedIn;
    s->Copy = std::make_shared<TStoreCopy>();
    s->Copy->Key = key;
    s->Copy->Fence = r.Fence;
    s->Copy->Seq = r.Seq;
    s->Copy->Plain = std::make_shared<const std::string>(std::move(r.Plain));
    s->Copy->CheckedGap = store_->Gap();
    return s;
}

void TSite::Verify(TSessionTicket ticket, TRequest& request, TReply& reply) {
    const SessionPtr s = ticket.Session();
    std::string key;
    {
        const std::scoped_lock guard(listLock_);
        key = s->StoreKey;
    }
    const std::uint64_t gap = store_->Gap();
    auto moved = std::make_shared<TWaiting>(TWaiting{std::move(request), std::move(reply)});
    auto held = std::make_shared<TSessionTicket>(std::move(ticket));
    store_->Check(key, [this, s, gap, moved, held](TEntryState e) {
        bool stale = false;
        {
            const std::scoped_lock guard(s->Copy->Lock);
            if (e.Answered) {
                stale = e.Ended || (e.Present && e.Fence > s->Copy->Fence);
                if (!stale)
                    s->Copy->CheckedGap = gap;
            }
        }
        *held = TSessionTicket();
        if (stale) {
            // Taken over through the gap: this copy goes, and the store's is loaded.
            Ended ended;
            const std::scoped_lock guard(listLock_);
            if (!s->Ended.load())
                EndLocked(*s, ended, false);
        }
        bool posted = false;
        if (workers_ != nullptr) {
            try {
                posted = workers_->Post([this, moved, stale] {
                    Resume(std::move(moved->Request), std::move(moved->Reply), !stale);
                });
            } catch (const std::exception&) {
                posted = false;  // no room, or a worker that could not start
            }
        }
        if (!posted)
            Resume(std::move(moved->Request), std::move(moved->Reply), !stale);
    });
}

std::size_t TSite::Unstored() const {
    if (store_ == nullptr)
        return 0;
    std::vector<std::shared_ptr<TStoreCopy>> copies;
    {
        const std::scoped_lock guard(listLock_);
        copies.reserve(sessions_.size());
        for (const auto& [id, s] : sessions_) {
            if (s->Copy)
                copies.push_back(s->Copy);
        }
    }
    std::size_t unstored = 0;
    for (const auto& c : copies) {
        const std::scoped_lock guard(c->Lock);
        unstored += c->Unstored ? 1 : 0;
    }
    return unstored;
}

void TSite::Rewrite(bool all) noexcept {
    if (!all && unstored_.load() == 0)
        return;
    std::vector<std::pair<SessionPtr, std::string>> todo;
    try {
        const std::scoped_lock guard(listLock_);
        todo.reserve(sessions_.size());
        for (auto& [id, s] : sessions_) {
            if (s->Copy)
                todo.emplace_back(s, s->StoreKey);
        }
    } catch (const std::bad_alloc&) {
        return;  // no room for the list: the next sweep tries again
    }
    for (auto& [s, storeKey] : todo) {
        const std::string& key = storeKey;  // clang 14 captures no structured binding
        TStoreCopy& c = *s->Copy;
        std::shared_ptr<const std::string> plain;
        std::string from;
        std::uint64_t fence = 0;
        std::uint64_t seq = 0;
        {
            const std::scoped_lock guard(c.Lock);
            if (!c.Plain || (!all && !c.Unstored))
                continue;
            plain = c.Plain;
            seq = ++c.Seq;
            fence = c.Fence;
            if (!c.Key.empty() && c.Key != key)
                from = c.Key;
            if (all && !c.Unstored) {
                c.Unstored = true;
                ++unstored_;
            }
        }
        std::weak_ptr<TSession> weak = s;
        store_->Write(
            key, std::move(from), fence, seq, std::move(plain), [] {},
            [this, weak, key, seq](TWriteResult r) { Settled(weak, key, seq, r); });
    }
}

}  // namespace web
