#pragma once
// A request as the site sees it, and its answer, apart from the HTTP I/O.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/web/http/buffers.h"

namespace web {

// A request's way back to its connection, for a look from any thread while
// the request waits for its turn. A request served at once costs no look.
class TClientLink {
  public:
    virtual ~TClientLink() = default;
    // On the thread that handed the request over, before the request waits
    // (for its session's earlier requests, or for the session store): takes
    // what Gone needs to look from anywhere later. Safe twice. When it cannot
    // (no descriptor left), Gone stays false and the request runs whatever
    // its browser does.
    virtual void Hold() noexcept = 0;
    // After Hold: the browser has closed its connection, or shut down its
    // sending side, or the connection has been closed. Before Hold: false.
    virtual bool Gone() const noexcept = 0;
};

struct TRequest {
    std::string Method;
    std::string Target;
    std::string Cookie;  // the Cookie header(s), joined with "; "
    std::string Body;
    // The browser's address: the connection's peer, or the address a trusted
    // proxy forwarded (forwarded.h). Sessions are counted per this address.
    std::string PeerIp;
    // The session cookie is to carry Secure (HTTPS at a trusted proxy, or the setting).
    bool Secure = false;
    // For an event: its connection (null: none to look at).
    std::shared_ptr<TClientLink> Client;
};

struct TResponse {
    int Status = 200;
    std::string ContentType;
    std::string Body;
    // A rendered page: when it holds bytes, they are the body (Body is then empty).
    TPageBuffer Page;
    std::vector<std::pair<std::string, std::string>> Headers;
    // The fields every answer carries follow Headers in the head
    // (AddStandardHeaders; AnswerFields lists them all).
    bool StandardFields = false;
    std::string StyleOrigin;  // an extra style-src origin for the page's style sheet
    // An answer to HEAD: the header gives the length of the body, which is not sent.
    bool NoBody = false;
    // Nothing is sent: the browser has gone, and its connection is closed.
    // Status says so in the access log (499, as for a client that closed).
    bool Dropped = false;

    std::string_view BodyBytes() const {
        return Page.empty() ? std::string_view(Body) : Page.View();
    }
};

}  // namespace web
