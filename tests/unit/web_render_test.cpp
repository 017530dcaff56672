// The rendered document: its order is the keyboard's, labels name their
// controls, headings and landmarks are the matching elements, clickable cells
// have names, labels wrap as their setting says and keep clear of the controls
// beside them, the focus goes where the form says; and the platform's own
// pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/web/form/appform.h"
#include "platform/web/form/application.h"
#include "platform/web/form/dispatch.h"
#include "platform/web/form/render.h"
#include "tests/support/http_client.h"

namespace {

class TBareForm : public TIWAppForm {
  public:
    TBareForm(TIWApplication* owner, const TFormDescription& d) : TIWAppForm(owner, d) {}
    void Cell(TObject*, int, int) {}
    using TIWAppForm::Handler;
};

// A shown form of description d whose grid G1 has its cell events wired, as
// the grid tests start from.
struct TGridForm {
    explicit TGridForm(const TFormDescription& d) : form(&app, d) {
        form.Handler("Cell", &TBareForm::Cell);
        form.Activate();
    }
    TIWGrid* Grid() { return static_cast<TIWGrid*>(form.FindControl("G1")); }

    TIWApplication app{u"127.0.0.1"};
    TBareForm form;
};

// The browser needs no tabindex: tab stops come in their tab order, then
// buttons outside it and grids with cell events, each region where its first
// stop is; labels and the like stay put.
TEST(Render, DocumentOrderFollowsTheTabOrderAndLabelsNameTheirControls) {
    static const TFormDescription d{
        "f",
        "T",
        {{"Title", "A page"}},
        {
            {"L0", "TIWLabel", "", {{"Caption", "Heading"}, {"HeadingLevel", 2}}},
            {"R1", "TIWRegion", "", {{"Landmark", "region"}}},
            {"B4", "TIWButton", "R1", {{"TabOrder", 4}}},
            {"G1", "TIWGrid", "R1", {{"ColumnCount", 2}, {"RowCount", 2}}},
            {"B3", "TIWButton", "R1", {{"TabOrder", 3}}},
            {"LR", "TIWLabel", "R1", {{"Caption", "Results"}, {"LabelFor", "R1"}}},
            {"R0", "TIWRegion", "", {{"Landmark", "main"}}},
            {"E1", "TIWEdit", "R0", {{"TabOrder", 1}}},
            {"LE", "TIWLabel", "R0", {{"Caption", "Name"}, {"LabelFor", "E0"}}},
            {"B9", "TIWButton", "R0", {}},
            {"E0", "TIWEdit", "R0", {{"TabOrder", 0}}},
            {"E7", "TIWEdit", "R0", {{"TabOrder", 2}, {"Visible", false}}},
            {"L7", "TIWLabel", "R0", {{"Caption", "Gone"}, {"LabelFor", "E7"}}},
        },
        {{"G1", "OnCellClick", "Cell"}}};
    TGridForm shown(d);
    TIWAppForm& form = shown.form;
    TIWGrid* grid = shown.Grid();
    grid->Cell(0, 0).SetText(u"Code");
    grid->Cell(0, 1).SetText(u"Note");
    grid->Cell(1, 0).SetText(u"A1");
    grid->Cell(1, 0).SetClickable(true);

    const testsupport::HtmlPage page(std::string(web::RenderPage(form, {}).View()));
    const std::string& html = page.Html();
    EXPECT_EQ(html.find("tabindex=\"1"), std::string::npos) << "a positive tabindex";
    std::vector<std::size_t> at;
    for (const char* id :
         {"L0", "R0", "E0", "LE", "E1", "B9", "L7", "R1", "B3", "B4", "G1", "LR"}) {
        at.push_back(html.find(" id=\"" + std::string(id) + "\""));
        EXPECT_NE(at.back(), std::string::npos) << id;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << html;
    EXPECT_EQ(html.find("id=\"E7\""), std::string::npos);

    EXPECT_NE(html.find("<title>A page</title>"), std::string::npos);
    EXPECT_EQ(page.ById("L0")->Tag, "h2");
    EXPECT_EQ(page.ById("R0")->Tag, "main");
    EXPECT_EQ(page.ById("R1")->Tag, "section");
    EXPECT_EQ(page.ById("R1")->Attr("aria-labelledby"), "LR");
    EXPECT_EQ(page.ById("LE")->Tag, "label");
    EXPECT_EQ(page.ById("LE")->Attr("for"), "E0");
    EXPECT_FALSE(page.ById("E0")->Has("aria-labelledby")) << "named by its <label for> alone";
    EXPECT_EQ(page.ById("L7")->Tag, "div") << "its edit is not in the document";
    EXPECT_FALSE(page.ById("L7")->Has("for"));

    const auto headers = page.Descendants("G1", "th");
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[1].Attr("scope"), "col");
    EXPECT_EQ(page.Descendants("G1", "td").size(), 2u);
}

// A clickable cell is a button to assistive technology; one that shows no text
// would be a button without a name, so it is named by its column and row.
TEST(Render, AClickableCellThatShowsNoTextIsNamedByItsColumnAndRow) {
    static const TFormDescription d{"f",
                                    "T",
                                    {},
                                    {{"G1", "TIWGrid", "", {{"ColumnCount", 2}, {"RowCount", 3}}}},
                                    {{"G1", "OnCellClick", "Cell"}}};
    struct Case {
        const char* name;
        std::u16string title, text;  // of column 1: row 0's text, row 2's
        bool clickable;
        const char* label;  // row 2's aria-label; null: none
    };
    const Case cases[] = {
        {"empty", u"Address", u"", true, "Address, row 2: empty"},
        {"blanks only", u"Address", u" \t ", true, "Address, row 2: empty"},
        {"many blanks", u"Address", std::u16string(250, u' '), true, "Address, row 2: empty"},
        {"title escaped", u"A&\"B\"", u"", true, "A&\"B\", row 2: empty"},
        {"no title", u"", u"", true, "Column 2, row 2: empty"},
        {"blank title", u"  ", u"", true, "Column 2, row 2: empty"},
        {"named by its text", u"Address", u"1 High St", true, nullptr},
        {"not clickable", u"Address", u"", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TGridForm shown(d);
        TIWAppForm& form = shown.form;
        TIWGrid* grid = shown.Grid();
        grid->Cell(0, 1).SetText(c.title);
        grid->Cell(2, 0).SetText(u"x");
        grid->Cell(2, 0).SetClickable(true);
        grid->Cell(2, 1).SetText(c.text);
        grid->Cell(2, 1).SetClickable(c.clickable);

        const testsupport::HtmlPage page(std::string(web::RenderPage(form, {}).View()));
        const auto cells = page.Descendants("G1", "td");
        ASSERT_EQ(cells.size(), 4u);
        EXPECT_FALSE(cells[2].Has("aria-label")) << "named by its text";
        EXPECT_EQ(cells[3].Has("role"), c.clickable);
        if (c.label == nullptr)
            EXPECT_FALSE(cells[3].Has("aria-label")) << cells[3].Attr("aria-label");
        else
            EXPECT_EQ(cells[3].Attr("aria-label"), c.label);
        EXPECT_FALSE(cells[1].Has("aria-label")) << "an empty cell that is not clickable";
    }
}

// The value of an attribute of the page's <body>, or null when it has none.
std::optional<std::string> BodyAttr(const std::string& html, const std::string& name) {
    const auto body = testsupport::HtmlPage(html).Body();
    if (!body || !body->Has(name))
        return std::nullopt;
    return body->Attr(name);
}

// A label wraps when its WordWrap says so, and its text keeps clear of the
// part of its box that a showing control beside it covers (the box itself
// keeps the layout's size). L1's box runs from 10 to 110.
TEST(Render, ALabelWrapsAsItsSettingSaysAndKeepsClearOfTheControlBesideIt) {
    struct Case {
        const char* name;
        bool wordWrap;
        std::vector<TSetting> other;  // E1's settings (an edit); its parent is R1 unless given
        const char* parent;
        const char* padding;  // L1's padding-right; null: none
    };
    const Case cases[] = {
        {"nothing beside it",
         true,
         {{"Left", 200}, {"Top", 20}, {"Width", 50}, {"Height", 25}},
         "R1",
         nullptr},
        {"an edit over its right",
         true,
         {{"Left", 103}, {"Top", 17}, {"Width", 130}, {"Height", 25}},
         "R1",
         "7"},
        {"not wrapping, the same",
         false,
         {{"Left", 103}, {"Top", 17}, {"Width", 130}, {"Height", 25}},
         "R1",
         "7"},
        {"just touching its right",
         true,
         {{"Left", 110}, {"Top", 20}, {"Width", 50}, {"Height", 25}},
         "R1",
         nullptr},
        {"above its box",
         true,
         {{"Left", 50}, {"Top", 0}, {"Width", 130}, {"Height", 20}},
         "R1",
         nullptr},
        {"below its box",
         true,
         {{"Left", 50}, {"Top", 33}, {"Width", 130}, {"Height", 25}},
         "R1",
         nullptr},
        {"hidden",
         true,
         {{"Left", 103}, {"Top", 17}, {"Width", 130}, {"Height", 25}, {"Visible", false}},
         "R1",
         nullptr},
        {"on another parent",
         true,
         {{"Left", 103}, {"Top", 17}, {"Width", 130}, {"Height", 25}},
         "",
         nullptr},
        {"from its left edge",
         true,
         {{"Left", 10}, {"Top", 17}, {"Width", 50}, {"Height", 25}},
         "R1",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TFormDescription d{"f",
                                 "T",
                                 {},
                                 {{"R1", "TIWRegion", "", {}},
                                  {"L1",
                                   "TIWLabel",
                                   "R1",
                                   {{"Caption", "Laboratory No:"},
                                    {"WordWrap", c.wordWrap},
                                    {"Left", 10},
                                    {"Top", 20},
                                    {"Width", 100},
                                    {"Height", 13}}},
                                  {"E1", "TIWEdit", c.parent, c.other}},
                                 {}};
        TIWApplication app(u"127.0.0.1");
        TBareForm form(&app, d);
        form.Activate();
        const testsupport::HtmlPage page(std::string(web::RenderPage(form, {}).View()));
        const auto label = page.ById("L1");
        ASSERT_TRUE(label);
        EXPECT_EQ(label->Attr("class"), c.wordWrap ? "iw-label" : "iw-label iw-nowrap");
        const std::string style = label->Attr("style");
        EXPECT_NE(style.find("left:10px;top:20px;width:100px;height:13px;"), std::string::npos)
            << style;
        if (c.padding == nullptr)
            EXPECT_EQ(style.find("padding"), std::string::npos) << style;
        else
            EXPECT_NE(style.find("padding-right:" + std::string(c.padding) + "px;"),
                      std::string::npos)
                << style;
    }
}

// The browser focuses the form's ActiveControl (and the part of it an event
// named) when it shows; an event post makes the control that posted it the
// active one before its handler runs, and the handler may move it on.
TEST(Render, TheFocusGoesToTheActiveControlAndAPostMakesItTheControlThatPosted) {
    static const TFormDescription d{
        "f",
        "T",
        {},
        {{"B1", "TIWButton", "", {}},
         {"B2", "TIWButton", "", {}},
         {"E1", "TIWEdit", "", {}},
         {"E2", "TIWEdit", "", {{"Visible", false}}},
         {"G1", "TIWGrid", "", {{"ColumnCount", 2}, {"RowCount", 2}}}},
        {{"B1", "OnClick", "ToEdit"}, {"B2", "OnClick", "Stay"}, {"G1", "OnCellClick", "Cell"}}};
    class TFocusForm : public TIWAppForm {
      public:
        explicit TFocusForm(TIWApplication* owner) : TIWAppForm(owner, d) {
            Handler("ToEdit", &TFocusForm::ToEdit);
            Handler("Stay", &TFocusForm::Stay);
            Handler("Cell", &TFocusForm::Cell);
        }
        void ToEdit(TObject*) { ActiveControl = FindControl("E1"); }
        void Stay(TObject*) {}
        void Cell(TObject*, int, int) {}
    };
    struct Case {
        const char* name;
        std::u16string event, args;
        const char* focus;  // data-focus; null: none
        const char* part;   // data-focus-part; null: none
    };
    const Case cases[] = {
        {"no post yet", u"", u"", nullptr, nullptr},
        {"the handler moves it on", u"B1.OnClick", u"", "E1", nullptr},
        {"it stays on the control that posted", u"B2.OnClick", u"", "B2", nullptr},
        {"on the cell that posted", u"G1.OnCellClick", u"1,1", "G1", "1,1"},
        {"an event the control does not have moves nothing", u"E1.OnClick", u"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TIWApplication app(u"127.0.0.1");
        TFocusForm form(&app);
        form.Activate();
        if (!c.event.empty())
            web::RunPostedEvent(form, {{"_event", c.event}, {"_args", c.args}});
        const std::string html(web::RenderPage(form, {}).View());
        EXPECT_EQ(BodyAttr(html, "data-focus"),
                  c.focus ? std::optional<std::string>(c.focus) : std::nullopt);
        EXPECT_EQ(BodyAttr(html, "data-focus-part"),
                  c.part ? std::optional<std::string>(c.part) : std::nullopt);
    }
    TIWApplication app(u"127.0.0.1");
    TFocusForm form(&app);
    form.Activate();
    form.ActiveControl = form.FindControl("E2");
    EXPECT_EQ(BodyAttr(std::string(web::RenderPage(form, {}).View()), "data-focus"), std::nullopt)
        << "a control that is not showing";
}

// The platform's own pages: the application's heading above the notice, the
// style sheets in order, everything escaped, and the way back.
TEST(Render, ANoticeCarriesTheHeadingTheStyleSheetsAndTheWayBack) {
    const web::TNoticeLook look{"Results <Enquiry>",
                                {"/velmora-web.css", "http://a.example/s.css?x&y"}};
    const testsupport::HtmlPage page(
        web::RenderNotice(look, "Session ended", "It \"ended\".", "Start again", "/"));
    const std::string& html = page.Html();
    EXPECT_NE(html.find("<title>Session ended - Results &lt;Enquiry&gt;</title>"),
              std::string::npos)
        << html;
    const std::size_t first = html.find("<link rel=\"stylesheet\" href=\"/velmora-web.css\">");
    const std::size_t second =
        html.find("<link rel=\"stylesheet\" href=\"http://a.example/s.css?x&amp;y\">");
    EXPECT_NE(first, std::string::npos) << html;
    EXPECT_NE(second, std::string::npos) << html;
    EXPECT_LT(first, second);
    EXPECT_NE(html.find("<p class=\"iw-notice-heading\">Results &lt;Enquiry&gt;</p>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<h1>Session ended</h1>"), std::string::npos) << html;
    EXPECT_EQ(page.ById("iw-notice")->Text(), "It \"ended\".");
    EXPECT_EQ(page.ById("iw-restart")->Attr("href"), "/");
    EXPECT_EQ(page.ById("iw-restart")->Text(), "Start again");
    EXPECT_EQ(html.find("<script"), std::string::npos);

    const std::string bare = web::RenderNotice({}, "Busy", "Later.");
    EXPECT_EQ(bare.find("iw-notice-heading"), std::string::npos) << bare;
    EXPECT_EQ(bare.find("<link"), std::string::npos) << bare;
    EXPECT_EQ(bare.find("iw-restart"), std::string::npos) << bare;
}

// A grid's markup, byte for byte: header cells with their widths (a width
// that is not a whole number of pixels, or is negative, gives none) and
// colours, clickable cells with their arguments, an empty clickable cell named
// by its column and row, texts escaped and sent as UTF-8, a cell never asked
// for in a row that has cells, and a row without cells.
TEST(Render, AGridsMarkupIsExactlyItsCells) {
    static const TFormDescription d{
        "f",
        "T",
        {},
        {{"G1",
          "TIWGrid",
          "",
          {{"ColumnCount", 3}, {"RowCount", 4}, {"Width", 300}, {"CellPadding", 2}}}},
        {{"G1", "OnCellClick", "Cell"}}};
    TGridForm shown(d);
    TIWAppForm& form = shown.form;
    TIWGrid* grid = shown.Grid();
    const char16_t* widths[] = {u"77", u"x7", u"-3"};
    const char16_t* heads[] = {u"UR No", u"Na<me>", u"Caf\u00e9"};
    for (int c = 0; c < 3; ++c) {
        TIWGridCell cell = grid->Cell(0, c);
        cell.SetText(heads[c]);
        cell.SetWidth(widths[c]);
        cell.SetBGColor(0xA9A9A9);
    }
    grid->Cell(1, 0).SetText(u"0012");
    grid->Cell(1, 0).SetClickable(true);
    grid->Cell(1, 1).SetText(u"SMITH & \"Jones\"");
    grid->Cell(1, 1).SetClickable(true);
    grid->Cell(3, 1).SetClickable(true);
    grid->Cell(3, 2).SetText(u"\u65e5\u672c");

    const std::string page(web::RenderPage(form, {}).View());
    const std::string click =
        " class=\"iw-click\" tabindex=\"0\" role=\"button\" data-event=\"G1.OnCellClick\" "
        "data-args=\"";
    const std::string expected =
        "<table class=\"iw-lines-all\" style=\"width:300px;border-spacing:0px;border:1px "
        "solid;\"><tr>"
        "<th scope=\"col\" style=\"padding:2px;width:77px;background-color:#a9a9a9;\">UR No</th>"
        "<th scope=\"col\" style=\"padding:2px;background-color:#a9a9a9;\">Na&lt;me&gt;</th>"
        "<th scope=\"col\" style=\"padding:2px;background-color:#a9a9a9;\">Caf\xc3\xa9</th>"
        "</tr><tr>"
        "<td" +
        click +
        "1,0\" style=\"padding:2px;\">0012</td>"
        "<td" +
        click +
        "1,1\" style=\"padding:2px;\">SMITH &amp; &quot;Jones&quot;</td>"
        "<td style=\"padding:2px;\"></td>"
        "</tr><tr>"
        "<td style=\"padding:2px;\"></td><td style=\"padding:2px;\"></td>"
        "<td style=\"padding:2px;\"></td>"
        "</tr><tr>"
        "<td style=\"padding:2px;\"></td>"
        "<td" +
        click +
        "3,1\" aria-label=\"Na&lt;me&gt;, row 3: empty\" style=\"padding:2px;\"></td>"
        "<td style=\"padding:2px;\">\xe6\x97\xa5\xe6\x9c\xac</td>"
        "</tr></table>";
    const std::size_t at = page.find("<table");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(page.substr(at, page.find("</table>", at) + 8 - at), expected);
}

// Every cell's click arguments name its own row and column, in any number of
// digits; without a cell handler no cell is clickable; plain and clickable
// cells, a row without cells and texts of every short length side by side.
TEST(Render, EachCellsArgumentsNameItsRowAndColumnWhateverTheirDigits) {
    static const TFormDescription withEvents{
        "f",
        "T",
        {},
        {{"G1", "TIWGrid", "", {{"ColumnCount", 12}, {"RowCount", 13}, {"CellPadding", 1}}}},
        {{"G1", "OnCellClick", "Cell"}}};
    static const TFormDescription withoutEvents{
        "f",
        "T",
        {},
        {{"G1", "TIWGrid", "", {{"ColumnCount", 12}, {"RowCount", 13}, {"CellPadding", 1}}}},
        {}};
    for (const bool events : {true, false}) {
        SCOPED_TRACE(events ? "with a cell handler" : "without one");
        TGridForm shown(events ? withEvents : withoutEvents);
        TIWGrid* grid = shown.Grid();
        // Texts of 0 to 11 bytes, one of them to escape, and a row left without cells.
        const auto text = [](int r, int c) {
            std::string t = std::to_string(r) + "." + std::to_string(c) + "abcdefghij";
            t.resize(static_cast<std::size_t>((r + c) % 12));
            if (r == 5 && c == 7)
                t = "a<b";
            return t;
        };
        std::string expected = "<tr>";
        for (int c = 0; c < 12; ++c) expected += "<th scope=\"col\" style=\"padding:1px;\"></th>";
        expected += "</tr>";
        for (int r = 1; r < 13; ++r) {
            expected += "<tr>";
            for (int c = 0; c < 12; ++c) {
                const bool click = r != 4 && (r + c) % 3 != 0;
                const std::string t = r == 4 ? "" : text(r, c);
                if (r != 4) {
                    grid->Cell(r, c).SetTextLatin1(t);
                    grid->Cell(r, c).SetClickable(click);
                }
                expected += "<td";
                if (events && click) {
                    expected +=
                        " class=\"iw-click\" tabindex=\"0\" role=\"button\" "
                        "data-event=\"G1.OnCellClick\" data-args=\"" +
                        std::to_string(r) + "," + std::to_string(c) + "\"";
                    if (t.empty())
                        expected += " aria-label=\"Column " + std::to_string(c + 1) + ", row " +
                                    std::to_string(r) + ": empty\"";
                }
                expected += " style=\"padding:1px;\">" + (t == "a<b" ? "a&lt;b" : t) + "</td>";
            }
            expected += "</tr>";
        }
        const std::string page(web::RenderPage(shown.form, {}).View());
        const std::size_t at = page.find("<tr>");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(page.substr(at, page.find("</table>", at) - at), expected);
    }
}

// A font family keeps only the characters a family list is made of, wherever
// the others are, so that no text leaves the style declaration.
TEST(Render, AFontFamilyKeepsOnlyWhatAFamilyListIsMadeOf) {
    struct Case {
        const char* family;
        const char* rendered;  // null: no font-family declaration
    };
    const Case cases[] = {
        {"Verdana, Helvetica, Sans-Serif", "Verdana, Helvetica, Sans-Serif"},
        {"", nullptr},
        {"Arial", "Arial"},
        {"x\";}</style><script>", "xstylescript"},
        {"Verdana;color:red", "Verdanacolorred"},
        {"Open_Sans-2, serif\"", "Open_Sans-2, serif"},
        {"abcdefg\"hijklmno'pq", "abcdefghijklmnopq"},
        {"Zo\xc3\xab Sans", "Zo Sans"},
        {"<<<<<<<<<<<<<<<<", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        const TFormDescription description{
            "f", "T", {}, {{"L1", "TIWLabel", "", {{"Font.Family", c.family}}}}, {}};
        TIWApplication app(u"127.0.0.1");
        TBareForm form(&app, description);
        const std::string page(web::RenderPage(form, web::TRenderContext{}).View());
        const std::size_t label = page.find("id=\"L1\"");
        ASSERT_NE(label, std::string::npos);
        const std::string style = page.substr(label, page.find('>', label) - label);
        if (c.rendered == nullptr) {
            EXPECT_EQ(style.find("font-family"), std::string::npos) << style;
        } else {
            EXPECT_NE(style.find(std::string("z-index:0;font-family:") + c.rendered + ";"),
                      std::string::npos)
                << style;
        }
    }
}

// Sets the control's setting of that name to the value, as page code would.
void SetSetting(TIWControl& c, const TSetting& s) {
    const TValue& v = s.Value;
    const auto n = static_cast<int>(v.AsInt());
    if (s.Name == "Left") {
        c.SetLeft(n);
    } else if (s.Name == "Top") {
        c.SetTop(n);
    } else if (s.Name == "Width") {
        c.SetWidth(n);
    } else if (s.Name == "Height") {
        c.SetHeight(n);
    } else if (s.Name == "ZIndex") {
        c.SetZIndex(n);
    } else if (s.Name == "Visible") {
        c.SetVisible(v.AsBool());
    } else if (s.Name == "Font.Family") {
        c.SetFontFamily(v.AsText());
    } else if (s.Name == "Font.Size") {
        c.SetFontSize(n);
    } else if (s.Name == "Font.Bold") {
        c.SetFontBold(v.AsBool());
    } else if (s.Name == "Color") {
        c.SetColor(n);
    } else if (s.Name == "Caption" && dynamic_cast<TIWLabel*>(&c) != nullptr) {
        static_cast<TIWLabel&>(c).SetCaption(rtl::Utf8ToText(v.AsText()));
    } else if (s.Name == "Caption") {
        dynamic_cast<TIWButton&>(c).SetCaption(rtl::Utf8ToText(v.AsText()));
    } else if (s.Name == "Text") {
        dynamic_cast<TIWEdit&>(c).SetText(rtl::Utf8ToText(v.AsText()));
    } else if (s.Name == "Masked") {
        dynamic_cast<TIWEdit&>(c).SetMasked(v.AsBool());
    } else if (s.Name == "WordWrap") {
        dynamic_cast<TIWLabel&>(c).SetWordWrap(v.AsBool());
    } else if (s.Name == "HeadingLevel") {
        dynamic_cast<TIWLabel&>(c).SetHeadingLevel(n);
    } else if (s.Name == "BorderStyle") {
        dynamic_cast<TIWRegion&>(c).SetBorderStyle(v.AsText());
    } else if (s.Name == "Landmark") {
        dynamic_cast<TIWRegion&>(c).SetLandmark(v.AsText());
    } else {
        FAIL() << "no setter for " << s.Name;
    }
}

// A control renders what its description says from markup made once for the
// description; one set otherwise at run time must render exactly as a control
// described that way, and again as described once set back. Each case changes
// one setting of one control of a small form with every kind (values chosen to
// need escaping or a non-ASCII byte where a text goes, and to change what a
// neighbour sees: the label's width meets the edit beside it).
TEST(Render, AControlSetAtRunTimeRendersAsOneDescribedThatWay) {
    struct Case {
        const char* component;
        const char* setting;
        TValue described, set;
    };
    const Case cases[] = {
        {"L1", "Left", 10, 12},
        {"L1", "Top", 20, 21},
        {"L1", "Width", 60, 300},
        {"L1", "Height", 13, 40},
        {"L1", "ZIndex", 0, 7},
        {"L1", "Font.Family", "Verdana, Sans-Serif", "Ar\"ial;x"},
        {"L1", "Font.Size", 8, 12},
        {"L1", "Font.Bold", true, false},
        {"L1", "Color", 0x123456, 0xABCDEF},
        {"L1", "Visible", true, false},
        {"L1", "Caption", "UR <No> & \"x\"", "Caf\xc3\xa9 \xe6\x97\xa5"},
        {"L1", "WordWrap", true, false},
        {"L1", "HeadingLevel", 0, 3},
        {"E1", "Left", 100, 30},
        {"E1", "Width", 130, 131},
        {"E1", "Font.Family", "", "Verdana"},
        {"E1", "Text", "a&b", "c<d\xc3\xa9"},
        {"E1", "Text", "", "typed"},
        {"E1", "Masked", false, true},
        {"E1", "Visible", true, false},
        {"B1", "Caption", "Search", "S&earch"},
        {"B1", "Color", 0xF0F0F0, 0x101010},
        {"B1", "Font.Bold", false, true},
        {"B1", "Height", 25, 26},
        {"I1", "Width", 150, 151},
        {"I1", "Top", 5, 6},
        {"G1", "Width", 400, 500},
        {"G1", "Font.Size", 10, 9},
        {"G1", "Color", 0xFFFFFF, 0x000001},
        {"R1", "Left", 3, 4},
        {"R1", "ZIndex", 1000, 999},
        {"R1", "BorderStyle", "solid", "none"},
        {"R1", "Landmark", "main", "region"},
        {"R1", "Visible", true, false},
    };
    // The form's rows, with the case's setting at the value given.
    const auto describe = [](const Case& c, const TValue& value) {
        TFormDescription d{
            "f",
            "T",
            {{"RenderInvisibleControls", true}},
            {{"R1", "TIWRegion", "", {{"BorderStyle", "solid"}}},
             {"L1", "TIWLabel", "R1", {{"Caption", "Name"}, {"LabelFor", "E1"}, {"Width", 60}}},
             {"E1", "TIWEdit", "R1", {{"Left", 100}, {"Width", 130}}},
             {"B1", "TIWButton", "R1", {{"TabOrder", 1}}},
             {"I1", "TIWImage", "", {{"Width", 150}}},
             {"G1", "TIWGrid", "R1", {{"Width", 400}}},
             {"L2", "TIWLabel", "", {{"Caption", "Heading"}, {"HeadingLevel", 1}}}},
            {}};
        for (auto& row : d.Components) {
            if (row.Name != c.component)
                continue;
            std::erase_if(row.Settings, [&](const TSetting& s) { return s.Name == c.setting; });
            row.Settings.push_back({c.setting, value});
        }
        return d;
    };
    const auto render = [](const TIWAppForm& form) {
        return std::string(web::RenderPage(form, {}).View());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.component) + "." + c.setting);
        const TFormDescription described = describe(c, c.described);
        const TFormDescription other = describe(c, c.set);
        TIWApplication app(u"127.0.0.1");
        TBareForm asDescribed(&app, described), otherwise(&app, other), changed(&app, described);
        TIWControl* control = changed.FindControl(c.component);
        ASSERT_NE(control, nullptr);
        SetSetting(*control, {c.setting, c.set});
        const std::string page = render(asDescribed);
        ASSERT_NE(page, render(otherwise)) << "the case changes nothing";
        EXPECT_EQ(render(changed), render(otherwise));
        SetSetting(*control, {c.setting, c.described});
        EXPECT_EQ(render(changed), page);
    }
}

// What a control's element starts with may depend on the rest of the page
// too: a label is its edit's <label for> only while the edit is in the
// document, and a button posts its click only when its form has a handler.
TEST(Render, AnElementsStartFollowsWhatThePageHoldsAtEachRender) {
    static const TFormDescription d{
        "f",
        "T",
        {},
        {{"L1", "TIWLabel", "", {{"Caption", "Name"}, {"LabelFor", "E1"}, {"WordWrap", true}}},
         {"E1", "TIWEdit", "", {}},
         {"B1", "TIWButton", "", {}}},
        {{"B1", "OnClick", "Click"}}};
    struct TClickForm : TBareForm {
        explicit TClickForm(TIWApplication* owner) : TBareForm(owner, d) {
            Handler("Click", &TClickForm::Click);
        }
        void Click(TObject*) {}
    };
    TIWApplication app(u"127.0.0.1");
    TClickForm wired(&app);
    wired.Activate();
    TBareForm unwired(&app, d);  // never activated: nothing wired, its click posts nothing
    const auto render = [](const TIWAppForm& form) {
        return std::string(web::RenderPage(form, {}).View());
    };
    const auto contains = [](const std::string& page, const char* part) {
        return page.find(part) != std::string::npos;
    };
    constexpr const char* kLabelFor = "<label class=\"iw-label\" id=\"L1\" for=\"E1\" style=";
    constexpr const char* kPlain = "<div class=\"iw-label\" id=\"L1\" style=";
    constexpr const char* kPosts =
        "<button type=\"button\" class=\"iw-button\" id=\"B1\" "
        "data-event=\"B1.OnClick\" style=";
    constexpr const char* kQuiet = "<button type=\"button\" class=\"iw-button\" id=\"B1\" style=";

    std::string page = render(wired);
    EXPECT_TRUE(contains(page, kLabelFor)) << page;
    EXPECT_TRUE(contains(page, kPosts)) << page;
    page = render(unwired);
    EXPECT_TRUE(contains(page, kQuiet)) << page;

    TIWControl* edit = wired.FindControl("E1");
    edit->SetVisible(false);
    page = render(wired);
    EXPECT_TRUE(contains(page, kPlain)) << page;
    EXPECT_FALSE(contains(page, "for=")) << page;
    edit->SetVisible(true);
    EXPECT_TRUE(contains(render(wired), kLabelFor));
}

}  // namespace
