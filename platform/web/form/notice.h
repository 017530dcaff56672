#pragma once
// The platform's own short pages (a session that has ended, a busy server, an
// error) as answers: what happened, in the title and the text, a link back,
// dressed with the application's heading and style sheet (SetNoticeLook) and
// carrying the standard headers.
#include <string>
#include <string_view>

#include "platform/web/http/request.h"

namespace web {

// A notice page (render.h's) with the standard headers: what happened, in the
// title and the text, and a link back to the page ("/"), named by linkText.
// Throws std::bad_alloc.
TResponse ErrorResponse(int status, std::string_view title, std::string_view text,
                        std::string_view linkText = "Back to the page");

// The application's part of the look of every such page: the heading it shows
// above the notice and the URL of its style sheet (empty: none), linked after
// the platform's own. Set during start-up, before the server starts; a later
// call replaces the earlier one.
void SetNoticeLook(std::string heading, std::string styleSheetURL);
// Where the platform's own style sheet is served: the site's internal files URL.
void SetNoticeFilesURL(std::string url);

// The origin (scheme://host[:port]) of an absolute http(s) URL, for the
// Content-Security-Policy; empty for any other URL, or one whose host holds a
// character no host or port has.
std::string OriginOf(std::string_view url);

}  // namespace web
