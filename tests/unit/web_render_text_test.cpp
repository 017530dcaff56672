// Texts on a rendered page: every character escaped for HTML and converted to
// UTF-8 exactly as a plain conversion does, whatever the text's length, so the
// page writer's buffered way is checked against the straightforward one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/rtl/text.h"
#include "platform/web/form/appform.h"
#include "platform/web/form/application.h"
#include "platform/web/form/controls.h"
#include "platform/web/form/render.h"
#include "platform/web/http/buffers.h"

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
    // Short texts go eight bytes at a time: an entity and a wide character at
    // every place of a text of one to two blocks, and plain texts of each length.
    for (std::size_t at = 0; at <= 17; ++at) {
        texts.push_back(rtl::String(at, u'x') + u"<" + rtl::String(17 - at, u'y'));
        texts.push_back(rtl::String(at, u'x') + u"\u00e9" + rtl::String(17 - at, u'y'));
        texts.push_back(rtl::String(at, u'z'));
    }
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
        dynamic_cast<TIWLabel&>(*form.FindControl("L1")).SetCaption(text);
        dynamic_cast<TIWEdit&>(*form.FindControl("E1")).SetText(text);
        dynamic_cast<TIWGrid&>(*form.FindControl("G1")).Cell(1, 0).SetText(text);
        const std::string page(web::RenderPage(form, web::TRenderContext{}).View());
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

// A page is written over a spare buffer an earlier answer left, never
// cleared: what that answer held never shows through, whether the new page is
// shorter or longer.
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
            grid.Cell(r, 0).SetText(u"now");
            grid.Cell(r, 1).SetText(u"&now");
        }
        const std::string fresh(web::RenderPage(form, web::TRenderContext{}).View());
        // This thread's other spares are held aside, so that the one left
        // below is the only one.
        std::vector<web::TPageBuffer> aside;
        while (web::SparePageBuffers() != 0) aside.push_back(web::TPageBuffer::Take(0));
        {
            web::TPageBuffer left = web::TPageBuffer::Take(c.spare);
            std::memset(left.data(), '~', c.spare);
            left.SetSize(c.spare);
        }
        ASSERT_EQ(web::SparePageBuffers(), 1u);
        const web::TPageBuffer over = web::RenderPage(form, web::TRenderContext{});
        EXPECT_EQ(web::SparePageBuffers(), 0u) << "the page was written over the spare";
        EXPECT_EQ(over.View(), fresh);
        EXPECT_EQ(over.View().find('~'), std::string::npos);
    }
}

// Page buffers come back to their thread's spares when they go, a few at most,
// and a spare is taken again (the smallest with the room asked for) rather
// than fresh memory.
TEST(RenderText, PageBuffersGoBackToTheirThreadsSpares) {
    std::vector<web::TPageBuffer> aside;
    while (web::SparePageBuffers() != 0) aside.push_back(web::TPageBuffer::Take(0));
    const char* kept[3];
    {
        web::TPageBuffer a = web::TPageBuffer::Take(8 * 1024);
        web::TPageBuffer b = web::TPageBuffer::Take(64 * 1024);
        web::TPageBuffer c = web::TPageBuffer::Take(512 * 1024);
        kept[0] = a.data();
        kept[1] = b.data();
        kept[2] = c.data();
        web::TPageBuffer tiny = web::TPageBuffer::Take(100);      // too small to keep
        web::TPageBuffer huge = web::TPageBuffer::Take(8 << 20);  // too large to keep
        EXPECT_EQ(web::SparePageBuffers(), 0u);
    }
    EXPECT_EQ(web::SparePageBuffers(), 3u);
    struct Case {
        const char* name;
        std::size_t room;
        const char* expected;  // the spare's memory, or null for fresh memory
    };
    const Case cases[] = {
        {"the smallest with the room", 10 * 1024, kept[1]},
        {"the smallest of all", 1024, kept[0]},
        {"the largest of those left", 16 << 20, nullptr},
    };
    std::vector<web::TPageBuffer> taken;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        taken.push_back(web::TPageBuffer::Take(c.room));
        EXPECT_GE(taken.back().capacity(), c.room);
        EXPECT_EQ(taken.back().size(), 0u);
        if (c.expected != nullptr) {
            EXPECT_EQ(taken.back().data(), c.expected);
        }
    }
    EXPECT_EQ(web::SparePageBuffers(), 0u) << "the largest was taken and grown";
}

}  // namespace
