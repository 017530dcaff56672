#pragma once
// web::TSite: what the server answers, apart from the I/O: the session list,
// the page and event routes, the built-in files. One call of Handle serves one
// request start to end on the calling thread.
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/clock.h"
#include "platform/web/application.h"
#include "platform/web/health.h"
#include "platform/web/server.h"

namespace web {

struct TRequest {
    std::string Method;
    std::string Target;
    std::string Cookie;  // the Cookie header(s), joined with "; "
    std::string Body;
    // The browser's address: the connection's peer, or the address a trusted
    // proxy forwarded (forwarded.h).
    std::string PeerIp;
    // The session cookie is to carry Secure (HTTPS at a trusted proxy, or the setting).
    bool Secure = false;
};

struct TResponse {
    int Status = 200;
    std::string ContentType;
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string StyleOrigin;  // an extra style-src origin for the page's style sheet
    // An answer to HEAD: the header gives the length of the body, which is not sent.
    bool NoBody = false;
};

// Headers every answer carries (Cache-Control, nosniff, CSP, Referrer-Policy).
void AddStandardHeaders(TResponse& response);
// A short error page with the standard headers.
TResponse ErrorResponse(int status, std::string_view title, std::string_view text);

class TSession {
  public:
    TSession(std::string id, std::string token, rtl::String ip)
        : Id(std::move(id)), Token(std::move(token)), App(std::move(ip)) {}

    std::mutex Lock;  // held for the whole of each request of this session
    std::string Id;   // changes only under the site's list lock
    const std::string Token;
    TIWApplication App;
    // Guarded by the site's list lock.
    int Active = 0;
    rtl::MonoTime LastEnd{};

    // TIWApplication's inner state, for the site.
    std::unique_ptr<TIWAppForm>& Form() { return App.form_; }
    std::vector<rtl::String> TakeMessages() { return std::exchange(App.messages_, {}); }
    bool TakeRenewRequest() { return std::exchange(App.renewId_, false); }
};

class TSite {
  public:
    TSite(TIWServerControllerBase& controller, const TServerOptions& options);
    ~TSite();

    TResponse Handle(const TRequest& request);
    // From now on /healthz answers 503 "draining".
    void SetDraining() { draining_ = true; }
    std::size_t SessionCount() const;
    std::size_t SweepIdleSessions();
    void EndAllSessions() noexcept;

  private:
    using SessionPtr = std::shared_ptr<TSession>;

    // The live session the cookie names, counted as one more request of it; null
    // when there is none. busy: the session already has Limits.MaxRequestsPerSession
    // requests running or waiting, and this one is to be refused.
    SessionPtr Acquire(const std::string& cookieHeader, bool& busy);
    static TResponse BusyResponse();
    void Release(const SessionPtr& session);
    void FinishResponse(TSession& session, TResponse& response);
    bool IsExpired(const TSession& session, rtl::MonoTime now) const;
    // Moves the expired sessions out of the list into ended; the caller holds listLock_.
    void TakeExpired(rtl::MonoTime now, std::vector<SessionPtr>& ended);

    TResponse Route(const TRequest& request);
    TResponse Page(const TRequest& request);
    TResponse NewSession(const TRequest& request);
    TResponse Event(const TRequest& request);
    TResponse RenderFor(TSession& session);
    TResponse File(const std::string& path);

    TIWServerControllerBase& controller_;
    const TServerOptions& options_;
    const rtl::Clock& clock_;
    std::chrono::milliseconds timeout_;
    std::atomic<bool> draining_{false};
    TReadiness readiness_;
    mutable std::mutex listLock_;
    std::map<std::string, SessionPtr, std::less<>> sessions_;
};

}  // namespace web
