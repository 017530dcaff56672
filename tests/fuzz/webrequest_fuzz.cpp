// The web layer's request handler (web::TSite::Handle: one request in, one answer
// out, no I/O) driven through a script of requests against a small page of its
// own. The input is lines, one request each: "<method> <target> <cookie> <body>"
// (the body is the rest of the line; a cookie of "-" sends none), or "tick",
// which moves the clock past the idle time and sweeps. In the cookie and body,
// $sid, $old and $tok stand for the last session id handed out, the one before
// it, and the last page's event token, so the fuzzer reaches live sessions.
//
// Every answer must keep the security rules: a known status, the standard
// headers, no line break in any header, a session cookie only with HttpOnly,
// SameSite=Strict and Path=/, an id never adopted from the browser nor revived
// once replaced, handlers run only for a post with the session's own token, a
// hidden control's handler never, texts escaped (every page of the form has the
// same markup whatever the texts hold, but for the names of empty clickable
// cells), the masked edit never sent back, valid
// UTF-8, and nothing served but the built-in files.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/clock.h"
#include "platform/rtl/exception.h"
#include "platform/web/form/appform.h"
#include "platform/web/form/post.h"
#include "platform/web/form/servercontroller.h"
#include "platform/web/http/files.h"
#include "platform/web/http/responsehead.h"
#include "platform/web/session/site.h"

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        __builtin_printf("web request invariant broken: %s\n", what);
        std::abort();
    }
}

int g_handlerRuns = 0;

class ManualClock final : public rtl::Clock {
  public:
    rtl::LocalTime Now() const override { return rtl::LocalTime{} + offset_; }
    rtl::MonoTime Monotonic() const override { return rtl::MonoTime{} + offset_; }
    void Advance(std::chrono::milliseconds by) { offset_ += by; }

  private:
    std::chrono::milliseconds offset_{0};
};

const TFormDescription& FuzzFormDescription() {
    static const TFormDescription d{
        "wfFuzz",
        "TFuzzForm",
        {{"Width", 640},
         {"Height", 480},
         {"Title", "Fuzz page"},
         {"StyleSheet.URL", "http://styles.test:8080/velmora/css/velmora.css"}},
        {
            {"IWRegion1", "TIWRegion", "", {{"Left", 10}, {"Top", 10}, {"Width", 400}}},
            {"IWEdit1", "TIWEdit", "IWRegion1", {{"TabOrder", 0}}},
            {"IWEdit2", "TIWEdit", "IWRegion1", {{"TabOrder", 1}, {"Masked", true}}},
            {"IWButton1", "TIWButton", "IWRegion1", {{"Caption", "Echo"}}},
            {"IWButton2", "TIWButton", "IWRegion1", {{"Caption", "Throw"}}},
            {"IWButton3", "TIWButton", "IWRegion1", {{"Caption", "Renew"}}},
            {"IWLabel1", "TIWLabel", "IWRegion1", {{"Caption", "Label"}}},
            {"IWRegion2", "TIWRegion", "", {{"Visible", false}}},
            {"IWEdit3", "TIWEdit", "IWRegion2", {{"Text", "hidden"}}},
            {"IWButton4", "TIWButton", "IWRegion2", {{"Caption", "Hidden"}}},
            {"IWGrid1", "TIWGrid", "", {{"ColumnCount", 2}, {"RowCount", 3}}},
        },
        {{"", "OnCreate", "IWAppFormCreate"},
         {"IWButton1", "OnClick", "IWButton1Click"},
         {"IWButton2", "OnClick", "IWButton2Click"},
         {"IWButton3", "OnClick", "IWButton3Click"},
         {"IWButton4", "OnClick", "IWButton4Click"},
         {"IWGrid1", "OnCellClick", "IWGrid1CellClick"}},
    };
    return d;
}

class TFuzzForm : public TIWAppForm {
  public:
    explicit TFuzzForm(TIWApplication* AOwner) : TIWAppForm(AOwner, FuzzFormDescription()) {
        Bind(IWEdit1, "IWEdit1");
        Bind(IWEdit2, "IWEdit2");
        Bind(IWLabel1, "IWLabel1");
        Bind(IWGrid1, "IWGrid1");
        Handler("IWAppFormCreate", &TFuzzForm::IWAppFormCreate);
        Handler("IWButton1Click", &TFuzzForm::IWButton1Click);
        Handler("IWButton2Click", &TFuzzForm::IWButton2Click);
        Handler("IWButton3Click", &TFuzzForm::IWButton3Click);
        Handler("IWButton4Click", &TFuzzForm::IWButton4Click);
        Handler("IWGrid1CellClick", &TFuzzForm::IWGrid1CellClick);
    }

    TIWEdit* IWEdit1 = nullptr;
    TIWEdit* IWEdit2 = nullptr;
    TIWLabel* IWLabel1 = nullptr;
    TIWGrid* IWGrid1 = nullptr;

    void IWAppFormCreate(TObject*) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 2; ++c) IWGrid1->Cell(r, c).SetClickable(r > 0);
        }
    }
    // The user's text goes everywhere a text can go, except the masked edit's.
    void IWButton1Click(TObject*) {
        ++g_handlerRuns;
        IWLabel1->SetCaption(IWEdit1->Text());
        IWGrid1->Cell(1, 1).SetText(IWEdit1->Text());
        WebApplication->ShowMessage(rtl::String(IWEdit1->Text()));
    }
    void IWButton2Click(TObject*) {
        ++g_handlerRuns;
        throw rtl::Exception("failed on " + rtl::TextToUtf8(IWEdit1->Text()));
    }
    void IWButton3Click(TObject*) {
        ++g_handlerRuns;
        WebApplication->RenewSessionId();
    }
    void IWButton4Click(TObject*) { Require(false, "a hidden control's handler ran"); }
    void IWGrid1CellClick(TObject*, int row, int column) {
        ++g_handlerRuns;
        Require(row >= 1 && row < 3 && column >= 0 && column < 2, "clicked cell exists");
        WebApplication->ShowMessage(IWGrid1->Cell(row, column).Text());
    }
};

const TFormDescription& FuzzControllerDescription() {
    static const TFormDescription d{
        "IWServerController",
        "TFuzzController",
        {{"AppName", "FuzzApp"}, {"InternalFilesURL", "/"}, {"Port", 0}, {"SessionTimeout", 20}},
        {},
        {},
    };
    return d;
}

class TFuzzController : public TIWServerControllerBase {
  public:
    TFuzzController() : TIWServerControllerBase(FuzzControllerDescription()) {}
};

constexpr std::string_view kStyleSheetPath = "/velmora/css/velmora.css";
constexpr std::string_view kStyleSheet = "body { color: black; }";

TFuzzController* g_controller = nullptr;

bool ValidUtf8(std::string_view s) {
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = b;
        if (b >= 0x80) {
            if ((b >> 5) == 6) {
                n = 1, cp = b & 0x1F;
            } else if ((b >> 4) == 14) {
                n = 2, cp = b & 0x0F;
            } else if ((b >> 3) == 30) {
                n = 3, cp = b & 0x07;
            } else {
                return false;
            }
        }
        if (s.size() - i <= n)
            return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c >> 6) != 2)
                return false;
            cp = cp << 6 | (c & 0x3F);
        }
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

std::size_t Count(std::string_view s, char c) {
    std::size_t n = 0;
    for (const char x : s) n += x == c;
    return n;
}

// The page's '<', '>' and '"', leaving out the attributes whose presence
// depends on the session's state rather than on any text: the names of empty
// clickable cells (whether a cell has one depends on its text) and the focus
// the last event left. Their values are escaped, so each ends at the first '"'.
std::array<std::size_t, 3> Markup(std::string_view page) {
    static constexpr std::array<std::string_view, 3> kLeftOut = {" aria-label=\"", " data-focus=\"",
                                                                 " data-focus-part=\""};
    std::string rest;
    for (std::size_t at = 0;;) {
        std::size_t name = std::string_view::npos;
        std::size_t length = 0;
        for (const std::string_view a : kLeftOut) {
            const std::size_t found = page.find(a, at);
            if (found < name) {
                name = found;
                length = a.size();
            }
        }
        rest += page.substr(at, name - at);
        if (name == std::string_view::npos)
            break;
        const std::size_t end = page.find('"', name + length);
        Require(end != std::string_view::npos, "a left-out attribute ends");
        at = end + 1;
    }
    return {Count(rest, '<'), Count(rest, '>'), Count(rest, '"')};
}

using TFields = std::vector<std::pair<std::string, std::string>>;

const std::string* FindHeader(const TFields& fields, std::string_view name) {
    for (const auto& [n, v] : fields) {
        if (n == name)
            return &v;
    }
    return nullptr;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The value of the hidden _token input of a page, or empty.
std::string PageToken(std::string_view body) {
    constexpr std::string_view marker = "name=\"_token\" value=\"";
    const std::size_t at = body.find(marker);
    if (at == std::string_view::npos)
        return {};
    const std::size_t from = at + marker.size();
    return std::string(body.substr(from, body.find('"', from) - from));
}

struct Script {
    std::set<std::string> issued;               // every id the site handed out
    std::set<std::string> retired;              // ids replaced by another or ended
    std::map<std::string, std::string> tokens;  // id -> its session's token
    std::set<std::string> allTokens;
    std::set<std::string> retiredTokens;  // tokens replaced with their session's id
    std::string sid, old, tok;
    std::optional<std::array<std::size_t, 3>> markup;  // '<', '>', '"' in a page
};

void Check(Script& s, const web::TRequest& q, const web::TResponse& r, int runsBefore,
           const std::string& cookieId) {
    static const std::set<int> kStatuses = {200, 303, 403, 404, 405, 410, 413, 503};
    Require(kStatuses.count(r.Status) == 1, "a known status");
    Require(!r.ContentType.empty() || r.Status == 303, "a content type");

    // What the head gives: the answer's own fields and those every answer carries.
    const TFields head = web::AnswerFields(r);
    for (const auto& [name, value] : head) {
        for (const char c : name + value)
            Require(c != '\r' && c != '\n' && c != '\0', "header text");
    }
    const std::string* cache = FindHeader(head, "Cache-Control");
    const std::string* nosniff = FindHeader(head, "X-Content-Type-Options");
    const std::string* referrer = FindHeader(head, "Referrer-Policy");
    const std::string* csp = FindHeader(head, "Content-Security-Policy");
    Require(cache && *cache == "no-store", "Cache-Control: no-store");
    Require(nosniff && *nosniff == "nosniff", "X-Content-Type-Options: nosniff");
    Require(referrer && *referrer == "no-referrer", "Referrer-Policy: no-referrer");
    Require(csp && csp->find("frame-ancestors 'none'") != std::string::npos &&
                csp->find("script-src 'self';") != std::string::npos,
            "Content-Security-Policy");

    const std::string* cookie = FindHeader(head, "Set-Cookie");
    std::string given;
    bool renewed = false;  // this answer replaced the id the request came with
    if (cookie != nullptr) {
        constexpr std::string_view tail = "; HttpOnly; SameSite=Strict; Path=/";
        Require(cookie->rfind("sid=", 0) == 0 && cookie->size() == 4 + 32 + tail.size() &&
                    std::string_view(*cookie).substr(36) == tail,
                "session cookie form");
        given = cookie->substr(4, 32);
        for (const char c : given)
            Require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "id hex");
        Require(s.retired.count(given) == 0, "a replaced or ended id never comes back");
        if (s.issued.count(given) == 1) {
            Require(q.Cookie.find(given) != std::string::npos,
                    "a known id only for the browser that sent it");
        } else {
            s.issued.insert(given);
        }
        // Only the plain form "sid=<id>" surely names a session; other cookie texts may not.
        if (!cookieId.empty() && given != cookieId && s.issued.count(cookieId) == 1) {
            s.retired.insert(cookieId);
            // The token is renewed with the id: the old one runs nothing from now on,
            // and the new one is learnt from the session's next page.
            if (s.tokens.count(cookieId) == 1 && r.Status == 303) {
                s.retiredTokens.insert(s.tokens[cookieId]);
                s.tokens.erase(cookieId);
                renewed = true;
            }
        }
        if (given != s.sid) {
            s.old = s.sid;
            s.sid = given;
        }
    }

    const bool post = q.Method == "POST";
    const std::string_view path = std::string_view(q.Target).substr(0, q.Target.find('?'));
    if (r.Status == 303) {
        Require(post && path == "/", "303 only for an event post");
        const std::string* location = FindHeader(head, "Location");
        Require(location && *location == "/", "303 to /");
        Require(!given.empty(), "an accepted event keeps its session cookie");
        const auto fields = web::DecodeFormFields(q.Body);
        std::string sent;
        bool found = false;
        for (const auto& [n, v] : fields) {
            if (n == "_token") {
                sent = rtl::TextToUtf8(v);
                found = true;
                break;
            }
        }
        Require(found, "an event runs only with a token");
        if (renewed) {
            Require(s.allTokens.count(sent) == 1, "an event runs only with a token handed out");
        } else if (s.tokens.count(given) == 1) {
            Require(sent == s.tokens[given], "an event runs only with its session's token");
        } else {
            // A session renewed under a cookie text the script could not read.
            Require(s.allTokens.count(sent) == 1, "an event runs only with a token handed out");
            Require(s.retiredTokens.count(sent) == 0, "a token replaced at renewal runs nothing");
            s.tokens[given] = sent;
        }
    } else {
        Require(g_handlerRuns == runsBefore, "no handler runs for a refused request");
    }

    if (r.Status == 200) {
        if (path == "/" && !post) {
            Require(!given.empty(), "a page carries its session cookie");
            const std::string_view body = r.BodyBytes();
            Require(ValidUtf8(body), "the page is UTF-8");
            const std::string token = PageToken(body);
            Require(token.size() == 32, "the page carries a 128-bit token");
            if (s.tokens.count(given) == 1)
                Require(s.tokens[given] == token, "a session keeps its token");
            s.tokens[given] = token;
            s.allTokens.insert(token);
            s.tok = token;
            const std::array<std::size_t, 3> markup = Markup(body);
            if (s.markup)
                Require(*s.markup == markup, "texts never change the markup");
            s.markup = markup;
            const std::size_t masked = body.find("id=\"IWEdit2\"");
            Require(masked != std::string_view::npos, "the masked edit is on the page");
            const std::size_t value = body.find(" value=\"", masked);
            Require(value != std::string_view::npos && body[value + 8] == '"',
                    "the masked edit is sent back empty");
        } else {
            Require(!post, "POST is answered only at /");
            Require(path == "/velmora.js" || path == "/velmora-web.css" || path == kStyleSheetPath,
                    "only built-in files are served");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static TFuzzController controller;
    controller.Activate();
    g_controller = &controller;
    web::RegisterBuiltInFile(std::string(kStyleSheetPath), "text/css; charset=UTF-8", kStyleSheet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ManualClock clock;
    web::TServerOptions options;
    options.Clock = &clock;
    options.Limits.MaxSessions = 3;
    options.MainForm = [](TIWApplication* owner) { return std::make_unique<TFuzzForm>(owner); };
    Script script;
    {
        web::TSite site(*g_controller, options);
        std::string_view input(reinterpret_cast<const char*>(data), size);
        for (int n = 0; n < 32 && !input.empty(); ++n) {
            const std::size_t eol = input.find('\n');
            std::string_view line = input.substr(0, eol);
            input.remove_prefix(eol == std::string_view::npos ? input.size() : eol + 1);
            if (line == "tick") {
                clock.Advance(std::chrono::minutes(21));
                site.SweepIdleSessions();
                continue;
            }
            auto word = [&line]() {
                const std::size_t sp = line.find(' ');
                const std::string_view w = line.substr(0, sp);
                line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
                return std::string(w);
            };
            web::TRequest q;
            q.Method = word();
            q.Target = word();
            std::string cookie = word();
            cookie = cookie == "-" ? std::string() : cookie;
            q.Cookie = ReplaceAll(ReplaceAll(cookie, "$sid", script.sid), "$old", script.old);
            const std::string cookieId =
                q.Cookie.size() == 36 && q.Cookie.rfind("sid=", 0) == 0 ? q.Cookie.substr(4) : "";
            q.Body = ReplaceAll(std::string(line), "$tok", script.tok);
            q.PeerIp = "127.0.0.1";
            const int runsBefore = g_handlerRuns;
            const web::TResponse r = site.Handle(q);
            Check(script, q, r, runsBefore, cookieId);
        }
        Require(site.SessionCount() <= 3, "sessions within the cap");
    }
    return 0;
}
