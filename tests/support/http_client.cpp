/*
 * Plays a browser's part over one reused connection and picks rendered pages apart with plain
 * string searches. Send builds a request as text and passes it to Exchange, which looks after the
 * connection, retries once and stores a new session cookie for later requests. Open keeps the page
 * it fetched; Event takes the input values from that page, posts them, and replaces the page when
 * the answer is a 303. The page queries rest on ElementAt and AllOf, which look for tag names in
 * lower case.
 */
#include "tests/support/http_client.h"

#include <chrono>
#include <stdexcept>

namespace testsupport {
namespace {

// Writes one to four bytes: the lead byte holds the top bits and each byte after it six more bits
// under 0x80. For 0xE9 the second branch gives 0xC3 0xA9.
void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Works in one pass and never looks at its own output again, so "&amp;lt;" becomes "&lt;" and not
// "<".
std::string DecodeEntities(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        const std::size_t semi = s.find(';', i);
        // An ampersand with no semicolon anywhere after it is kept as plain text.
        if (semi == std::string_view::npos) {
            out += s[i];
            continue;
        }
        const std::string_view name = s.substr(i + 1, semi - i - 1);
        if (name == "amp")
            out += '&';
        else if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "quot")
            out += '"';
        else if (name == "#39" || name == "apos")
            out += '\'';
        else if (!name.empty() && name[0] == '#') {
            // The prefix to drop is "#x" or "#": "#x41" is read as 41 in base 16 and "#65" as 65
            // in base 10, and both give "A".
            const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            AppendUtf8(out, static_cast<unsigned>(std::stoul(std::string(name.substr(hex ? 2 : 1)),
                                                             nullptr, hex ? 16 : 10)));
        } else {
            // An unknown name is copied whole, with its ampersand and semicolon.
            out += s.substr(i, semi - i + 1);
        }
        // The loop's own increment then steps past the semicolon.
        i = semi;
    }
    return out;
}

std::string StripTags(std::string_view html) {
    std::string out;
    bool inTag = false;
    for (char c : html) {
        if (c == '<')
            inTag = true;
        else if (c == '>')
            inTag = false;
        else if (!inTag)
            out += c;
    }
    // Entities are decoded only after the tags are gone. The other way round, an escaped
    // "&lt;b&gt;" in the text would become a tag and be dropped.
    return DecodeEntities(out);
}

bool IsVoid(const std::string& tag) {
    // These elements have no end tag, so ElementAt returns them with an empty InnerHtml instead of
    // searching for one.
    return tag == "input" || tag == "img" || tag == "br" || tag == "meta" || tag == "link" ||
           tag == "hr";
}

// Parses the start tag at html[lt] ('<'); returns the position after '>'.
std::size_t ParseStartTag(const std::string& html, std::size_t lt, HtmlElement& e) {
    std::size_t i = lt + 1;
    while (i < html.size() && html[i] != ' ' && html[i] != '>' && html[i] != '/') {
        e.Tag += static_cast<char>(std::tolower(static_cast<unsigned char>(html[i])));
        ++i;
    }
    while (i < html.size() && html[i] != '>') {
        if (html[i] == ' ' || html[i] == '/') {
            ++i;
            continue;
        }
        std::string name;
        while (i < html.size() && html[i] != '=' && html[i] != ' ' && html[i] != '>')
            name += html[i++];
        // An attribute without "=" is stored with this empty value, so Has still finds it.
        std::string value;
        if (i < html.size() && html[i] == '=') {
            ++i;
            const char quote = html[i];
            if (quote == '"' || quote == '\'') {
                const std::size_t end = html.find(quote, i + 1);
                value = html.substr(i + 1, end - i - 1);
                i = end + 1;
            } else {
                while (i < html.size() && html[i] != ' ' && html[i] != '>') value += html[i++];
            }
        }
        e.Attributes[name] = DecodeEntities(value);
    }
    return i + 1;
}

// The element whose start tag begins at lt, with its inner HTML.
HtmlElement ElementAt(const std::string& html, std::size_t lt) {
    HtmlElement e;
    const std::size_t contentStart = ParseStartTag(html, lt, e);
    if (IsVoid(e.Tag))
        return e;
    // Counts the open elements of this tag, so that the end tag taken is the element's own. For
    // "<div><div>a</div>b</div>" it goes 1, 2, 1, 0, and InnerHtml becomes "<div>a</div>b".
    int depth = 1;
    std::size_t i = contentStart;
    const std::string open = "<" + e.Tag;
    const std::string close = "</" + e.Tag + ">";
    while (depth > 0) {
        const std::size_t nextOpen = html.find(open, i);
        const std::size_t nextClose = html.find(close, i);
        if (nextClose == std::string::npos)
            throw std::runtime_error("unclosed <" + e.Tag + ">");
        // The text searched for also begins longer names: "<b" is found in "<body". Only a space
        // or ">" right after it makes it another element of the same tag.
        const bool realOpen =
            nextOpen != std::string::npos && nextOpen < nextClose &&
            (html[nextOpen + open.size()] == ' ' || html[nextOpen + open.size()] == '>');
        if (realOpen) {
            ++depth;
            i = nextOpen + open.size();
        } else if (nextOpen != std::string::npos && nextOpen < nextClose) {
            // A longer tag name is stepped over and leaves the depth as it is.
            i = nextOpen + open.size();
        } else {
            if (--depth == 0) {
                e.InnerHtml = html.substr(contentStart, nextClose - contentStart);
            }
            i = nextClose + close.size();
        }
    }
    return e;
}

std::vector<HtmlElement> AllOf(const std::string& html, const std::string& tag) {
    std::vector<HtmlElement> out;
    const std::string open = "<" + tag;
    // The search goes on one character after the start tag, not after the element's end. Nested
    // elements of the same tag are therefore listed too, each after the one that holds it.
    for (std::size_t i = html.find(open); i != std::string::npos; i = html.find(open, i + 1)) {
        const char after = html[i + open.size()];
        if (after == ' ' || after == '>')
            out.push_back(ElementAt(html, i));
    }
    return out;
}

// Collects the quoted strings that follow the first "[" and passes over whatever stands between
// them. Without a "[" the list is empty.
std::vector<std::string> ParseJsonStrings(std::string_view json) {
    std::vector<std::string> out;
    std::size_t i = json.find('[');
    if (i == std::string_view::npos)
        return out;
    for (++i; i < json.size();) {
        const char c = json[i];
        if (c == '"') {
            std::string s;
            for (++i; i < json.size() && json[i] != '"'; ++i) {
                if (json[i] != '\\') {
                    s += json[i];
                    continue;
                }
                const char esc = json[++i];
                switch (esc) {
                    case 'n':
                        s += '\n';
                        break;
                    case 'r':
                        s += '\r';
                        break;
                    case 't':
                        s += '\t';
                        break;
                    case 'b':
                        s += '\b';
                        break;
                    case 'f':
                        s += '\f';
                        break;
                    case 'u': {
                        unsigned cp = std::stoul(std::string(json.substr(i + 1, 4)), nullptr, 16);
                        // Leaves i on the last hex digit, since the loop's increment moves past
                        // it.
                        i += 4;
                        // A character above 0xFFFF arrives as two escapes, a high and a low
                        // surrogate, which must be joined before encoding. D83D and DE00 give
                        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        if (cp >= 0xD800 && cp < 0xDC00 && json.substr(i + 1, 2) == "\\u") {
                            const unsigned lo =
                                std::stoul(std::string(json.substr(i + 3, 4)), nullptr, 16);
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                            i += 6;
                        }
                        AppendUtf8(s, cp);
                        break;
                    }
                    default:
                        // A quote, a backslash or a slash after the backslash stands for itself.
                        s += esc;
                }
            }
            ++i;
            out.push_back(std::move(s));
        } else {
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string HtmlElement::Text() const {
    return StripTags(InnerHtml);
}

// A missing attribute and an empty one both give ""; Has tells them apart.
std::string HtmlElement::Attr(const std::string& attribute) const {
    auto it = Attributes.find(attribute);
    return it == Attributes.end() ? std::string() : it->second;
}

std::optional<HtmlElement> HtmlPage::ById(const std::string& id) const {
    // The space in front keeps "data-id" from matching, and the closing quote keeps the id "row1"
    // from matching "row10".
    const std::string needle = " id=\"" + id + "\"";
    const std::size_t at = html_.find(needle);
    if (at == std::string::npos)
        return std::nullopt;
    // The nearest "<" before the match is taken as the start of the tag that carries the id.
    const std::size_t lt = html_.rfind('<', at);
    return ElementAt(html_, lt);
}

std::string HtmlPage::Token() const {
    for (const auto& input : AllOf(html_, "input")) {
        if (input.Attr("name") == "_token")
            return input.Attr("value");
    }
    return {};
}

std::vector<std::string> HtmlPage::Alerts() const {
    const auto bodies = AllOf(html_, "body");
    if (bodies.empty())
        return {};
    // Attr returns the value with its entities already decoded, so the parser sees real quotes.
    return ParseJsonStrings(bodies.front().Attr("data-alerts"));
}

std::optional<HtmlElement> HtmlPage::Body() const {
    auto bodies = AllOf(html_, "body");
    if (bodies.empty())
        return std::nullopt;
    return std::move(bodies.front());
}

// An unknown id gives an empty list, just as an element without such tags does.
std::vector<HtmlElement> HtmlPage::Descendants(const std::string& id,
                                               const std::string& tag) const {
    auto e = ById(id);
    if (!e)
        return {};
    return AllOf(e->InnerHtml, tag);
}

std::vector<std::vector<std::string>> HtmlPage::GridRows(const std::string& id) const {
    std::vector<std::vector<std::string>> rows;
    for (const auto& tr : Descendants(id, "tr")) {
        // A row's cells are all header cells (row 0) or all data cells.
        std::vector<std::string> cells;
        for (const char* tag : {"th", "td"}) {
            for (const auto& cell : AllOf(tr.InnerHtml, tag)) cells.push_back(cell.Text());
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

HttpClient::HttpClient(std::string host, int port, std::string source)
    : host_(std::move(host)), port_(port), source_(std::move(source)) {}

std::string HttpClient::UrlEncode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned so that the shift below stays within 0 to 15: 0xC3 becomes
    // "%C3". A space becomes "%20", not "+".
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// How long a request may go unanswered before the test gives up on it: a bound
// for a server that never answers, far past what an answer takes on a busy
// machine under a sanitizer, so that a slow answer is never taken for none. A
// search whose reply floods the server with 16 MiB took close to a minute under
// ThreadSanitizer on two busy cores.
constexpr std::chrono::seconds kAnswerWait{180};

// Makes at most two attempts. A std::runtime_error in the first, even from connecting, leads to a
// second on a new connection; an error in the second goes to the caller.
THttpResponse HttpClient::Exchange(const std::string& request) {
    for (int attempt = 0;; ++attempt) {
        // THttpTimeout derives from std::runtime_error, so its handler has to come first;
        // otherwise a timeout would count as a closed connection and the request would be sent
        // again.
        try {
            if (!connection_ || !connection_->IsOpen())
                connection_.emplace(host_, port_, source_);
            connection_->Write(request);
            THttpResponse r = connection_->ReadResponse(kAnswerWait);
            // When the server will not keep the connection, it is dropped now, so the next request
            // opens a new one instead of failing on this one first.
            if (!r.KeepAlive)
                connection_.reset();
            KeepCookie(r);
            return r;
        } catch (const web::THttpTimeout&) {
            // The server may still be serving it: sending it again could run an event twice.
            connection_.reset();
            throw;
        } catch (const std::runtime_error&) {
            // A keep-alive connection the server has just closed: once more on a new one.
            connection_.reset();
            if (attempt == 1)
                throw;
        }
    }
}

void HttpClient::KeepCookie(const THttpResponse& r) {
    for (const auto& [name, value] : r.Headers) {
        // Header names arrive in lower case, so an exact comparison is enough. If several headers
        // set "sid", the last one wins.
        if (name != "set-cookie" || value.rfind("sid=", 0) != 0)
            continue;
        // "sid=ab12; Path=/" gives "ab12". Without a semicolon, npos - 4 is still far more than
        // the length left, so substr takes everything to the end.
        cookie_ = value.substr(4, value.find(';') - 4);
    }
}

THttpResponse HttpClient::Send(const std::string& method, const std::string& target,
                               std::string body, const std::string& contentType) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
    if (!cookie_.empty())
        req += "Cookie: sid=" + cookie_ + "\r\n";
    if (!forwardedFor_.empty())
        req += "X-Forwarded-For: " + forwardedFor_ + "\r\n";
    if (!contentType.empty())
        req += "Content-Type: " + contentType + "\r\n";
    // A POST states its length even when the body is empty, so that the server knows no body
    // follows.
    if (method == "POST" || !body.empty())
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    return Exchange(req);
}

THttpResponse HttpClient::Get(const std::string& target) {
    return Send("GET", target, "", "");
}

THttpResponse HttpClient::PostForm(const std::string& target,
                                   const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty())
            body += '&';
        body += UrlEncode(name) + "=" + UrlEncode(value);
    }
    return Send("POST", target, body, "application/x-www-form-urlencoded");
}

// The reference is to the stored page, so a later Open, or an Event that follows a redirect,
// changes what the caller sees through it.
const HtmlPage& HttpClient::Open() {
    THttpResponse r = Get("/");
    page_ = HtmlPage(r.Body);
    return page_;
}

THttpResponse HttpClient::Event(const std::string& event, const std::string& args,
                                const std::map<std::string, std::string>& edits,
                                std::optional<std::string> token) {
    std::vector<std::pair<std::string, std::string>> fields;
    // An empty token that is passed in is sent as it is; only nullopt falls back to the page's
    // token.
    fields.emplace_back("_token", token ? *token : page_.Token());
    fields.emplace_back("_event", event);
    fields.emplace_back("_args", args);
    // Being keyed by name, the map lets an edit replace the page's value or add a field the page
    // lacks. These fields go out sorted by name, after the three above.
    std::map<std::string, std::string> values;
    for (const auto& input : AllOf(page_.Html(), "input")) {
        const std::string name = input.Attr("name");
        // The names with an underscore are the protocol's own fields, filled in above; taking the
        // page's "_token" input as well would send it twice.
        if (name.empty() || name[0] == '_')
            continue;
        values[name] = input.Attr("value");
    }
    for (const auto& [name, value] : edits) values[name] = value;
    for (const auto& [name, value] : values) fields.emplace_back(name, value);
    THttpResponse r = PostForm("/", fields);
    // With any other status the stored page stays, and the next event draws its token and values
    // from it again.
    if (r.Status == 303) {
        page_ = HtmlPage(Get(r.Header("location")).Body);
    }
    // This is the answer to the post, even when a redirect was followed; the new page is read
    // through Page().
    return r;
}

std::string HttpClient::SessionCookie() const {
    return cookie_;
}

}  // namespace testsupport
