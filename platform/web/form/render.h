#pragma once
// Rendering of a page: one UTF-8 HTML document from the form's controls.
//
// Every element's id is its control's name; controls that are not showing are
// left out (or sent hidden, when the form renders invisible controls); every
// text is escaped for where it goes; masked edits are password inputs with an
// empty value. Boxes are placed absolutely, so the document's order is free to
// be the keyboard's: among the children of one region (or of the form), edits
// and buttons come in their tab order, then those outside it and grids with
// cell events, each region where its first tab stop comes; everything else
// keeps its place. No element carries a positive tabindex. Labels render as
// <label for> of the edit they name, as headings, or as plain boxes; landmark
// regions as their landmark elements. The alerts travel as a JSON array in the body's data-alerts
// attribute, shown by the page script: the page carries no inline script. So does the focus: the
// form's ActiveControl, when showing, in data-focus (its ActivePart in data-focus-part), which the
// script focuses once the page is live.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/text.h"
#include "platform/web/form/appform.h"
#include "platform/web/form/rendercontext.h"
#include "platform/web/http/buffers.h"

namespace web {

// The page in a buffer of this thread's spares (buffers.h). Throws what the
// form's controls throw, and std::bad_alloc.
TPageBuffer RenderPage(const TIWAppForm& form, const TRenderContext& context);

// HTML text and attribute values (& < > " ' escaped).
void AppendEscapedHtml(std::string& out, std::string_view utf8);
// A JSON string literal of the text, with < > & escaped as well.
void AppendJsonString(std::string& out, rtl::StringView text);

// How the platform's own pages (a session that has ended, a busy server, an
// error) are dressed: the application's heading above the notice, and the style
// sheets they link, in order. Texts are UTF-8.
struct TNoticeLook {
    std::string Heading;                   // empty: none
    std::vector<std::string> StyleSheets;  // URLs
};

// A short complete page: the look's heading, the title as the notice's heading
// and one paragraph (all escaped), optionally a link.
std::string RenderNotice(const TNoticeLook& look, std::string_view title, std::string_view text,
                         std::string_view linkText = {}, std::string_view linkUrl = {});

}  // namespace web
