#include "platform/web/session/site.h"

#include <algorithm>
#include <cstdio>
#include <list>
#include <new>
#include <optional>
#include <shared_mutex>
#include <typeinfo>

#include "embedded/velmora_web_css.h"
#include "embedded/velmora_web_js.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/random.h"
#include "platform/web/form/dispatch.h"
#include "platform/web/form/post.h"
#include "platform/web/form/render.h"
#include "platform/web/http/files.h"
#include "platform/web/internal.h"
#include "platform/web/session/hashtable.h"
#include "platform/web/session/store.h"

namespace web {
namespace {

constexpr std::size_t kIdBytes = 16;  // 128 bits from the OS random source
constexpr char kCookieName[] = "sid";

std::string RandomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    rtl::SecureRandomBytes(raw.data(), raw.size());
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool IsIdShaped(std::string_view v) {
    return v.size() == kIdBytes * 2 && std::all_of(v.begin(), v.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The session id the Cookie header(s) name; empty when there is none, when
// it is not shaped as an id, or when several sid cookies came (which one the
// browser meant cannot be told, so none is taken).
std::string SessionIdIn(std::string_view header) {
    std::string_view found;
    int count = 0;
    while (!header.empty()) {
        const std::size_t end = header.find(';');
        std::string_view part = header.substr(0, end);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
            part.remove_prefix(1);
        const std::size_t eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == kCookieName) {
            found = part.substr(eq + 1);
            ++count;
        }
        if (end == std::string_view::npos)
            break;
        header.remove_prefix(end + 1);
    }
    if (count != 1 || !IsIdShaped(found))
        return {};
    return std::string(found);
}

bool SameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

std::string SessionCookie(const std::string& id) {
    constexpr std::string_view kAttributes = "; HttpOnly; SameSite=Strict; Path=/";
    std::string cookie;
    cookie.reserve(sizeof kCookieName + id.size() + kAttributes.size());
    cookie += kCookieName;
    cookie += '=';
    cookie += id;
    cookie += kAttributes;
    return cookie;
}

// The origin (scheme://host[:port]) of an absolute http(s) URL, for the CSP.
std::string OriginOf(std::string_view url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    const std::string_view s = url.substr(0, scheme);
    if (s != "http" && s != "https")
        return {};
    std::size_t end = url.find('/', scheme + 3);
    std::string origin(url.substr(0, end));
    // Only characters of a host and port: nothing that could end the header value.
    for (char c : origin.substr(scheme + 3)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' ||
                        c == ']';
        if (!ok)
            return {};
    }
    return origin;
}

std::string_view PathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

}  // namespace

void AddStandardHeaders(TResponse& r) {
    constexpr std::string_view kBefore =
        "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'";
    constexpr std::string_view kAfter =
        "; img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
    std::string policy;
    policy.reserve(kBefore.size() + 1 + r.StyleOrigin.size() + kAfter.size());
    policy += kBefore;
    if (!r.StyleOrigin.empty()) {
        policy += ' ';
        policy += r.StyleOrigin;
    }
    policy += kAfter;
    r.Headers.reserve(r.Headers.size() + 4);
    r.Headers.emplace_back("Cache-Control", "no-store");
    r.Headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.Headers.emplace_back("Referrer-Policy", "no-referrer");
    r.Headers.emplace_back("Content-Security-Policy", std::move(policy));
}

namespace {

struct NoticeLookSlot {
    std::shared_mutex lock;
    std::string heading;
    std::string styleSheet;      // the application's
    std::string filesURL = "/";  // where the platform's own style sheet is
};

NoticeLookSlot& NoticeLookSetting() {
    static NoticeLookSlot slot;
    return slot;
}

// Where the platform's own style sheet is served: a site's internal files URL.
void SetNoticeFilesURL(std::string url) {
    NoticeLookSlot& slot = NoticeLookSetting();
    const std::unique_lock guard(slot.lock);
    slot.filesURL = std::move(url);
}

}  // namespace

void SetNoticeLook(std::string heading, std::string styleSheetURL) {
    NoticeLookSlot& slot = NoticeLookSetting();
    const std::unique_lock guard(slot.lock);
    slot.heading = std::move(heading);
    slot.styleSheet = std::move(styleSheetURL);
}

TResponse ErrorResponse(int status, std::string_view title, std::string_view text,
                        std::string_view linkText) {
    TResponse r;
    r.Status = status;
    r.ContentType = "text/html; charset=UTF-8";
    TNoticeLook look;
    {
        NoticeLookSlot& slot = NoticeLookSetting();
        const std::shared_lock guard(slot.lock);
        look.Heading = slot.heading;
        look.StyleSheets.push_back(slot.filesURL + "velmora-web.css");
        if (!slot.styleSheet.empty()) {
            look.StyleSheets.push_back(slot.styleSheet);
            r.StyleOrigin = OriginOf(slot.styleSheet);
        }
    }
    r.Body = RenderNotice(look, title, text, linkText, "/");
    AddStandardHeaders(r);
    return r;
}

TSessionTicket& TSessionTicket::operator=(TSessionTicket&& other) noexcept {
    if (this != &other) {
        Reset();
        site_ = other.site_;
        session_ = std::move(other.session_);
    }
    return *this;
}

TSessionTicket::~TSessionTicket() {
    Reset();
}

void TSessionTicket::Reset() noexcept {
    if (session_) {
        site_->Release(*session_);
        session_.reset();
    }
}

TSite::TSite(TIWServerControllerBase& controller, const TServerOptions& options,
             TWorkerPool* workers, net::TLoopTasks* tasks)
    : controller_(controller),
      options_(options),
      clock_(options.Clock != nullptr ? *options.Clock : rtl::SystemClock()),
      workers_(workers),
      tasks_(tasks),
      timeout_(std::chrono::minutes(controller.Settings.SessionTimeout)),
      readiness_(options.ReadinessProbe, clock_),
      store_(options.SessionStore.get()) {
    SetNoticeFilesURL(controller.Settings.InternalFilesURL);
    StartStore();
}

TSite::~TSite() {
    StopStore();
    EndAllSessions();
}

void TSite::Log(const std::string& line) noexcept {
    try {
        if (options_.Log) {
            options_.Log(line);
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    } catch (...) {
        // Nothing more can be said about it.
    }
}

TResponse TSite::Failure(std::string_view route, std::string_view kind, const char* type) noexcept {
    try {
        Log("event=request_failed route=" + std::string(route) + " error=" + std::string(kind) +
            (type != nullptr ? " type=" + std::string(type) : std::string()));
    } catch (...) {
        std::fputs("event=request_failed\n", stderr);
    }
    try {
        return ErrorResponse(500, "Something went wrong",
                             "The server could not complete this request. Go back to the page "
                             "and try again.");
    } catch (...) {
        TResponse bare;  // allocates nothing
        bare.Status = 500;
        return bare;
    }
}

template <class F>
TResponse TSite::Guarded(std::string_view route, F&& serve) noexcept {
    try {
        return serve();
    } catch (const std::bad_alloc& e) {
        return Failure(route, "allocation_failure", typeid(e).name());
    } catch (const std::exception& e) {
        return Failure(route, "exception", typeid(e).name());
    } catch (...) {
        return Failure(route, "unknown_exception", nullptr);
    }
}

void TSite::Send(const TReply& reply, const TRequest& request, TResponse&& r) noexcept {
    // Every 503 says when to come back, whichever part of the site made it.
    if (r.Status == 503 && std::none_of(r.Headers.begin(), r.Headers.end(),
                                        [](const auto& h) { return h.first == "Retry-After"; })) {
        try {
            r.Headers.emplace_back("Retry-After", "5");
        } catch (...) {
            // The answer goes without it.
        }
    }
    if (request.Secure) {
        try {
            for (auto& [name, value] : r.Headers) {
                if (name == "Set-Cookie")
                    value += "; Secure";
            }
        } catch (...) {
            // Without room to mark it, the cookie is not sent at all.
            std::erase_if(r.Headers, [](const auto& h) { return h.first == "Set-Cookie"; });
        }
    }
    reply(std::move(r));
}

void TSite::Submit(TRequest request, TReply reply) noexcept {
    std::optional<TResponse> answer;
    const bool secure = request.Secure;
    TResponse r = Guarded("request", [&]() -> TResponse {
        answer = Dispatch(request, reply);
        return {};
    });
    if (answer) {
        TRequest flags;
        flags.Secure = secure;
        Send(reply, flags, std::move(*answer));
    } else if (r.Status == 500 && reply) {
        // Dispatch failed before the request reached its session.
        reply(std::move(r));
    }
}

TResponse TSite::Handle(const TRequest& request) {
    std::optional<TResponse> answer;
    Submit(request, [&answer](TResponse&& r) { answer = std::move(r); });
    if (!answer)
        return Failure("request", "no_answer", nullptr);
    return std::move(*answer);
}

void TSite::Resume(TRequest request, TReply reply, bool resolved) noexcept {
    std::optional<TResponse> answer;
    const bool secure = request.Secure;
    TResponse r = Guarded("request", [&]() -> TResponse {
        answer = Dispatch(request, reply, resolved);
        return {};
    });
    TRequest flags;
    flags.Secure = secure;
    if (answer)
        Send(reply, flags, std::move(*answer));
    else if (r.Status == 500 && reply)
        Send(reply, flags, std::move(r));
}

std::optional<TResponse> TSite::Dispatch(TRequest& request, TReply& reply, bool resolved) {
    if (const std::string_view path = PathOf(request.Target);
        (path == "/healthz" || path == "/readyz") &&
        (request.Method == "GET" || request.Method == "HEAD")) {
        const bool head = request.Method == "HEAD";
        if (path == "/healthz") {
            TResponse r = HealthResponse(health_.load());
            r.NoBody = head;
            return r;
        }
        // Only the operator's side learns why it is not ready.
        const bool tellWhy =
            IsLoopback(request.PeerIp) || options_.TrustedProxies.Contains(request.PeerIp);
        // Readiness may wait on a connect to the back end: a worker's work.
        auto ready = [this, head, tellWhy] {
            TResponse r = ReadyResponse(readiness_.Check(), tellWhy);
            r.NoBody = head;
            return r;
        };
        if (workers_ != nullptr && !TWorkerPool::OnWorker()) {
            auto shared = std::make_shared<TReply>(std::move(reply));
            if (workers_->Post([this, shared, ready] {
                    TResponse r = Guarded("health", ready);
                    Send(*shared, TRequest(), std::move(r));
                }))
                return std::nullopt;
            reply = std::move(*shared);  // stopping: answered here
        }
        return ready();
    }
    if (options_.Route) {
        if (auto r = options_.Route(request))
            return r;
    }
    const std::string_view path = PathOf(request.Target);
    if (request.Method != "GET" && request.Method != "POST") {
        TResponse r = ErrorResponse(405, "Method Not Allowed", "Only GET and POST are served.");
        r.Headers.emplace_back("Allow", "GET, POST");
        return r;
    }
    if (path != "/") {
        if (request.Method != "GET") {
            TResponse r = ErrorResponse(405, "Method Not Allowed", "Only GET is served here.");
            r.Headers.emplace_back("Allow", "GET");
            return r;
        }
        return File(std::string(path));
    }
    const bool event = request.Method == "POST";
    std::string id = SessionIdIn(request.Cookie);
    bool busy = false;
    TSessionTicket ticket = Enter(id, busy);
    if (busy)
        return BusyResponse();
    if (!ticket) {
        if (store_ != nullptr && !resolved && !id.empty()) {
            Load(id, request, reply);
            return std::nullopt;
        }
        if (event)
            return SessionEnded();
        SessionPtr made;
        TResponse r = NewSession(request, &made);
        if (!made || store_ == nullptr)
            return r;
        auto answer = std::make_shared<TResponse>(std::move(r));
        TRequest flags;
        flags.Secure = request.Secure;
        Keep(made, [answer, flags, reply = std::move(reply)] {
            Send(reply, flags, std::move(*answer));
        });
        return std::nullopt;
    }
    if (store_ != nullptr && !resolved) {
        const auto& copy = ticket.Session()->Copy;
        if (copy && copy->CheckedGap != store_->Gap()) {
            Verify(std::move(ticket), request, reply);
            return std::nullopt;
        }
    }
    // The node is made before anything is moved into it, so a failure here
    // leaves the request and its reply as they were.
    std::list<TSessionJob> batch;
    batch.emplace_back();
    TSessionJob& job = batch.front();
    job.CookieId = std::move(id);
    job.Event = event;
    job.Request = std::move(request);
    job.Reply = std::move(reply);
    job.Ticket = std::move(ticket);
    TSession& s = *job.Ticket.Session();
    {
        const std::scoped_lock guard(s.QueueLock);
        if (s.Running) {
            s.Pending.splice(s.Pending.end(), batch);
            ++waiting_;
            return std::nullopt;
        }
        s.Running = true;
    }
    Drive(std::move(batch));
    return std::nullopt;
}

void TSite::Drive(std::list<TSessionJob> batch) noexcept {
    const SessionPtr session = batch.front().Ticket.Session();
    TSession& s = *session;
    for (;;) {
        TSessionJob& job = batch.front();
        if (!job.Event) {
            Serve(job, false);
        } else if (!TakeEventPlace(s.Address)) {
            job.Ticket = TSessionTicket();
            job.Reply(Guarded("event", [] { return ServerBusyResponse(); }));
        } else if ((tasks_ != nullptr || workers_ != nullptr) && !TWorkerPool::OnWorker() &&
                   !net::TLoopTasks::InTask()) {
            // The event, with its claim on an event place, and the rest of the
            // session's queue go on as a task (here, until its exchange waits)
            // or on a worker.
            bool posted = false;
            try {
                auto moved = std::make_shared<std::list<TSessionJob>>(std::move(batch));
                auto serve = [this, moved, session] {
                    std::list<TSessionJob> b = std::move(*moved);
                    Serve(b.front(), true);
                    b.clear();
                    if (Next(*session, b))
                        Drive(std::move(b));
                };
                posted = tasks_ != nullptr ? tasks_->Start(std::move(serve))
                                           : workers_->Post(std::move(serve));
            } catch (...) {
                posted = false;
            }
            if (!posted) {
                GiveEventPlace(s.Address);
                if (!batch.empty())
                    batch.front().Reply(Failure("event", "allocation_failure", nullptr));
                batch.clear();
                Abandon(s);
            }
            return;
        } else {
            Serve(job, true);
        }
        batch.clear();  // its ticket is given back here, outside every lock
        if (!Next(s, batch))
            return;
    }
}

bool TSite::Next(TSession& s, std::list<TSessionJob>& batch) noexcept {
    std::list<TSessionJob> dropped;
    {
        const std::scoped_lock guard(s.QueueLock);
        if (!s.Pending.empty() && !stopping_) {
            batch.splice(batch.end(), s.Pending, s.Pending.begin());
            --waiting_;
            return true;
        }
        s.Running = false;
        waiting_ -= s.Pending.size();
        dropped.swap(s.Pending);
    }
    return false;  // when stopping, the queued requests go unanswered
}

void TSite::Abandon(TSession& s) noexcept {
    std::list<TSessionJob> dropped;
    {
        const std::scoped_lock guard(s.QueueLock);
        s.Running = false;
        waiting_ -= s.Pending.size();
        dropped.swap(s.Pending);
    }
}

void TSite::Serve(TSessionJob& job, bool claimed) noexcept {
    TResponse r = Guarded(job.Event ? "event" : "page", [&] { return Answer(job); });
    // With a store, a change is stored before its answer leaves.
    SessionPtr changed = job.Made ? std::move(job.Made) : job.Ticket.Session();
    if (store_ == nullptr || !changed || !changed->Changed)
        changed.reset();
    // The request ends before its answer leaves: once the browser has it, its
    // session is idle and its event place free.
    const SessionPtr session = job.Ticket.Session();
    job.Ticket = TSessionTicket();
    if (claimed)
        GiveEventPlace(session->Address);
    if (changed) {
        auto answer = std::make_shared<TResponse>(std::move(r));
        TRequest flags;
        flags.Secure = job.Request.Secure;
        Keep(changed, [answer, flags, reply = std::move(job.Reply)] {
            Send(reply, flags, std::move(*answer));
        });
        return;
    }
    Send(job.Reply, job.Request, std::move(r));
}

TResponse TSite::Answer(TSessionJob& job) {
    TSession& s = *job.Ticket.Session();
    // An event whose browser has closed its connection while it waited is
    // not run: nobody would see its answer, and its exchange would hold a
    // place others need.
    if (job.Event && job.Request.Client && job.Request.Client->Gone()) {
        TResponse r;
        r.Status = 499;
        r.Dropped = true;
        return r;
    }
    // A request that waited while a login renewed the id (or while the session
    // ended) is answered as for an unknown id: it never learns the new one.
    if (s.Ended.load() || s.Id != job.CookieId)
        return job.Event ? SessionEnded() : NewSession(job.Request, &job.Made);
    return job.Event ? Event(s, job.Request) : Page(s);
}

TResponse TSite::File(const std::string& path) {
    TResponse r;
    const std::string& files = controller_.Settings.InternalFilesURL;
    std::string_view bytes;
    std::string type;
    if (path.rfind(files, 0) == 0) {
        const std::string_view rest = std::string_view(path).substr(files.size());
        if (rest == "velmora.js") {
            bytes = embedded::velmora_web_js();
            type = "text/javascript; charset=UTF-8";
        } else if (rest == "velmora-web.css") {
            bytes = embedded::velmora_web_css();
            type = "text/css; charset=UTF-8";
        } else if (internal::FindPicture(rest, bytes)) {
            type = "image/gif";
        }
    }
    if (type.empty() && !FindBuiltInFile(path, bytes, type)) {
        return ErrorResponse(404, "Not found", "There is nothing at this address.");
    }
    r.ContentType = type;
    r.Body.assign(bytes.data(), bytes.size());
    AddStandardHeaders(r);
    return r;
}

bool TSite::TakeEventPlace(const std::string& client) noexcept {
    if (eventsRunning_.fetch_add(1) >= options_.Limits.MaxEventsRunning) {
        --eventsRunning_;
        return false;
    }
    try {
        const std::scoped_lock guard(eventsLock_);
        std::size_t& mine = eventsByClient_[client];
        if (mine < options_.Limits.MaxEventsPerAddress) {
            ++mine;
            return true;
        }
        if (mine == 0)
            eventsByClient_.erase(client);
    } catch (...) {
        // No room to count it: refused as busy.
    }
    --eventsRunning_;
    return false;
}

void TSite::GiveEventPlace(const std::string& client) noexcept {
    {
        const std::scoped_lock guard(eventsLock_);
        auto it = eventsByClient_.find(client);
        if (it != eventsByClient_.end() && --it->second == 0)
            EraseAndShrink(eventsByClient_, it);
    }
    --eventsRunning_;
}

bool TSite::IsExpired(const TSession& s, rtl::MonoTime now) const {
    return s.Requests == 0 && now - s.LastEnd >= timeout_;
}

TSessionTicket TSite::Enter(const std::string& id, bool& busy) {
    busy = false;
    if (id.empty())
        return {};
    Ended ended;
    const std::scoped_lock guard(listLock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end())
        return {};
    TSession& s = *it->second;
    if (IsExpired(s, clock_.Monotonic())) {
        EndLocked(s, ended);
        return {};
    }
    if (s.Requests >= options_.Limits.MaxRequestsPerSession) {
        busy = true;
        return {};
    }
    if (s.Idle) {
        (s.LoggedIn ? idleLoggedIn_ : idleAnonymous_).erase(s.IdleAt);
        s.Idle = false;
    }
    ++s.Requests;
    // `ended` is freed after the list lock: it is declared before the guard.
    return TSessionTicket(this, it->second);
}

void TSite::Release(TSession& s) noexcept {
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
        } catch (...) {
            // Out of memory: the session stays out of the idle order and ends with the server.
        }
    }
}

void TSite::CountLocked(TSession& s) {
    if (s.Counted)
        return;
    TClientShare& mine = clients_[s.Address];
    auto& list = s.LoggedIn ? mine.loggedIn : mine.anonymous;
    s.AddressAt = list.insert(list.end(), &s);
    s.Counted = true;
}

void TSite::UncountLocked(TSession& s) {
    if (!s.Counted)
        return;
    auto at = clients_.find(s.Address);
    (s.LoggedIn ? at->second.loggedIn : at->second.anonymous).erase(s.AddressAt);
    if (at->second.Total() == 0)
        EraseAndShrink(clients_, at);
    s.Counted = false;
}

void TSite::EndLocked(TSession& s, Ended& ended, bool tombstone) {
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

bool TSite::MakeRoomLocked(const std::string& client, Ended& ended) {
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
    const std::size_t evenShare = std::max<std::size_t>(1, options_.Limits.MaxSessions / clients);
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

void TSite::TakeExpiredLocked(rtl::MonoTime now, Ended& ended) {
    for (auto* idle : {&idleAnonymous_, &idleLoggedIn_}) {
        while (!idle->empty() && IsExpired(*idle->front(), now)) EndLocked(*idle->front(), ended);
    }
}

TResponse TSite::BusyResponse() {
    TResponse r = ErrorResponse(503, "Still busy",
                                "This session is still busy with an earlier request. "
                                "Please try again in a moment.");
    r.Headers.emplace_back("Retry-After", "5");
    return r;
}

TResponse TSite::ServerBusyResponse() {
    TResponse r =
        ErrorResponse(503, "Server busy", "The server is busy. Please try again in a moment.");
    r.Headers.emplace_back("Retry-After", "10");
    return r;
}

TResponse TSite::SessionEnded() {
    return ErrorResponse(410, "Session ended",
                         "Your session has ended. A session ends after a time without use, "
                         "or when the server restarts. Start again to log in once more.",
                         "Start again");
}

void TSite::FinishResponse(TSession& s, TResponse& r) {
    if (s.TakeRenewRequest()) {
        std::string fresh = RandomHex(kIdBytes);
        std::string token = RandomHex(kIdBytes);
        Ended ended;  // freed after the list lock
        const std::scoped_lock guard(listLock_);
        auto it = sessions_.find(s.Id);
        if (it != sessions_.end()) {
            auto node = sessions_.extract(it);
            node.key() = fresh;
            s.Id = std::move(fresh);
            s.Token = std::move(token);
            sessions_.insert(std::move(node));
            UncountLocked(s);
            s.LoggedIn = true;
            try {
                CountLocked(s);
            } catch (...) {
                // No room to count it: it goes uncounted, as it is served.
            }
            // A client past its share of logged-in sessions gives up the one
            // idle the longest.
            if (const auto at = clients_.find(s.Address);
                at != clients_.end() &&
                at->second.loggedIn.size() > options_.Limits.MaxLoggedInSessionsPerAddress) {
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
    }
    r.Headers.emplace_back("Set-Cookie", SessionCookie(s.Id));
}

TResponse TSite::RenderFor(TSession& s) {
    TResponse r;
    TRenderContext ctx;
    ctx.Token = s.Token;
    ctx.FilesURL = controller_.Settings.InternalFilesURL;
    ctx.LoadingAnimation = controller_.Settings.ShowLoadingAnimation;
    ctx.Alerts = &s.Messages();
    ctx.MaxEditLength = options_.Limits.MaxEditLength;
    r.ContentType = "text/html; charset=" + controller_.Settings.CharSet;
    r.Page = RenderPage(*s.Form(), ctx);
    r.StyleOrigin = OriginOf(s.Form()->StyleSheetURL);
    // Shown once: dropped only when the page that shows them is made.
    if (!s.Messages().empty())
        s.Changed = true;
    s.Messages().clear();
    return r;
}

TResponse TSite::Page(TSession& s) {
    if (store_ != nullptr)
        Touch(s);
    TResponse r = RenderFor(s);
    r.Headers.reserve(5);  // the cookie and the standard headers
    FinishResponse(s, r);
    AddStandardHeaders(r);
    return r;
}

TResponse TSite::NewSession(const TRequest& request, SessionPtr* made) {
    auto s = std::make_shared<TSession>(RandomHex(kIdBytes), RandomHex(kIdBytes),
                                        rtl::FromAscii(request.PeerIp),
                                        ClientOf(request.PeerIp, options_.Limits.ClientPrefixV6));
    if (store_ != nullptr) {
        s->Copy = std::make_shared<TStoreCopy>();
        s->Copy->Fence = store_->NewFence();
        s->Copy->CheckedGap = store_->Gap();
        s->Changed = true;
    }
    TSessionTicket ticket;
    {
        Ended ended;
        const std::scoped_lock guard(listLock_);
        const auto now = clock_.Monotonic();
        auto mine = clients_.find(s->Address);
        if (mine != clients_.end() &&
            mine->second.anonymous.size() >= options_.Limits.MaxAnonymousSessionsPerAddress) {
            EndLocked(*mine->second.anonymous.front(), ended);
        }
        if (sessions_.size() >= options_.Limits.MaxSessions)
            TakeExpiredLocked(now, ended);
        if (sessions_.size() >= options_.Limits.MaxSessions)
            MakeRoomLocked(s->Address, ended);
        if (sessions_.size() >= options_.Limits.MaxSessions) {
            if (options_.OnSessionCap)
                options_.OnSessionCap(request.PeerIp);
            TResponse r = ErrorResponse(
                503, "Server busy",
                "The server has too many sessions open. Please try again later.", "Try again");
            r.Headers.emplace_back("Retry-After", "60");
            return r;
        }
        CountLocked(*s);
        try {
            sessions_.emplace(s->Id, s);
        } catch (...) {
            UncountLocked(*s);
            throw;
        }
        ++s->Requests;
        ticket = TSessionTicket(this, s);
        if (store_ != nullptr)
            SetStoreKeyLocked(*s);
    }
    // Until the first page is made, a failure ends the session again.
    bool started = false;
    struct EndUnlessStarted {
        TSite& site;
        TSession& s;
        const bool& started;
        ~EndUnlessStarted() {
            if (started)
                return;
            Ended ended;
            const std::scoped_lock guard(site.listLock_);
            if (!s.Ended.load())
                site.EndLocked(s, ended);
        }
    } endUnlessStarted{*this, *s, started};
    TResponse r;
    try {
        StartPage(*s);
        r = RenderFor(*s);
        FinishResponse(*s, r);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return ErrorResponse(500, "Something went wrong",
                             std::string("The session could not be started: ") + e.what(),
                             "Try again");
    }
    started = true;
    AddStandardHeaders(r);
    if (made != nullptr)
        *made = s;
    return r;
}

void TSite::StartPage(TSession& s) {
    std::unique_ptr<TIWAppForm> main;
    if (controller_.OnNewSession)
        controller_.OnNewSession(&s.App, main);
    if (!main) {
        const TIWFormFactory& factory =
            options_.MainForm ? options_.MainForm : TIWAppForm::MainFormFactory();
        if (!factory)
            throw rtl::Exception("No main form has been registered");
        main = factory(&s.App);
    }
    s.Form() = std::move(main);
    s.Form()->Activate();
}

TResponse TSite::Event(TSession& s, const TRequest& request) {
    const TPostedFields fields = DecodeFormFields(request.Body);
    const rtl::String* token = FindPostedField(fields, "_token");
    if (token == nullptr || !SameSecret(rtl::TextToUtf8(*token), s.Token))
        return ErrorResponse(403, "Request refused", "This request is not part of your session.");
    TIWAppForm& form = *s.Form();
    // Every posted text is checked before any is kept, so a refused post leaves
    // the page as it was.
    if (!ReadPostedValues(form, fields, options_.Limits.MaxEditLength)) {
        return ErrorResponse(413, "Text too long",
                             "A field's text is longer than the page accepts.");
    }
    s.Changed = true;
    try {
        RunPostedEvent(form, fields);
    } catch (const std::bad_alloc&) {
        // Not the handler's error to show: the request fails as a whole.
        throw;
    } catch (const std::exception& e) {
        s.App.ShowMessage(rtl::Utf8ToText(e.what()));
    } catch (...) {
        s.App.ShowMessage(u"An unexpected error occurred.");
    }
    TResponse r;
    r.Status = 303;
    r.Headers.emplace_back("Location", "/");
    FinishResponse(s, r);
    AddStandardHeaders(r);
    return r;
}

std::size_t TSite::SessionCount() const {
    const std::scoped_lock guard(listLock_);
    return sessions_.size();
}

std::size_t TSite::SweepIdleSessions() {
    Ended ended;
    {
        const std::scoped_lock guard(listLock_);
        TakeExpiredLocked(clock_.Monotonic(), ended);
    }
    return ended.size();  // the sessions are freed as it returns, outside the list lock
}

void TSite::Stop() noexcept {
    stopping_ = true;
    StopStore();
}

void TSite::EndAllSessions() noexcept {
    std::map<std::string, SessionPtr, std::less<>> ended;
    // Requests still waiting for a load go unanswered, freed outside the lock.
    std::unordered_map<std::string, std::vector<TWaiting>> waitingForLoads;
    {
        const std::scoped_lock guard(listLock_);
        ended.swap(sessions_);
        byStoreKey_.clear();
        waitingForLoads.swap(loading_);
        idleAnonymous_.clear();
        idleLoggedIn_.clear();
        clients_.clear();
        for (auto& [id, s] : ended) {
            s->Ended = true;
            s->Idle = false;
            s->Counted = false;
        }
    }
    // A queue left behind by a stop holds tickets of its own session.
    for (auto& [id, s] : ended) {
        std::list<TSessionJob> dropped;
        {
            const std::scoped_lock guard(s->QueueLock);
            waiting_ -= s->Pending.size();
            dropped.swap(s->Pending);
        }
    }
}

}  // namespace web
