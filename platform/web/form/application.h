#pragma once
// TIWApplication: the platform's object for one browser session.
//
// The platform creates it for the first request that carries no valid session
// cookie, calls the server controller's OnNewSession with it, then creates the
// session's main page. It serves the session's requests one at a time under the
// session's lock, so page code never locks it. The session ends SessionTimeout
// minutes after the end of its last request (never while one runs), or when
// the server stops; ending destroys the page first, then Data.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/text.h"
#include "platform/web/form/object.h"
#include "platform/web/session/usersessionbase.h"

class TIWAppForm;
namespace web {
class TSession;
}

class TIWApplication : public TObject {
  public:
    static constexpr std::size_t kMaxMessages = 100;

    // The session's data slot: set by the new-session handler, owned (and freed
    // at the session's end) by this object.
    std::unique_ptr<TIWUserSessionBase> Data;

    // The browser's IPv4 address as the server saw it when the session opened.
    const rtl::String& IP() const { return ip_; }

    // Queues a text to be shown as a browser alert when the page next reaches the
    // browser; each queued text is shown once, in order. At most kMaxMessages
    // wait at once; later ones are dropped until a page has shown them.
    void ShowMessage(const rtl::String& text);

    // Asks for a new session id: the response to the current request carries a
    // new cookie and the old id stops being valid. Use it when a login is accepted.
    void RenewSessionId() { renewId_ = true; }

    // The page currently shown (the main page once the session has started).
    TIWAppForm* ActiveForm() const { return form_.get(); }

    explicit TIWApplication(rtl::String ip);
    ~TIWApplication() override;

    // Sessions begun and ended in this process so far, for its metrics: every
    // way a session starts or ends goes through this object.
    static std::uint64_t SessionsStarted() noexcept;
    static std::uint64_t SessionsEnded() noexcept;

  private:
    friend class web::TSession;
    rtl::String ip_;
    std::unique_ptr<TIWAppForm> form_;
    std::vector<rtl::String> messages_;
    bool renewId_ = false;
};
