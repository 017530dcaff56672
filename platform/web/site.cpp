/*
 * Answers the site's requests: Handle takes the health probes itself and passes the rest to Route,
 * which picks a page, an event or a built-in file. A page or event request finds its session by
 * cookie through Acquire, works under that session's Lock, and gives it back through Release. An
 * event redirects to the page, which then shows what the event changed. listLock_ guards the
 * session map, the request counts and the end times; where both locks are needed, the session's
 * Lock is taken first, and taking them the other way round could deadlock.
 */
#include "platform/web/site.h"

#include <algorithm>

#include "embedded/velmora_web_css.h"
#include "embedded/velmora_web_js.h"
#include "platform/rtl/random.h"
#include "platform/web/files.h"
#include "platform/web/internal.h"
#include "platform/web/post.h"
#include "platform/web/render.h"

namespace web {
namespace {

constexpr std::size_t kIdBytes = 16;  // 128 bits from the OS random source
constexpr char kCookieName[] = "sid";

// Writes each byte as two lowercase digits, high half first, so 16 bytes give 32 characters and
// the byte 0xa7 becomes "a7". IsIdShaped accepts just this form.
std::string RandomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    rtl::SecureRandomBytes(raw.data(), raw.size());
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    // Read as unsigned: a byte from 0x80 up in a signed char would shift to a negative index into
    // digits.
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Anything but 32 lowercase hex digits is turned away here, before Acquire takes the list lock. A
// change to kIdBytes or to RandomHex's digits has to keep this test in step.
bool IsIdShaped(std::string_view v) {
    return v.size() == kIdBytes * 2 && std::all_of(v.begin(), v.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Walks the header part by part and returns the first match: in "a=1; sid=xy" the part "a=1" is
// passed over, the space before "sid" is dropped, and "xy" is returned. Without a match the result
// is empty, which IsIdShaped refuses.
std::string CookieValue(std::string_view header) {
    while (!header.empty()) {
        std::size_t end = header.find(';');
        std::string_view part = header.substr(0, end);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        const std::size_t eq = part.find('=');
        // The whole name is compared, so a cookie called "xsid" does not match; a part without an
        // equals sign is skipped.
        if (eq != std::string_view::npos && part.substr(0, eq) == kCookieName) {
            return std::string(part.substr(eq + 1));
        }
        if (end == std::string_view::npos)
            break;
        header.remove_prefix(end + 1);
    }
    return {};
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of a guess was right. Only a difference in length returns early.
bool SameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// No expiry is given, so the browser keeps the cookie for its own session only. Handle adds the
// Secure attribute when the request came in secure.
std::string SessionCookie(const std::string& id) {
    return std::string(kCookieName) + "=" + id + "; HttpOnly; SameSite=Strict; Path=/";
}

// The origin (scheme://host[:port]) of an absolute http(s) URL, for the CSP.
std::string OriginOf(std::string_view url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    const std::string_view s = url.substr(0, scheme);
    if (s != "http" && s != "https")
        return {};
    // The search starts past the "://": for https, scheme is 5 and the search begins at 8, so its
    // slashes are not taken for the start of the path. With no further slash the whole URL is
    // tried as the origin.
    std::size_t end = url.find('/', scheme + 3);
    std::string origin(url.substr(0, end));
    // Only characters of a host and port: nothing that could end the header value.
    for (char c : origin.substr(scheme + 3)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' ||
                        c == ']';
        // One other character gives up the whole origin rather than cutting it short, so a URL
        // with a user name before the host, or a query straight after it, adds nothing to the
        // policy.
        if (!ok)
            return {};
    }
    return origin;
}

// The result is a view into target, which must outlive it. Without a question mark find gives npos
// and the whole target is the path.
std::string_view PathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

}  // namespace

// Reads StyleOrigin, so RenderFor has to have set it before this runs; otherwise a style sheet
// from another host is blocked by the policy. Scripts may come from this site alone, while inline
// styles are allowed.
void AddStandardHeaders(TResponse& r) {
    std::string styles = "'self' 'unsafe-inline'";
    if (!r.StyleOrigin.empty())
        styles += " " + r.StyleOrigin;
    r.Headers.emplace_back("Cache-Control", "no-store");
    r.Headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.Headers.emplace_back("Referrer-Policy", "no-referrer");
    r.Headers.emplace_back("Content-Security-Policy",
                           "default-src 'none'; script-src 'self'; style-src " + styles +
                               "; img-src 'self'; form-action 'self'; base-uri 'none'; "
                               "frame-ancestors 'none'");
}

TResponse ErrorResponse(int status, std::string_view title, std::string_view text) {
    TResponse r;
    r.Status = status;
    r.ContentType = "text/html; charset=UTF-8";
    r.Body = RenderNotice(title, text);
    AddStandardHeaders(r);
    return r;
}

// The session timeout is read once, here: a later change of the controller's setting does not
// reach timeout_.
TSite::TSite(TIWServerControllerBase& controller, const TServerOptions& options)
    : controller_(controller),
      options_(options),
      clock_(options.Clock != nullptr ? *options.Clock : rtl::SystemClock()),
      timeout_(std::chrono::minutes(controller.Settings.SessionTimeout)),
      readiness_(options.ReadinessProbe, clock_) {}

TSite::~TSite() {
    EndAllSessions();
}

TResponse TSite::Handle(const TRequest& request) {
    const std::string_view path = PathOf(request.Target);
    // Answered ahead of Route, so a probe neither needs nor makes a session, and HEAD is accepted
    // here though Route refuses it.
    if ((path == "/healthz" || path == "/readyz") &&
        (request.Method == "GET" || request.Method == "HEAD")) {
        TResponse r =
            path == "/healthz" ? HealthResponse(draining_) : ReadyResponse(readiness_.Check());
        r.NoBody = request.Method == "HEAD";
        return r;
    }
    TResponse r = Route(request);
    // Done in one place for whatever Route returns, so code that sets a cookie need not know how
    // the request arrived.
    if (request.Secure) {
        for (auto& [name, value] : r.Headers) {
            if (name == "Set-Cookie")
                value += "; Secure";
        }
    }
    return r;
}

TResponse TSite::Route(const TRequest& request) {
    TResponse r;
    const std::string_view path = PathOf(request.Target);
    if (request.Method != "GET" && request.Method != "POST") {
        r = ErrorResponse(405, "Method Not Allowed", "Only GET and POST are served.");
        r.Headers.emplace_back("Allow", "GET, POST");
        return r;
    }
    if (path == "/") {
        if (request.Method == "GET")
            return Page(request);
        return Event(request);
    }
    if (request.Method != "GET") {
        r = ErrorResponse(405, "Method Not Allowed", "Only GET is served here.");
        r.Headers.emplace_back("Allow", "GET");
        return r;
    }
    return File(std::string(path));
}

TResponse TSite::File(const std::string& path) {
    TResponse r;
    const std::string& files = controller_.Settings.InternalFilesURL;
    std::string_view bytes;
    std::string type;
    // A search from position 0 backwards can match only at the start, so this is a prefix test.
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
    // An empty type means nothing has matched yet; each match above sets it. A name unknown under
    // the files URL therefore still gets its chance among the built-in files before the 404.
    if (type.empty() && !FindBuiltInFile(path, bytes, type)) {
        return ErrorResponse(404, "Not Found", "There is nothing at this address.");
    }
    r.ContentType = type;
    r.Body.assign(bytes.data(), bytes.size());
    AddStandardHeaders(r);
    return r;
}

// A session with a request in progress does not expire, however long that request takes. The limit
// itself counts as expired: with 20 minutes, a session last released at 10:00 is expired at 10:20
// exactly.
bool TSite::IsExpired(const TSession& s, rtl::MonoTime now) const {
    return s.Active == 0 && now - s.LastEnd >= timeout_;
}

// Returns the session with its request counted, and the caller owes one Release for it. Null with
// busy set means the session exists but is at its request limit; null without it means there is no
// live session, so that Page can start a new one and Event can say it ended.
TSite::SessionPtr TSite::Acquire(const std::string& cookieHeader, bool& busy) {
    busy = false;
    const std::string id = CookieValue(cookieHeader);
    if (!IsIdShaped(id))
        return nullptr;
    SessionPtr ended;
    const std::scoped_lock guard(listLock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end())
        return nullptr;
    if (IsExpired(*it->second, clock_.Monotonic())) {
        // Freed when `ended` goes, after the list lock (members are declared in that order).
        ended = std::move(it->second);
        sessions_.erase(it);
        return nullptr;
    }
    // Active counts requests waiting for the session's Lock as well as the one running, so this
    // bounds the queue behind a slow event: with a limit of 4, the fifth request is turned away at
    // once.
    if (static_cast<std::size_t>(it->second->Active) >= options_.Limits.MaxRequestsPerSession) {
        busy = true;
        return nullptr;
    }
    ++it->second->Active;
    return it->second;
}

TResponse TSite::BusyResponse() {
    TResponse r = ErrorResponse(503, "Service Unavailable",
                                "This session is still busy with an earlier request. "
                                "Please try again in a moment.");
    r.Headers.emplace_back("Retry-After", "5");
    return r;
}

// Idle time runs from the end of the latest request, not its start, so a long event does not use
// up the user's timeout.
void TSite::Release(const SessionPtr& session) {
    const std::scoped_lock guard(listLock_);
    --session->Active;
    session->LastEnd = clock_.Monotonic();
}

// Call with the session's Lock held and after the handler has run, so that a renewal it asked for
// takes effect in this same response. The map entry moves to a fresh id and the old cookie then
// finds nothing; requests already holding the session go on with it and send the new id.
void TSite::FinishResponse(TSession& s, TResponse& r) {
    if (s.TakeRenewRequest()) {
        std::string fresh = RandomHex(kIdBytes);
        const std::scoped_lock guard(listLock_);
        auto it = sessions_.find(s.Id);
        // The entry may be gone, as after EndAllSessions; the id then stays as it was and the
        // session is not put back into the map.
        if (it != sessions_.end()) {
            SessionPtr keep = std::move(it->second);
            sessions_.erase(it);
            s.Id = fresh;
            sessions_.emplace(fresh, std::move(keep));
        }
    }
    r.Headers.emplace_back("Set-Cookie", SessionCookie(s.Id));
}

// The caller holds the session's Lock. ctx.Alerts points at the local messages, which must
// therefore live until RenderPage returns.
TResponse TSite::RenderFor(TSession& s) {
    TResponse r;
    const auto messages = s.TakeMessages();
    TRenderContext ctx;
    ctx.Token = s.Token;
    ctx.FilesURL = controller_.Settings.InternalFilesURL;
    ctx.LoadingAnimation = controller_.Settings.ShowLoadingAnimation;
    ctx.Alerts = &messages;
    r.ContentType = "text/html; charset=" + controller_.Settings.CharSet;
    r.Body = RenderPage(*s.Form(), ctx);
    r.StyleOrigin = OriginOf(s.Form()->StyleSheetURL);
    return r;
}

TResponse TSite::Page(const TRequest& request) {
    bool busy;
    SessionPtr s = Acquire(request.Cookie, busy);
    if (busy)
        return BusyResponse();
    if (!s)
        return NewSession(request);
    TResponse r;
    {
        const std::scoped_lock sessionGuard(s->Lock);
        r = RenderFor(*s);
        FinishResponse(*s, r);
    }
    Release(s);
    AddStandardHeaders(r);
    return r;
}

TResponse TSite::NewSession(const TRequest& request) {
    // The id and the page token are drawn separately, so the token written into the page tells
    // nothing about the id in the cookie.
    auto s = std::make_shared<TSession>(RandomHex(kIdBytes), RandomHex(kIdBytes),
                                        rtl::FromAscii(request.PeerIp));
    // Locked before the session enters the map and held until its first page is made, so no other
    // request can work on a half-built session.
    std::unique_lock sessionGuard(s->Lock);
    {
        std::vector<SessionPtr> ended;
        const std::scoped_lock guard(listLock_);
        // Expired sessions are cleared out here only when the map is full, then the limit is
        // tested again: with a limit of 100 and 3 of 100 expired, 97 remain and this one becomes
        // the 98th.
        if (sessions_.size() >= options_.Limits.MaxSessions) {
            TakeExpired(clock_.Monotonic(), ended);
        }
        if (sessions_.size() >= options_.Limits.MaxSessions) {
            sessionGuard.unlock();
            return ErrorResponse(503, "Service Unavailable",
                                 "The server has too many sessions open. Please try again later.");
        }
        // Counted as active before it is published, or a sweep could take the session for an idle
        // one while its form is still being built.
        s->Active = 1;
        sessions_.emplace(s->Id, s);
    }
    TResponse r;
    try {
        std::unique_ptr<TIWAppForm> main;
        if (controller_.OnNewSession)
            controller_.OnNewSession(&s->App, main);
        // The new-session handler may supply the form itself; if it leaves main empty, the factory
        // from the options goes before the registered one.
        if (!main) {
            const TIWFormFactory& factory =
                options_.MainForm ? options_.MainForm : TIWAppForm::MainFormFactory();
            if (!factory)
                throw rtl::Exception("No main form has been registered");
            main = factory(&s->App);
        }
        s->Form() = std::move(main);
        s->Form()->Activate();
        r = RenderFor(*s);
        FinishResponse(*s, r);
    } catch (const std::exception& e) {
        {
            const std::scoped_lock guard(listLock_);
            // Erased by the current id, which FinishResponse may have changed, so a failed start
            // leaves no entry that counts towards the limit.
            sessions_.erase(s->Id);
        }
        sessionGuard.unlock();
        return ErrorResponse(500, "Internal Server Error",
                             std::string("The session could not be started: ") + e.what());
    }
    sessionGuard.unlock();
    Release(s);
    AddStandardHeaders(r);
    return r;
}

TResponse TSite::Event(const TRequest& request) {
    bool busy;
    SessionPtr s = Acquire(request.Cookie, busy);
    if (busy)
        return BusyResponse();
    if (!s) {
        TResponse r;
        r.Status = 410;
        r.ContentType = "text/html; charset=UTF-8";
        r.Body = RenderNotice("Session ended", "Your session has ended.", "Start again", "/");
        AddStandardHeaders(r);
        return r;
    }
    TResponse r;
    {
        const std::scoped_lock sessionGuard(s->Lock);
        const auto fields = DecodeFormFields(request.Body);
        // The first field of a name wins when it was posted twice; null tells a missing field from
        // an empty one.
        auto field = [&](std::string_view name) -> const rtl::String* {
            for (const auto& [n, v] : fields) {
                if (n == name)
                    return &v;
            }
            return nullptr;
        };
        const rtl::String* token = field("_token");
        // Tested before anything in the form is touched, so a refused post changes no text and
        // runs no handler.
        if (token == nullptr || !SameSecret(rtl::TextToUtf8(*token), s->Token)) {
            r = ErrorResponse(403, "Forbidden", "This request is not part of your session.");
        } else {
            TIWAppForm& form = *s->Form();
            // Posted texts are stored before the event runs, so its handler sees what the user
            // typed. An edit that is not showing keeps its text even if a field of its name was
            // posted, and one without a field is left alone.
            for (const auto& c : form.Controls()) {
                auto* edit = dynamic_cast<TIWEdit*>(c.get());
                if (edit == nullptr || !edit->Showing())
                    continue;
                if (const rtl::String* v = field(edit->Name))
                    edit->Text = *v;
            }
            const rtl::String* ev = field("_event");
            const rtl::String* args = field("_args");
            try {
                const std::string event = ev != nullptr ? rtl::TextToUtf8(*ev) : std::string();
                // Split at the last dot, so a control name may hold dots itself: "A.B.OnClick"
                // gives "A.B" and "OnClick". Without a dot there is no target, and the post only
                // stores the texts.
                const std::size_t dot = event.rfind('.');
                TIWControl* target =
                    dot == std::string::npos ? nullptr : form.FindControl(event.substr(0, dot));
                const std::string kind = dot == std::string::npos ? "" : event.substr(dot + 1);
                if (target != nullptr && target->Showing()) {
                    if (auto* b = dynamic_cast<TIWButton*>(target); b && kind == "OnClick") {
                        if (b->OnClick)
                            b->OnClick(b);
                    } else if (auto* g = dynamic_cast<TIWGrid*>(target);
                               g && kind == "OnCellClick" && g->OnCellClick && args != nullptr) {
                        // "3,1" gives row 3 and column 1; with no comma, or a part that is no
                        // number, no cell is looked up and the click is dropped.
                        const std::size_t comma = args->find(u',');
                        const auto row = rtl::TryStrToInt(args->substr(0, comma));
                        const auto col = comma == rtl::String::npos
                                             ? std::nullopt
                                             : rtl::TryStrToInt(args->substr(comma + 1));
                        const TIWGridCell* cell = row && col ? g->FindCell(*row, *col) : nullptr;
                        // The position comes from the browser, so the handler runs only for a cell
                        // that exists and is clickable.
                        if (cell != nullptr && cell->Clickable)
                            g->OnCellClick(g, *row, *col);
                    }
                }
            } catch (const std::exception& e) {
                // A failing handler does not end the session: its text is kept as a message and
                // the redirect below goes out as usual.
                s->App.ShowMessage(rtl::Utf8ToText(e.what()));
            } catch (...) {
                s->App.ShowMessage(u"An unexpected error occurred.");
            }
            // With 303 the browser fetches the page by GET, so reloading it does not post the
            // event a second time.
            r.Status = 303;
            r.Headers.emplace_back("Location", "/");
            FinishResponse(*s, r);
        }
    }
    Release(s);
    AddStandardHeaders(r);
    return r;
}

std::size_t TSite::SessionCount() const {
    const std::scoped_lock guard(listLock_);
    return sessions_.size();
}

// The caller holds listLock_ and must let ended go only after releasing it, so that freeing
// sessions, with their forms, does not hold up other requests.
void TSite::TakeExpired(rtl::MonoTime now, std::vector<SessionPtr>& ended) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (IsExpired(*it->second, now)) {
            ended.push_back(std::move(it->second));
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t TSite::SweepIdleSessions() {
    std::vector<SessionPtr> ended;
    {
        const std::scoped_lock guard(listLock_);
        TakeExpired(clock_.Monotonic(), ended);
    }
    return ended.size();  // the sessions are freed here, outside the list lock
}

// The map is emptied by a swap under the lock and its sessions are let go after it. A request
// still running holds its own pointer, so its session lives until that request is done.
void TSite::EndAllSessions() noexcept {
    std::map<std::string, SessionPtr, std::less<>> ended;
    {
        const std::scoped_lock guard(listLock_);
        ended.swap(sessions_);
    }
}

}  // namespace web
