#include "platform/web/session/site.h"

#include <algorithm>
#include <cstdio>
#include <list>
#include <new>
#include <optional>
#include <typeinfo>

#include "embedded/velmora_web_css.h"
#include "embedded/velmora_web_js.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/random.h"
#include "platform/web/form/appform.h"
#include "platform/web/form/dispatch.h"
#include "platform/web/form/notice.h"
#include "platform/web/form/post.h"
#include "platform/web/form/render.h"
#include "platform/web/http/address.h"
#include "platform/web/http/files.h"
#include "platform/web/http/responsehead.h"
#include "platform/web/internal.h"
#include "platform/web/session/sessionid.h"
#include "platform/web/session/store.h"

namespace web {
namespace {

std::string_view PathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

}  // namespace

TSite::TSite(TIWServerControllerBase& controller, const TServerOptions& options,
             TWorkerPool* workers, net::TLoopTasks* tasks)
    : TSessionTable(options.Limits, options.Clock != nullptr ? *options.Clock : rtl::SystemClock(),
                    std::chrono::minutes(controller.Settings.SessionTimeout),
                    options.SessionStore.get()),
      controller_(controller),
      options_(options),
      workers_(workers),
      readiness_(options.ReadinessProbe, clock_),
      queue_(*this, options.Limits, workers, tasks) {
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
        // Boundary: the program's log sink, called from noexcept code.
        // Nothing more can be said about it.
    }
}

TResponse TSite::Failure(std::string_view route, std::string_view kind, const char* type) noexcept {
    try {
        Log("event=request_failed route=" + std::string(route) + " error=" + std::string(kind) +
            (type != nullptr ? " type=" + std::string(type) : std::string()));
    } catch (const std::exception&) {
        std::fputs("event=request_failed\n", stderr);
    }
    try {
        return ErrorResponse(500, "Something went wrong",
                             "The server could not complete this request. Go back to the page "
                             "and try again.");
    } catch (const std::exception&) {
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
        // Boundary: a request's serving; whatever escapes it is its 500.
        return Failure(route, "unknown_exception", nullptr);
    }
}

void TSite::Send(const TReply& reply, const TRequest& request, TResponse&& r) noexcept {
    // Every 503 says when to come back, whichever part of the site made it.
    if (r.Status == 503 && std::none_of(r.Headers.begin(), r.Headers.end(),
                                        [](const auto& h) { return h.first == "Retry-After"; })) {
        try {
            r.Headers.emplace_back("Retry-After", "5");
        } catch (const std::bad_alloc&) {
            // The answer goes without it.
        }
    }
    if (request.Secure) {
        try {
            for (auto& [name, value] : r.Headers) {
                if (name == "Set-Cookie")
                    value += "; Secure";
            }
        } catch (const std::exception&) {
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

std::optional<TResponse> TSite::Health(const TRequest& request, std::string_view path,
                                       TReply& reply) {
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

// A request about to wait for the store keeps a look at its browser.
void TSite::HoldClient(TRequest& request) noexcept {
    if (request.Client)
        request.Client->Hold();
}

std::optional<TResponse> TSite::Dispatch(TRequest& request, TReply& reply, bool resolved) {
    const std::string_view path = PathOf(request.Target);
    if ((path == "/healthz" || path == "/readyz") &&
        (request.Method == "GET" || request.Method == "HEAD"))
        return Health(request, path, reply);
    if (options_.Route) {
        if (auto r = options_.Route(request))
            return r;
    }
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
    TEntry entry = Enter(id);
    if (!entry && entry.Error() == TNoEntry::Busy)
        return BusyResponse();
    if (!entry) {
        if (store_ != nullptr && !resolved && !id.empty()) {
            HoldClient(request);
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
    TSessionTicket& ticket = entry.Value();
    if (store_ != nullptr && !resolved) {
        const auto& copy = ticket.Session()->Copy;
        if (copy && copy->CheckedGap != store_->Gap()) {
            HoldClient(request);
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
    queue_.Submit(std::move(batch));
    return std::nullopt;
}

void TSite::Serve(TSessionJob& job) noexcept {
    TResponse r = Guarded(job.Event ? "event" : "page", [&] { return Answer(job); });
    // With a store, a change is stored before its answer leaves.
    SessionPtr changed = job.Made ? std::move(job.Made) : job.Ticket.Session();
    if (store_ == nullptr || !changed || !changed->Changed)
        changed.reset();
    // The request ends before its answer leaves: once the browser has it, its
    // session is idle and its event place free. The session, whose client
    // the event place names, is kept until both are let go.
    const SessionPtr session = job.Ticket.Session();
    job.Ticket = TSessionTicket();
    job.EventPlace = TQueueSlot();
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

void TSite::Refuse(TSessionJob& job, bool busy) noexcept {
    job.Reply(busy ? Guarded("event", [] { return ServerBusyResponse(); })
                   : Failure("event", "allocation_failure", nullptr));
}

TResponse TSite::Answer(TSessionJob& job) {
    TSession& s = *job.Ticket.Session();
    // An event whose browser has closed its connection while it waited is
    // not run: nobody would see its answer, and its exchange would hold a
    // place others need. (One that did not wait holds no look: Gone is false.)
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
        std::string fresh = RandomHex(kSessionIdBytes);
        std::string token = RandomHex(kSessionIdBytes);
        Renew(s, std::move(fresh), std::move(token));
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
    FinishResponse(s, r);
    AddStandardHeaders(r);
    return r;
}

TResponse TSite::NewSession(const TRequest& request, SessionPtr* made) {
    auto s = std::make_shared<TSession>(RandomHex(kSessionIdBytes), RandomHex(kSessionIdBytes),
                                        rtl::FromAscii(request.PeerIp),
                                        ClientOf(request.PeerIp, options_.Limits.ClientPrefixV6));
    if (store_ != nullptr) {
        s->Copy = std::make_shared<TStoreCopy>();
        s->Copy->Fence = store_->NewFence();
        s->Copy->CheckedGap = store_->Gap();
        s->Changed = true;
    }
    const TSessionTicket ticket = Admit(s);
    if (!ticket) {
        if (options_.OnSessionCap)
            options_.OnSessionCap(request.PeerIp);
        TResponse r = ErrorResponse(
            503, "Server busy", "The server has too many sessions open. Please try again later.",
            "Try again");
        r.Headers.emplace_back("Retry-After", "60");
        return r;
    }
    // Until the first page is made, a failure ends the session again.
    bool started = false;
    struct EndUnlessStarted {
        TSessionTable& table;
        TSession& s;
        const bool& started;
        ~EndUnlessStarted() {
            if (!started)
                table.End(s);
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
        // Boundary: the application's event handler; whatever it throws is
        // shown to its user, as its standard errors are.
        s.App.ShowMessage(u"An unexpected error occurred.");
    }
    TResponse r;
    r.Status = 303;
    r.Headers.emplace_back("Location", "/");
    FinishResponse(s, r);
    AddStandardHeaders(r);
    return r;
}

void TSite::Stop() noexcept {
    queue_.Stop();
    StopStore();
}

void TSite::EndAllSessions() noexcept {
    std::map<std::string, SessionPtr, std::less<>> ended;
    // Requests still waiting for a load go unanswered.
    std::unordered_map<std::string, std::vector<TWaiting>> waitingForLoads;
    TakeAll(ended, waitingForLoads);
    // A queue left behind by a stop holds tickets of its own session.
    for (auto& [id, s] : ended) TSessionQueue::Drop(*s);
}

}  // namespace web
