#pragma once
// A browser stand-in for HTTP tests: keeps the session cookie, posts events the
// way the page script does, follows the redirect after a post, and reads the
// rendered page (elements by id, the event token, the alerts).
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/http_connection.h"

namespace testsupport {

using web::THttpResponse;

// One element of a rendered page, found by id.
struct HtmlElement {
    std::string Tag;                                // lower case, e.g. "input", "div"
    std::map<std::string, std::string> Attributes;  // values with entities decoded
    std::string InnerHtml;                          // as sent
    std::string Text() const;                       // InnerHtml without tags, entities decoded
    bool Has(const std::string& attribute) const { return Attributes.count(attribute) != 0; }
    std::string Attr(const std::string& attribute) const;
};

class HtmlPage {
  public:
    HtmlPage() = default;
    explicit HtmlPage(std::string html) : html_(std::move(html)) {}
    const std::string& Html() const { return html_; }
    std::optional<HtmlElement> ById(const std::string& id) const;
    // The event token of the page's form ("" when there is none).
    std::string Token() const;
    // The alert texts the page carries for the script to show, in order.
    std::vector<std::string> Alerts() const;
    // The <body> element (its attributes), when the page has one.
    std::optional<HtmlElement> Body() const;
    // Texts of the <td>/<th> cells of each <tr> inside the element with that id.
    std::vector<std::vector<std::string>> GridRows(const std::string& id) const;
    // Elements of one tag inside the element with that id (e.g. the grid's <td>s).
    std::vector<HtmlElement> Descendants(const std::string& id, const std::string& tag) const;

  private:
    std::string html_;
};

class HttpClient {
  public:
    // source: the local address its connections come from ("" : any).
    HttpClient(std::string host, int port, std::string source = "");

    // One request on the client's keep-alive connection (reopened when closed).
    THttpResponse Get(const std::string& target);
    THttpResponse PostForm(const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& fields);
    THttpResponse Send(const std::string& method, const std::string& target, std::string body,
                       const std::string& contentType);

    // GET "/" and keep the page.
    const HtmlPage& Open();
    // Posts an event as the page script does: every edit of the last page with
    // its value unless overridden in `edits`, "_event" (e.g. "IWButton1.OnClick"),
    // "_args" (e.g. "2,1") and the last page's token (unless `token` is given);
    // on 303 follows to the page and keeps it. Returns the post's response.
    THttpResponse Event(const std::string& event, const std::string& args = "",
                        const std::map<std::string, std::string>& edits = {},
                        std::optional<std::string> token = std::nullopt);

    const HtmlPage& Page() const { return page_; }
    // The session cookie's value as last set by the server ("" when none).
    std::string SessionCookie() const;
    void SetSessionCookie(std::string value) { cookie_ = std::move(value); }
    void ForgetCookies() { cookie_.clear(); }
    // Every request carries X-Forwarded-For: address, as if a proxy forwarded
    // it from that browser ("" : none).
    void SetForwardedFor(std::string address) { forwardedFor_ = std::move(address); }

    static std::string UrlEncode(std::string_view text);

  private:
    THttpResponse Exchange(const std::string& request);
    void KeepCookie(const THttpResponse& response);

    std::string host_;
    int port_;
    std::string source_;
    std::optional<web::THttpConnection> connection_;
    std::string cookie_;
    std::string forwardedFor_;
    HtmlPage page_;
};

}  // namespace testsupport
