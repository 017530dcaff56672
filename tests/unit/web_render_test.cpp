// The rendered document: its order is the keyboard's, labels name their
// controls, headings and landmarks are the matching elements, clickable cells
// have names.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/web/appform.h"
#include "platform/web/render.h"
#include "tests/support/http_client.h"

namespace {

class TBareForm : public TIWAppForm {
  public:
    TBareForm(TIWApplication* owner, const TFormDescription& d) : TIWAppForm(owner, d) {}
    void Cell(TObject*, int, int) {}
    using TIWAppForm::Handler;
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
    TIWApplication app(u"127.0.0.1");
    TBareForm form(&app, d);
    form.Handler("Cell", &TBareForm::Cell);
    form.Activate();
    auto* grid = static_cast<TIWGrid*>(form.FindControl("G1"));
    grid->Cell(0, 0).Text = u"Code";
    grid->Cell(0, 1).Text = u"Note";
    grid->Cell(1, 0).Text = u"A1";
    grid->Cell(1, 0).Clickable = true;

    const testsupport::HtmlPage page(web::RenderPage(form, {}));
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
        {"title escaped", u"A&\"B\"", u"", true, "A&\"B\", row 2: empty"},
        {"no title", u"", u"", true, "Column 2, row 2: empty"},
        {"blank title", u"  ", u"", true, "Column 2, row 2: empty"},
        {"named by its text", u"Address", u"1 High St", true, nullptr},
        {"not clickable", u"Address", u"", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TIWApplication app(u"127.0.0.1");
        TBareForm form(&app, d);
        form.Handler("Cell", &TBareForm::Cell);
        form.Activate();
        auto* grid = static_cast<TIWGrid*>(form.FindControl("G1"));
        grid->Cell(0, 1).Text = c.title;
        grid->Cell(2, 0).Text = u"x";
        grid->Cell(2, 0).Clickable = true;
        grid->Cell(2, 1).Text = c.text;
        grid->Cell(2, 1).Clickable = c.clickable;

        const testsupport::HtmlPage page(web::RenderPage(form, {}));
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

}  // namespace
