// Each kind of control takes exactly the settings platform/web/form/controls.h names
// for it, and refuses every other one with a message naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/web/form/appform.h"
#include "platform/web/form/application.h"
#include "platform/web/form/controlkinds.h"

namespace {

// Adds nothing to the base, so whether construction succeeds depends on the description alone.
class TBareForm : public TIWAppForm {
  public:
    TBareForm(TIWApplication* owner, const TFormDescription& d) : TIWAppForm(owner, d) {}
};

// The settings every control reads, and those it accepts without effect, as the
// header comment of controls.h lists them, each with a value of its kind. The
// form holds an edit E9 beside the control, for a LabelFor to name.
const std::vector<TSetting>& CommonSettings() {
    // Built once and returned by reference. The tests use it in two ways: each entry is tried on
    // each kind, and the set of names must equal the one the form code reports.
    static const std::vector<TSetting> settings{
        {"Left", 1},
        {"Top", 2},
        {"Width", 3},
        {"Height", 4},
        {"Visible", false},
        {"ZIndex", 5},
        {"TabOrder", 0},
        {"Font.Family", "Verdana"},
        {"Font.Size", 10},
        {"Font.Bold", true},
        {"Color", 0x102030},
        {"Hint", "x"},
        {"ShowHint", false},
        {"Enabled", true},
        {"Alignment", "taLeftJustify"},
        {"ConvertSpaces", false},
        {"DoSubmitValidation", true},
        {"Editable", true},
        {"NonEditableAsLabel", false},
        {"Required", false},
        {"ReadOnly", false},
        {"MaxLength", 0},
        {"FocusColor", "clNone"},
        {"IsSplitter", false},
        {"UseFrame", false},
        {"FrameBuffer", 40},
        {"UseSize", true},
        {"ShowEmptyCells", true},
        {"ShowInvisibleRows", true},
        {"ScrollToCurrentRow", false},
        {"BorderColors.Color", "clNone"},
        {"BorderColors.Light", "clNone"},
        {"BorderColors.Dark", "clNone"},
        {"TransparentColor", "clNone"},
        {"ExtraTagParams", ""},
        {"Css", ""},
        {"DesignSize", ""},
        {"RawText", false},
    };
    return settings;
}

struct KindCase {
    const char* className;
    std::vector<TSetting> own;  // as each class's comment in controls.h names them
};

// A name may recur with values from another vocabulary: BorderStyle is "solid" for a region but
// "tfDefault" for a grid. BGColor is listed by all six kinds, yet it belongs here and not in the
// common list, because the kinds themselves report it.
const std::vector<KindCase>& Kinds() {
    static const std::vector<KindCase> kinds{
        {"TIWRegion",
         {{"BorderStyle", "solid"},
          {"BorderWidth", 2},
          {"Landmark", "main"},
          {"BGColor", "clNone"}}},
        {"TIWEdit", {{"Text", "typed"}, {"Masked", true}, {"BGColor", "clNone"}}},
        {"TIWLabel",
         {{"Caption", "Name"},
          {"WordWrap", true},
          {"LabelFor", "E9"},
          {"HeadingLevel", 1},
          {"BGColor", "clNone"}}},
        {"TIWButton", {{"Caption", "Login..."}, {"BGColor", "clNone"}}},
        {"TIWImage",
         {{"Picture", TValue::Bytes("GIF89a")}, {"OutputType", "ioGIF"}, {"BGColor", "clNone"}}},
        {"TIWGrid",
         {{"ColumnCount", 3},
          {"RowCount", 2},
          {"BorderSize", 1},
          {"CellPadding", 2},
          {"CellSpacing", 0},
          {"Lines", "tlRows"},
          {"BGColor", 0xA9A9A9},
          {"BorderStyle", "tfDefault"}}},
    };
    return kinds;
}

// Reduces settings to their names as a set, so comparisons ignore order and repeats.
std::set<std::string> Names(const std::vector<TSetting>& settings) {
    std::set<std::string> names;
    for (const auto& s : settings) names.insert(s.Name);
    return names;
}

std::set<std::string> Names(const std::vector<std::string_view>& names) {
    return {names.begin(), names.end()};
}

TEST(ControlKinds, EachKindTakesTheSettingsItsHeaderNamesAndRefusesEveryOther) {
    // The union of all own names lets each kind be tried with the settings of the others, which
    // catches a setting that leaks from one kind into another.
    std::set<std::string> everyOwnName{"Colour", "Text.Size"};  // and two no kind has
    for (const auto& k : Kinds()) {
        for (const auto& s : k.own) everyOwnName.insert(s.Name);
    }
    TIWApplication app(u"127.0.0.1");
    for (const auto& k : Kinds()) {
        SCOPED_TRACE(k.className);
        std::vector<TSetting> taken = CommonSettings();
        taken.insert(taken.end(), k.own.begin(), k.own.end());
        // One form per setting: a failure then points at a single name, and no setting can hide
        // the effect of another.
        for (const auto& s : taken) {
            SCOPED_TRACE(s.Name);
            const TFormDescription d{
                "f", "T", {}, {{"E9", "TIWEdit", "", {}}, {"C1", k.className, "", {s}}}, {}};
            EXPECT_NO_THROW(TBareForm(&app, d));
        }
        const std::set<std::string> own = Names(k.own);
        for (const auto& name : everyOwnName) {
            // A kind's own settings were tried above. BGColor is therefore skipped for each kind
            // and never expected to be refused.
            if (own.count(name) != 0)
                continue;
            SCOPED_TRACE(name);
            // The value 1 suits some of these names and not others, yet the same message is
            // expected, so the refusal must rest on the name. For an edit given Caption it reads
            // "f.C1: unknown setting Caption".
            const TFormDescription d{"f", "T", {}, {{"C1", k.className, "", {{name, 1}}}}, {}};
            // Caught by hand because the message is compared too. An exception of another type
            // isn't caught here and fails the test.
            try {
                TBareForm form(&app, d);
                ADD_FAILURE() << "accepted";
            } catch (const EFormDescriptionError& e) {
                EXPECT_EQ(std::string(e.what()), "f.C1: unknown setting " + name);
            }
        }
    }
}

// What the descriptions take is what the header promises, no more: a setting
// added to a kind without its line in controls.h fails here.
TEST(ControlKinds, DescriptionsNameTheHeadersSettingsAndNoOthers) {
    // Set equality works both ways: a name missing from the form code fails just as an extra one
    // does.
    EXPECT_EQ(Names(web::CommonSettingNames()), Names(CommonSettings()));
    std::set<std::string> listed;
    for (const auto& k : Kinds()) {
        SCOPED_TRACE(k.className);
        const web::TControlKind* kind = web::FindControlKind(k.className);
        // Must stop the test on null, since the next lines call through the pointer.
        ASSERT_NE(kind, nullptr);
        EXPECT_EQ(kind->ClassName(), k.className);
        EXPECT_EQ(Names(kind->SettingNames()), Names(k.own));
        listed.insert(k.className);
    }
    // Catches a kind that is registered but has no entry in Kinds(), which the loop above can't
    // notice.
    std::set<std::string> registered;
    for (const auto* kind : web::ControlKinds()) registered.insert(std::string(kind->ClassName()));
    EXPECT_EQ(registered, listed);
    // An unknown class name gives null, not an exception.
    EXPECT_EQ(web::FindControlKind("TIWMemo"), nullptr);
}

}  // namespace
