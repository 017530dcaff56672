/*
 * Builds short notice pages from a look that is kept once for the whole process. The setters
 * replace parts of that look under an exclusive lock; ErrorResponse copies it under a shared one,
 * renders the page from the copy and adds the standard headers. OriginOf reduces the application's
 * style sheet URL to the origin stored with the response.
 */
#include "platform/web/form/notice.h"

#include <mutex>
#include <shared_mutex>

#include "platform/web/form/render.h"
#include "platform/web/http/responsehead.h"

namespace web {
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

}  // namespace

std::string OriginOf(std::string_view url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    // Compared as written, so a scheme in capitals gives an empty origin.
    const std::string_view s = url.substr(0, scheme);
    if (s != "http" && s != "https")
        return {};
    // The search starts behind "://", whose slashes would otherwise end the origin. With no
    // further slash, end is npos and the rest of the URL is taken; a '?' in it then fails the
    // check below.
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

void SetNoticeFilesURL(std::string url) {
    NoticeLookSlot& slot = NoticeLookSetting();
    const std::unique_lock guard(slot.lock);
    slot.filesURL = std::move(url);
}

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
        // The lock is held only while the strings are copied, not while the page is rendered.
        NoticeLookSlot& slot = NoticeLookSetting();
        const std::shared_lock guard(slot.lock);
        look.Heading = slot.heading;
        // The names are simply joined, so filesURL has to end in a slash. Between rules of equal
        // weight the later sheet wins, which lets the application's override this one.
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

}  // namespace web
