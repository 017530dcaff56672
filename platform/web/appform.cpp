/*
 * Builds a form's controls from a description and then connects their events. The constructor
 * applies the form's settings, creates the controls in row order, so that a parent comes before
 * its children, and links the labels last, when every name can be found. controls_ owns the
 * controls and byName_ finds them. Handlers are registered by name on the built form; Activate
 * matches them to the description's events, drops the registry and runs OnCreate, so registration
 * has to come first. A separate process-wide slot, guarded by a mutex, holds the factory for the
 * main form.
 */
#include "platform/web/appform.h"

#include <mutex>
#include <set>

#include "platform/web/internal.h"

namespace {

using web::internal::SettingBool;
using web::internal::SettingColor;
using web::internal::SettingInt;
using web::internal::SettingText;
using web::internal::UnknownSetting;

// Designer and theme settings that change nothing in this rendering.
const std::set<std::string, std::less<>>& IgnoredControlSettings() {
    // Consulted only after the common settings and the control's own have failed to match. A name
    // listed here is accepted with any value, which is neither checked nor stored: MaxLength,
    // ReadOnly and Enabled, for instance, have no effect through a description.
    static const std::set<std::string, std::less<>> names{"Hint",
                                                          "ShowHint",
                                                          "Enabled",
                                                          "Alignment",
                                                          "WordWrap",
                                                          "ConvertSpaces",
                                                          "DoSubmitValidation",
                                                          "Editable",
                                                          "NonEditableAsLabel",
                                                          "Required",
                                                          "ReadOnly",
                                                          "MaxLength",
                                                          "FocusColor",
                                                          "IsSplitter",
                                                          "UseFrame",
                                                          "FrameBuffer",
                                                          "UseSize",
                                                          "ShowEmptyCells",
                                                          "ShowInvisibleRows",
                                                          "ScrollToCurrentRow",
                                                          "BorderColors.Color",
                                                          "BorderColors.Light",
                                                          "BorderColors.Dark",
                                                          "TransparentColor",
                                                          "ExtraTagParams",
                                                          "Css",
                                                          "DesignSize",
                                                          "RawText"};
    return names;
}

const std::set<std::string, std::less<>>& IgnoredFormSettings() {
    // Kept apart from the control list: DesignLeft is ignored on a form but goes to UnknownSetting
    // on a control. ShowHint is in both.
    static const std::set<std::string, std::less<>> names{
        "ShowHint",       "XPTheme",           "HandleTabs",       "LeftToRight", "AllowPageAccess",
        "ConnectionMode", "SupportedBrowsers", "Background.Fixed", "DesignLeft",  "DesignTop",
        "OldCreateOrder", "PixelsPerInch",     "TextHeight"};
    return names;
}

// Matches the class name exactly, case included. The control comes back with its defaults; the
// constructor sets its name, form, parent and settings. A new control class needs a branch here,
// and one in ApplyOwnSetting if it has settings of its own.
std::unique_ptr<TIWControl> MakeControl(const TComponentRow& row, std::string_view where) {
    if (row.Class == "TIWRegion")
        return std::make_unique<TIWRegion>();
    if (row.Class == "TIWEdit")
        return std::make_unique<TIWEdit>();
    if (row.Class == "TIWLabel")
        return std::make_unique<TIWLabel>();
    if (row.Class == "TIWButton")
        return std::make_unique<TIWButton>();
    if (row.Class == "TIWImage")
        return std::make_unique<TIWImage>();
    if (row.Class == "TIWGrid")
        return std::make_unique<TIWGrid>();
    throw EFormDescriptionError(std::string(where) + ": unknown component class " + row.Class);
}

// Settings that only one kind of control reads; false when the name is not its own.
bool ApplyOwnSetting(TIWControl& c, const TSetting& s, const std::string& where) {
    const std::string& n = s.Name;
    // The control's class picks one branch, and a name which that branch does not know falls
    // through to the final return false, even if another kind of control reads it. Caption on an
    // edit is therefore not accepted, nor is BGColor on a region.
    if (auto* r = dynamic_cast<TIWRegion*>(&c)) {
        if (n == "BorderStyle") {
            const auto& v = SettingText(s, where);
            if (v != "solid" && v != "none") {
                throw EFormDescriptionError(where + ": BorderStyle must be solid or none");
            }
            r->BorderStyle = v;
            return true;
        }
        // The assignment is done before the comma, so these one-line forms store the value and
        // then return true.
        if (n == "BorderWidth")
            return r->BorderWidth = SettingInt(s, where), true;
        if (n == "Landmark") {
            static const std::set<std::string, std::less<>> landmarks{
                "",           "main",          "banner", "contentinfo",
                "navigation", "complementary", "search", "region"};
            const auto& v = SettingText(s, where);
            // A misspelt landmark stops the construction of the form, with the component named in
            // the message.
            if (landmarks.count(v) == 0)
                throw EFormDescriptionError(where + ": Landmark " + v + " is not a landmark");
            r->Landmark = v;
            return true;
        }
    } else if (auto* e = dynamic_cast<TIWEdit*>(&c)) {
        // Descriptions hold their text as UTF-8 while Text and Caption are UTF-16, hence the
        // conversion. Names and enumerated values such as BorderStyle stay as bytes.
        if (n == "Text")
            return e->Text = rtl::Utf8ToText(SettingText(s, where)), true;
        if (n == "Masked")
            return e->Masked = SettingBool(s, where), true;
        // Accepted without effect, as on labels, buttons and images; only a grid stores its
        // BGColor.
        if (n == "BGColor")
            return true;
    } else if (auto* l = dynamic_cast<TIWLabel*>(&c)) {
        if (n == "Caption")
            return l->Caption = rtl::Utf8ToText(SettingText(s, where)), true;
        if (n == "HeadingLevel") {
            const int level = SettingInt(s, where);
            // Both ends are allowed: 0 and 6 pass, -1 and 7 are refused.
            if (level < 0 || level > 6)
                throw EFormDescriptionError(where + ": HeadingLevel must be 0 to 6");
            return l->HeadingLevel = level, true;
        }
        // Resolved once every control exists (LinkLabels).
        if (n == "LabelFor")
            return SettingText(s, where), true;
        if (n == "BGColor")
            return true;
    } else if (auto* b = dynamic_cast<TIWButton*>(&c)) {
        if (n == "Caption")
            return b->Caption = rtl::Utf8ToText(SettingText(s, where)), true;
        if (n == "BGColor")
            return true;
    } else if (auto* i = dynamic_cast<TIWImage*>(&c)) {
        if (n == "Picture") {
            // The kind is checked first because a picture has to be given as bytes; AsText then
            // reads those bytes unchanged in meaning, with no UTF-8 decoding.
            if (s.Value.kind() != TValue::Kind::Bytes) {
                throw EFormDescriptionError(where + ": Picture needs TValue::Bytes");
            }
            i->Picture = s.Value.AsText();
            return true;
        }
        if (n == "OutputType") {
            // A check only: ioGIF is the one value allowed, and nothing is stored.
            if (SettingText(s, where) != "ioGIF") {
                throw EFormDescriptionError(where + ": OutputType must be ioGIF");
            }
            return true;
        }
        if (n == "BGColor")
            return true;
    } else if (auto* g = dynamic_cast<TIWGrid*>(&c)) {
        if (n == "ColumnCount")
            return g->SetColumnCount(SettingInt(s, where)), true;
        if (n == "RowCount")
            return g->SetRowCount(SettingInt(s, where)), true;
        if (n == "BorderSize")
            return g->BorderSize = SettingInt(s, where), true;
        if (n == "CellPadding")
            return g->CellPadding = SettingInt(s, where), true;
        if (n == "CellSpacing")
            return g->CellSpacing = SettingInt(s, where), true;
        if (n == "BGColor")
            return g->BGColor = SettingColor(s, where), true;
        // Taken without looking at the value, unlike a region's BorderStyle, which is checked and
        // kept.
        if (n == "BorderStyle")
            return true;
        if (n == "Lines") {
            const auto& v = SettingText(s, where);
            if (v != "tlAll" && v != "tlRows" && v != "tlCols" && v != "tlNone") {
                throw EFormDescriptionError(where +
                                            ": Lines must be tlAll, tlRows, tlCols or tlNone");
            }
            g->Lines = v;
            return true;
        }
    }
    // Not yet an error: ApplyControlSetting still looks the name up among the ignored ones.
    return false;
}

// Tries the settings common to all controls, then those of the control's own class, then the
// ignored names, and passes what is left to UnknownSetting. The order counts: a name handled in an
// earlier step never reaches a later one, so adding a common setting hides an own setting of the
// same name.
void ApplyControlSetting(TIWControl& c, const TSetting& s, const std::string& where) {
    const std::string& n = s.Name;
    if (n == "Left") {
        c.Left = SettingInt(s, where);
    } else if (n == "Top") {
        c.Top = SettingInt(s, where);
    } else if (n == "Width") {
        c.Width = SettingInt(s, where);
    } else if (n == "Height") {
        c.Height = SettingInt(s, where);
    } else if (n == "Visible") {
        c.Visible = SettingBool(s, where);
    } else if (n == "ZIndex") {
        c.ZIndex = SettingInt(s, where);
    } else if (n == "TabOrder") {
        c.TabOrder = SettingInt(s, where);
    } else if (n == "Font.Family") {
        c.Font.Family = SettingText(s, where);
    } else if (n == "Font.Size") {
        c.Font.Size = SettingInt(s, where);
    } else if (n == "Font.Bold") {
        c.Font.Bold = SettingBool(s, where);
    } else if (n == "Color") {
        c.Color = SettingColor(s, where);
    } else if (!ApplyOwnSetting(c, s, where) && IgnoredControlSettings().count(n) == 0) {
        UnknownSetting(s, where);
    }
}

}  // namespace

// Links each label to the control its LabelFor names, and that control back to
// the label, once every control of the description exists.
void TIWAppForm::LinkLabels(const std::string& formWhere) {
    // Goes through the description again, because ApplyOwnSetting accepts LabelFor without keeping
    // its value.
    for (const auto& row : description_.Components) {
        for (const auto& s : row.Settings) {
            if (s.Name != "LabelFor")
                continue;
            const std::string where = formWhere + "." + row.Name;
            // The unchecked cast relies on LabelFor being accepted for labels alone; on any other
            // control the name has already gone to UnknownSetting in the constructor. If another
            // class is to take LabelFor, this cast has to change with it.
            auto* label = static_cast<TIWLabel*>(FindControl(row.Name));
            TIWControl* target = FindControl(s.Value.AsText());
            // The target may come before or after the label in the description, but it must exist
            // and cannot be the label itself.
            if (target == nullptr || target == label) {
                throw EFormDescriptionError(where + ": LabelFor names no other component " +
                                            s.Value.AsText());
            }
            // A control has at most one label. If two labels name the same edit, the second one
            // fails and the message gives the name of the first.
            if (target->accessibleLabel_ != nullptr) {
                throw EFormDescriptionError(where + ": " + target->Name + " is already named by " +
                                            target->accessibleLabel_->Name);
            }
            // Both ends are set together, so that either control leads to the other. The form owns
            // both controls.
            label->labelFor_ = target;
            target->accessibleLabel_ = label;
        }
    }
}

namespace {

struct MainFormSlot {
    std::mutex lock;
    TIWFormFactory factory;
};

// A local static is created on first use, under the language's own guard, so the slot is ready
// even for a call made during the start-up of another source file.
MainFormSlot& MainForm() {
    static MainFormSlot slot;
    return slot;
}

}  // namespace

// Gives a complete form or none: if any step throws, the controls made so far are destroyed with
// controls_, and the one in progress with its unique_ptr.
TIWAppForm::TIWAppForm(TIWApplication* AOwner, const TFormDescription& description)
    : WebApplication(AOwner), Name(description.Name), description_(description) {
    // The prefix of the messages below, extended with the component's name for each row; "form"
    // stands in when the description has no name.
    const std::string formWhere = description.Name.empty() ? "form" : description.Name;
    // Settings apply in the order listed, so a name given twice keeps its later value. The same
    // holds for the settings of a control.
    for (const auto& s : description.Settings) {
        const std::string& n = s.Name;
        if (n == "Width") {
            Width = SettingInt(s, formWhere);
        } else if (n == "Height") {
            Height = SettingInt(s, formWhere);
        } else if (n == "Title") {
            Title = rtl::Utf8ToText(SettingText(s, formWhere));
        } else if (n == "LockOnSubmit") {
            LockOnSubmit = SettingBool(s, formWhere);
        } else if (n == "LockUntilLoaded") {
            LockUntilLoaded = SettingBool(s, formWhere);
        } else if (n == "RenderInvisibleControls") {
            RenderInvisibleControls = SettingBool(s, formWhere);
        } else if (n == "StyleSheet.URL") {
            StyleSheetURL = SettingText(s, formWhere);
        } else if (n == "Background.Color") {
            BackgroundColor = SettingColor(s, formWhere);
        } else if (IgnoredFormSettings().count(n) == 0) {
            UnknownSetting(s, formWhere);
        }
    }
    controls_.reserve(description.Components.size());
    for (const auto& row : description.Components) {
        const std::string where = formWhere + "." + row.Name;
        if (row.Name.empty())
            throw EFormDescriptionError(formWhere + ": a component has no name");
        // Checked before anything is created, since emplace would silently keep the first control
        // under a repeated name and leave the second impossible to find.
        if (byName_.count(row.Name) != 0) {
            throw EFormDescriptionError(where + ": duplicate component name");
        }
        auto control = MakeControl(row, where);
        control->Name = row.Name;
        control->form_ = this;
        if (!row.Parent.empty()) {
            // Only earlier rows are in byName_, and the row itself is added at the end of the
            // loop. A control can therefore not be its own parent, and no cycle of parents can
            // form. An unknown name and a parent that is not a region give the same error.
            auto it = byName_.find(row.Parent);
            auto* region = it == byName_.end() ? nullptr : dynamic_cast<TIWRegion*>(it->second);
            if (region == nullptr) {
                throw EFormDescriptionError(where + ": parent " + row.Parent +
                                            " is not a region created earlier");
            }
            control->Parent = region;
        }
        for (const auto& s : row.Settings) ApplyControlSetting(*control, s, where);
        // Done after all settings of the row, when Picture has its final value. An image without a
        // picture is not registered.
        if (auto* image = dynamic_cast<TIWImage*>(control.get());
            image && !image->Picture.empty()) {
            image->pictureUrl_ = web::internal::RegisterPicture(image->Picture);
        }
        // The plain pointer is taken before the move below and stays good after it: moving the
        // unique_ptr, or growing the vector, does not move the control itself.
        byName_.emplace(row.Name, control.get());
        controls_.push_back(std::move(control));
    }
    // Has to follow the loop, as a label may name a control from a later row.
    LinkLabels(formWhere);
}

TIWAppForm::~TIWAppForm() = default;

void TIWAppForm::SetMainFormFactory(TIWFormFactory factory) {
    auto& slot = MainForm();
    const std::scoped_lock guard(slot.lock);
    slot.factory = std::move(factory);
}

const TIWFormFactory& TIWAppForm::MainFormFactory() {
    auto& slot = MainForm();
    const std::scoped_lock guard(slot.lock);
    return slot.factory;
}

// Gives nullptr for an unknown name. The form keeps ownership, so the pointer is good only as long
// as the form is.
TIWControl* TIWAppForm::FindControl(std::string_view name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

// A second handler under the same name replaces the first. Handlers taking a cell's row and column
// go to a map of their own, so one name may be used in both without a clash.
void TIWAppForm::AddNotifyHandler(std::string_view name, TNotifyEvent handler) {
    notifyHandlers_[std::string(name)] = std::move(handler);
}

void TIWAppForm::AddCellHandler(std::string_view name, TIWGridCellClickEvent handler) {
    cellHandlers_[std::string(name)] = std::move(handler);
}

// Does not return. The same message covers a missing component and one of another class.
void TIWAppForm::BindFailed(std::string_view name) const {
    throw EFormDescriptionError(description_.Name + ": no component " + std::string(name) +
                                " of the field's class");
}

void TIWAppForm::Activate() {
    if (activated_)
        return;
    // Set before any handler can run, so a call of Activate from within OnCreate returns at once.
    activated_ = true;
    for (const auto& e : description_.Events) {
        // Names the event in messages, such as "Main.Grid1.OnCellClick", or "Main.(form).OnCreate"
        // for an event of the form itself.
        const std::string where = description_.Name + "." +
                                  (e.Component.empty() ? std::string("(form)") : e.Component) +
                                  "." + e.Event;
        // Looks the handler up only when a branch below asks for it, because a cell event has its
        // handler in the other map. The result refers into notifyHandlers_, and each use assigns
        // it at once, so the later clear does no harm.
        auto notify = [&]() -> const TNotifyEvent& {
            auto it = notifyHandlers_.find(e.Handler);
            if (it == notifyHandlers_.end()) {
                throw EFormDescriptionError(where + ": no handler " + e.Handler +
                                            " taking (TObject*)");
            }
            return it->second;
        };
        if (e.Component.empty()) {
            // An empty component name means the form itself, whose one event here is OnCreate.
            if (e.Event != "OnCreate")
                throw EFormDescriptionError(where + ": unknown event");
            OnCreate = notify();
            continue;
        }
        TIWControl* c = FindControl(e.Component);
        if (c == nullptr)
            throw EFormDescriptionError(where + ": no such component");
        // The control's class and the event name must match together: OnClick on a grid, or
        // OnCellClick on a button, ends in the unknown event error.
        if (auto* b = dynamic_cast<TIWButton*>(c); b && e.Event == "OnClick") {
            b->OnClick = notify();
        } else if (auto* g = dynamic_cast<TIWGrid*>(c); g && e.Event == "OnCellClick") {
            auto it = cellHandlers_.find(e.Handler);
            if (it == cellHandlers_.end()) {
                throw EFormDescriptionError(where + ": no handler " + e.Handler +
                                            " taking (TObject*, int, int)");
            }
            g->OnCellClick = it->second;
        } else {
            throw EFormDescriptionError(where + ": unknown event for " + c->Name);
        }
    }
    // The registry is needed only for wiring; sessions keep pages for long.
    notifyHandlers_.clear();
    cellHandlers_.clear();
    // Runs last, so the handler finds every control built and every event connected. A form
    // without an OnCreate handler skips it.
    if (OnCreate)
        OnCreate(this);
}
