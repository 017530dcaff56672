#pragma once
// A request as the site sees it, and its answer, apart from the HTTP I/O.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/web/http/buffers.h"

namespace web {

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
};

struct TResponse {
    int Status = 200;
    std::string ContentType;
    std::string Body;
    // A rendered page: when it holds bytes, they are the body (Body is then empty).
    TPageBuffer Page;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string StyleOrigin;  // an extra style-src origin for the page's style sheet
    // An answer to HEAD: the header gives the length of the body, which is not sent.
    bool NoBody = false;

    std::string_view BodyBytes() const {
        return Page.empty() ? std::string_view(Body) : Page.View();
    }
};

}  // namespace web
