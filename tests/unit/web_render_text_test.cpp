// Texts on a rendered page: every character escaped for HTML and converted to
// UTF-8 exactly as a plain conversion does, whatever the text's length, so the
// page writer's buffered way is checked against the straightforward one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/text.h"
#include "platform/web/appform.h"
#include "platform/web/buffers.h"
#include "platform/web/controls.h"
#include "platform/web/render.h"

namespace {

class TTextForm : public TIWAppForm {
  public:
    TTextForm(TIWApplication* owner, const TFormDescription& d) : TIWAppForm(owner, d) {}
};

// The reference: the whole text to UTF-8, then each special character escaped.
std::string Escaped(rtl::StringView text) {
    std::string out;
    for (char ch : rtl::TextToUtf8(text)) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

std::vector<rtl::String> Texts() {
    std::vector<rtl::String> texts = {
        u"",
        u"Pathology Results Enquiry",
        u"&<>\"'",
        u"O'Brien & <Sons> \"Ltd\"",
        u"Zo\u00eb M\u00fcller-\u4e2d & co",  // two- and three-byte characters after ASCII
        u"\u00e9 first",                      // a non-ASCII character first
        u"smile \U0001F600 <",                // a surrogate pair
        rtl::String(u"lone ") + char16_t{0xD800} + u" & " + char16_t{0xDC00} + u"!",
        rtl::String(300, u'&'),  // entities only, longer than any buffer
    };
    // An entity and a wide character at every place around a few hundred characters.
    for (std::size_t length = 230; length < 280; ++length) {
        texts.push_back(rtl::String(length, u'x') + u"\"y");
        texts.push_back(rtl::String(length, u'x') + u"\u00e9&");
    }
    return texts;
}

TEST(RenderText, LabelEditAndGridTextsAreEscapedUtf8OfTheWholeText) {
    const TFormDescription description{
        "f",
        "T",
        {},
        {{"L1", "TIWLabel", "", {}},
         {"E1", "TIWEdit", "", {}},
         {"G1", "TIWGrid", "", {{"ColumnCount", 1}, {"RowCount", 2}}}},
        {}};
    for (const rtl::String& text : Texts()) {
        SCOPED_TRACE("text of " + std::to_string(text.size()) +
                     " characters: " + rtl::TextToUtf8(text.substr(0, 40)));
        TIWApplication app(u"127.0.0.1");
        TTextForm form(&app, description);
        dynamic_cast<TIWLabel&>(*form.FindControl("L1")).Caption = text;
        dynamic_cast<TIWEdit&>(*form.FindControl("E1")).Text = text;
        dynamic_cast<TIWGrid&>(*form.FindControl("G1")).Cell(1, 0).Text = text;
        const std::string page = web::RenderPage(form, web::TRenderContext{});
        const std::string expected = Escaped(text);
        EXPECT_NE(page.find(">" + expected + "</"), std::string::npos) << "label";
        EXPECT_NE(page.find("value=\"" + expected + "\""), std::string::npos) << "edit";
        EXPECT_NE(page.find(">" + expected + "</td>"), std::string::npos) << "grid cell";
    }
}

TEST(RenderText, EscapedHtmlOfUtf8MatchesThePlainEscape) {
    for (const rtl::String& text : Texts()) {
        SCOPED_TRACE(std::to_string(text.size()) + " characters");
        std::string out = "kept:";
        web::AppendEscapedHtml(out, rtl::TextToUtf8(text));
        EXPECT_EQ(out, "kept:" + Escaped(text));
    }
}

// A page is written over a spare buffer an earlier answer left: what that
// answer held never shows through, whether the new page is shorter or longer.
TEST(RenderText, APageWrittenOverASpareBufferIsThePageWrittenAfresh) {
    const TFormDescription description{
        "f", "T", {}, {{"G1", "TIWGrid", "", {{"ColumnCount", 2}, {"RowCount", 1}}}}, {}};
    TIWApplication app(u"127.0.0.1");
    TTextForm form(&app, description);
    auto& grid = dynamic_cast<TIWGrid&>(*form.FindControl("G1"));
    struct Case {
        const char* name;
        std::size_t spare;  // characters the earlier answer left
        int rows;           // of the new page
    };
    const Case cases[] = {{"shorter page", 60000, 3}, {"longer page", 5000, 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        grid.SetRowCount(c.rows);
        for (int r = 0; r < c.rows; ++r) {
            grid.Cell(r, 0).Text = u"now";
            grid.Cell(r, 1).Text = u"&now";
        }
        const std::string fresh = web::RenderPage(form, web::TRenderContext{});
        web::GiveBackBuffer(std::string(c.spare, '~'));
        const std::string over = web::RenderPage(form, web::TRenderContext{});
        EXPECT_EQ(over, fresh);
        EXPECT_EQ(over.find('~'), std::string::npos);
        EXPECT_TRUE(web::TakeSpareBuffer().empty()) << "the page was written over the spare";
    }
}

}  // namespace
