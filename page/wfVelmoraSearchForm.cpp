// The enquiry page's form description: every region and control with its
// place, size, caption, font and tab order, in creation order, and what a
// screen reader is told: which label names which edit, the heading, the landmarks.
#include "page/wfVelmoraSearchForm.h"

#include <mutex>

#include "embedded/bloodfilm_gif.h"
#include "page/uwfVelmoraSearch.h"

namespace {

// The font list that Edit, the grid and, by default, Label set as Font.Family; Button sets no
// family.
const char* const kVerdana = "Verdana, Helvetica, Sans-Serif";

// Each builder starts its row with these four settings and appends its own after them. In
// MakeDescription a control's numbers fit inside its parent's box rather than the page: IWEdit1
// ends at 124 + 273 = 397, within the 433 of IWRegion1.
std::vector<TSetting> Box(int left, int top, int width, int height) {
    return {{"Left", left}, {"Top", top}, {"Width", width}, {"Height", height}};
}

// The regions passed as not visible, IWRegion3 and IWRSearchGrid, are shown later by the page's
// code: the first after a login, the second once a patient list has filled the grid. BorderWidth
// is set to 1 even where BorderStyle is none.
TComponentRow Region(const char* name, int left, int top, int width, int height, bool visible,
                     bool border, const char* color, const char* landmark) {
    TComponentRow row{name, "TIWRegion", "", Box(left, top, width, height)};
    row.Settings.push_back({"Landmark", landmark});
    row.Settings.push_back({"Visible", visible});
    row.Settings.push_back({"ZIndex", 1000});
    row.Settings.push_back({"BorderStyle", border ? "solid" : "none"});
    row.Settings.push_back({"BorderWidth", 1});
    row.Settings.push_back({"Color", color});
    row.Settings.push_back({"IsSplitter", false});
    return row;
}

// tabOrder is one sequence over the whole page, not one for each region, so a new edit needs a
// number no other control has.
TComponentRow Edit(const char* name, const char* parent, int left, int top, int width, int height,
                   bool masked, int tabOrder) {
    TComponentRow row{name, "TIWEdit", parent, Box(left, top, width, height)};
    row.Settings.insert(row.Settings.end(), {{"Masked", masked},
                                             {"TabOrder", tabOrder},
                                             {"ZIndex", 0},
                                             {"Font.Family", kVerdana},
                                             {"Font.Size", 10},
                                             {"Font.Bold", false},
                                             {"Editable", true},
                                             {"ReadOnly", false},
                                             {"Required", false},
                                             {"MaxLength", 0},
                                             {"Alignment", "taLeftJustify"},
                                             {"DoSubmitValidation", true}});
    return row;
}

// Shares the tab order sequence with Edit: IWButton1 is 2, after the two login edits at 0 and 1.
TComponentRow Button(const char* name, const char* parent, int left, int top, int width, int height,
                     const char* caption, int tabOrder) {
    TComponentRow row{name, "TIWButton", parent, Box(left, top, width, height)};
    row.Settings.insert(row.Settings.end(), {{"Caption", caption},
                                             {"TabOrder", tabOrder},
                                             {"ZIndex", 0},
                                             {"Font.Size", 10},
                                             {"Font.Bold", false},
                                             {"Color", "clBtnFace"},
                                             {"DoSubmitValidation", true}});
    return row;
}

// Takes no tab order, unlike Edit and Button. A null family means that the row carries no
// Font.Family setting at all; only IWLTOP asks for that.
TComponentRow Label(const char* name, const char* parent, int left, int top, int width, int height,
                    const char* caption, int size, bool bold, const char* family = kVerdana) {
    TComponentRow row{name, "TIWLabel", parent, Box(left, top, width, height)};
    row.Settings.insert(row.Settings.end(), {{"Caption", caption},
                                             {"ZIndex", 0},
                                             {"Font.Size", size},
                                             {"Font.Bold", bold},
                                             {"Alignment", "taLeftJustify"},
                                             {"WordWrap", true},
                                             {"ConvertSpaces", false}});
    // A null pointer must not reach the setting's value, so the setting is left out instead of
    // being added empty.
    if (family != nullptr)
        row.Settings.push_back({"Font.Family", family});
    return row;
}

// A label whose caption names the control beside it for assistive technology.
TComponentRow LabelFor(const char* control, TComponentRow label) {
    // The control is named by a plain string that nothing here checks, so renaming a control means
    // changing it here too. The label is a copy owned by this call, which lets the builders nest:
    // Label makes the row, and this adds one more setting to it.
    label.Settings.push_back({"LabelFor", control});
    return label;
}

// Wraps a finished label row in the same way as LabelFor. It is used once, at level 1, for the
// page's title in the banner.
TComponentRow Heading(int level, TComponentRow label) {
    label.Settings.push_back({"HeadingLevel", level});
    return label;
}

// Builds the whole form in one pass; only the style sheet's address varies. The component names
// must match, letter for letter, the names that the TwfVelmoraSearch constructor passes to Bind,
// including the lower-case first letter of iWBtnPrev.
TFormDescription MakeDescription(const std::string& styleSheetURL) {
    TFormDescription d;
    d.Name = "wfVelmoraSearch";
    d.Class = "TwfVelmoraSearch";
    // The size leaves room for the regions: the widest end at 3 + 782 = 785 of 804, and the
    // results region ends at 144 + 471 = 615 of 618.
    d.Settings = {
        {"Width", 804},
        {"Height", 618},
        {"Title", kVelmoraPageTitle},
        {"LockOnSubmit", true},
        {"LockUntilLoaded", true},
        {"ShowHint", true},
        {"RenderInvisibleControls", false},
        {"StyleSheet.URL", styleSheetURL},
        {"XPTheme", true},
        {"HandleTabs", false},
        {"LeftToRight", true},
        {"AllowPageAccess", true},
        {"ConnectionMode", "cmAny"},
        {"SupportedBrowsers", ""},
        {"Background.Fixed", false},
    };

    // The picture spans 75 to 175 from the top and the search panel 47 to 138, both from left 3,
    // so they overlap. That is why the login handler hides the picture when it shows the panel.
    TComponentRow picture{"IWImage1", "TIWImage", "", Box(3, 75, 150, 100)};
    picture.Settings.insert(picture.Settings.end(),
                            {{"ZIndex", 0},
                             {"Picture", TValue::Bytes(embedded::bloodfilm_gif())},
                             {"OutputType", "ioGIF"},
                             {"TransparentColor", "clNone"}});

    // The single cell is only a starting size: ManageSearchResponse resets the grid to five
    // columns and one row more than the patients found. It also splits the grid's width among the
    // columns; 776 gives 77, 232, 38 and 116, and the last column takes the remaining 313.
    TComponentRow grid{"IWGrid1", "TIWGrid", "IWRSearchGrid", Box(3, 38, 776, 419)};
    grid.Settings.insert(grid.Settings.end(), {{"ZIndex", 0},
                                               {"Font.Family", kVerdana},
                                               {"Font.Size", 10},
                                               {"Font.Bold", false},
                                               {"ColumnCount", 1},
                                               {"RowCount", 1},
                                               {"Lines", "tlRows"},
                                               {"BorderSize", 1},
                                               {"BorderStyle", "tfDefault"},
                                               {"CellPadding", 0},
                                               {"CellSpacing", 0},
                                               {"UseFrame", true},
                                               {"FrameBuffer", 40},
                                               {"UseSize", true},
                                               {"ShowEmptyCells", true},
                                               {"ShowInvisibleRows", true},
                                               {"ScrollToCurrentRow", false}});

    // Rows are in creation order, and a region stands before the controls that name it as parent;
    // keep new rows that way. Tab orders run from 0 to 11 across the panels: 0 to 2 for the login,
    // 3 to 9 for the search, 10 and 11 for the results.
    d.Components = {
        picture,
        // The login panel and the search panel are never shown together, so
        // each is the page's main content while it shows; the results are a
        // region of their own, named by the caption above the grid.
        Region("IWRegion1", 152, 181, 433, 138, true, true, "clNone", "main"),
        Edit("IWEdit1", "IWRegion1", 124, 26, 273, 25, false, 0),
        Edit("IWEdit2", "IWRegion1", 124, 57, 273, 25, true, 1),
        Button("IWButton1", "IWRegion1", 323, 96, 75, 25, "Login...", 2),
        LabelFor("IWEdit1",
                 Label("IWLUsername", "IWRegion1", 21, 32, 97, 19, "User Name", 12, true)),
        LabelFor("IWEdit2",
                 Label("IWLPassword", "IWRegion1", 33, 57, 85, 19, "Password", 12, true)),
        Region("IWRegion2", 3, 8, 782, 33, true, false, "clMenuBar", "banner"),
        Label("IWLLoggedInUser", "IWRegion2", 24, 8, 106, 13, "No User Logged In..", 8, false),
        Label("IWLUserDisplayName", "IWRegion2", 570, 8, 75, 13, "Unknown User", 8, false),
        Heading(1, Label("IWLEnquiryLabel", "IWRegion2", 241, 3, 253, 24, kVelmoraPageTitle, 15,
                         false)),
        Region("IWRegion3", 3, 47, 782, 91, false, true, "clNone", "main"),
        Edit("IWEdURNumber", "IWRegion3", 105, 17, 130, 25, false, 3),
        Edit("IWEdLabNumber", "IWRegion3", 103, 48, 130, 25, true, 4),
        Button("IWButton2", "IWRegion3", 691, 32, 75, 25, "Search", 5),
        LabelFor("IWEdURNumber",
                 Label("IWLUrNumber", "IWRegion3", 17, 20, 72, 13, "UR Number:", 8, true)),
        LabelFor("IWEdLabNumber",
                 Label("IWLabel2", "IWRegion3", 17, 54, 91, 13, "Laboratory No:", 8, true)),
        Edit("IWEdPtName", "IWRegion3", 324, 17, 130, 25, false, 6),
        Edit("IWEdDoctor", "IWRegion3", 324, 48, 130, 25, true, 7),
        LabelFor("IWEdPtName",
                 Label("IWLabel1", "IWRegion3", 241, 20, 86, 13, "Patient Name:", 8, true)),
        LabelFor("IWEdDoctor", Label("IWLabel3", "IWRegion3", 241, 54, 45, 13, "Doctor:", 8, true)),
        Edit("IWEdDOB", "IWRegion3", 555, 17, 130, 25, false, 8),
        Edit("IWEdWard", "IWRegion3", 555, 48, 130, 25, true, 9),
        LabelFor("IWEdDOB",
                 Label("IWLabel4", "IWRegion3", 472, 20, 81, 13, "Date of Birth:", 8, true)),
        LabelFor("IWEdWard", Label("IWLabel5", "IWRegion3", 472, 54, 36, 13, "Ward:", 8, true)),
        Region("IWRSearchGrid", 3, 144, 782, 471, false, true, "clNone", "region"),
        grid,
        Button("iWBtnPrev", "IWRSearchGrid", 685, 7, 37, 25, "Prev", 10),
        Button("IWBtnNext", "IWRSearchGrid", 728, 7, 38, 25, "Next", 11),
        LabelFor("IWRSearchGrid", Label("IWLTOP", "IWRSearchGrid", 16, 16, 105, 16, "SEARCH RESULT",
                                        10, false, nullptr)),
    };
    // The last string of each row must be a name the TwfVelmoraSearch constructor registers with
    // Handler. OnCreate matters to the others: it stores the session pointer that both button
    // handlers use.
    d.Events = {
        {"", "OnCreate", "IWAppFormCreate"},
        {"IWButton1", "OnClick", "IWButton1Click"},
        {"IWButton2", "OnClick", "IWButton2Click"},
        {"IWGrid1", "OnCellClick", "IWGrid1CellClick"},
    };
    return d;
}

// The style sheet's address, and whether the description has taken it.
struct StyleSheetSetting {
    // Guards url and taken together, since the decision to accept a new address depends on both.
    std::mutex lock;
    // A starting address, so a description built without any call to SetVelmoraStyleSheetURL still
    // has one.
    std::string url = StyleSheetURLFor("");
    // Goes from false to true once and is never reset.
    bool taken = false;
};
// The object is made on first use, so it is ready even for a caller that runs during static
// initialization, and every caller gets the same one.
StyleSheetSetting& Setting() {
    static StyleSheetSetting setting;
    return setting;
}

// Marks the address as taken and reads it under one lock. A call to SetVelmoraStyleSheetURL on
// another thread therefore either finishes first and is used, or finds the mark and throws; no
// address is accepted and then ignored.
TFormDescription TakeSettingIntoDescription() {
    StyleSheetSetting& s = Setting();
    const std::scoped_lock guard(s.lock);
    // Set before the build, so if MakeDescription throws, the address stays fixed and the next
    // attempt uses the same one.
    s.taken = true;
    return MakeDescription(s.url);
}

}  // namespace

// May be called repeatedly until the description is built, and the last address wins. After that
// even the same address is refused. An exception thrown here passes out of the call_once in
// InitializeVelmoraSearchModule, which leaves that start-up work to be tried again by a later
// call.
void SetVelmoraStyleSheetURL(std::string url) {
    StyleSheetSetting& s = Setting();
    const std::scoped_lock guard(s.lock);
    if (s.taken) {
        throw rtl::Exception(
            "SetVelmoraStyleSheetURL: the page's style sheet address is fixed once the first "
            "page has been made; set it during start-up, before the server starts");
    }
    s.url = std::move(url);
}

const TFormDescription& wfVelmoraSearchDescription() {
    // Initialization of a local static runs once even when several threads make their first page
    // together; the others wait for it. Later calls return the same object without taking the
    // lock, and the reference stays valid until the program's statics are destroyed.
    static const TFormDescription description = TakeSettingIntoDescription();
    return description;
}
