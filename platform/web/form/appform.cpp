#include "platform/web/form/appform.h"

#include <mutex>
#include <set>

#include "platform/web/form/controlkinds.h"
#include "platform/web/internal.h"

namespace {

using web::internal::SettingBool;
using web::internal::SettingColor;
using web::internal::SettingInt;
using web::internal::SettingText;
using web::internal::UnknownSetting;

const std::set<std::string, std::less<>>& IgnoredFormSettings() {
    static const std::set<std::string, std::less<>> names{
        "ShowHint",       "XPTheme",           "HandleTabs",       "LeftToRight", "AllowPageAccess",
        "ConnectionMode", "SupportedBrowsers", "Background.Fixed", "DesignLeft",  "DesignTop",
        "OldCreateOrder", "PixelsPerInch",     "TextHeight"};
    return names;
}

std::unique_ptr<TIWControl> MakeControl(const TComponentRow& row, std::string_view where) {
    const web::TControlKind* kind = web::FindControlKind(row.Class);
    if (kind == nullptr)
        throw EFormDescriptionError(std::string(where) + ": unknown component class " + row.Class);
    return kind->Make();
}

struct MainFormSlot {
    std::mutex lock;
    TIWFormFactory factory;
};

MainFormSlot& MainForm() {
    static MainFormSlot slot;
    return slot;
}

}  // namespace

// Links each label to the control its LabelFor names, and that control back to
// the label, once every control of the description exists.
void TIWAppForm::LinkLabels(const std::string& formWhere) {
    for (const auto& row : description_.Components) {
        for (const auto& s : row.Settings) {
            if (s.Name != "LabelFor")
                continue;
            const std::string where = formWhere + "." + row.Name;
            auto* label = static_cast<TIWLabel*>(FindControl(row.Name));
            TIWControl* target = FindControl(s.Value.AsText());
            if (target == nullptr || target == label) {
                throw EFormDescriptionError(where + ": LabelFor names no other component " +
                                            s.Value.AsText());
            }
            if (target->accessibleLabel_ != nullptr) {
                throw EFormDescriptionError(where + ": " + std::string(target->Name()) +
                                            " is already named by " +
                                            std::string(target->accessibleLabel_->Name()));
            }
            label->labelFor_ = target;
            target->accessibleLabel_ = label;
        }
    }
}

TIWAppForm::TIWAppForm(TIWApplication* AOwner, const TFormDescription& description)
    : WebApplication(AOwner), Name(description.Name), description_(description) {
    const std::string formWhere = description.Name.empty() ? "form" : description.Name;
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
        if (FindControl(row.Name) != nullptr) {
            throw EFormDescriptionError(where + ": duplicate component name");
        }
        auto control = MakeControl(row, where);
        control->name_ = row.Name;
        control->form_ = this;
        if (!row.Parent.empty()) {
            auto* region = dynamic_cast<TIWRegion*>(FindControl(row.Parent));
            if (region == nullptr) {
                throw EFormDescriptionError(where + ": parent " + row.Parent +
                                            " is not a region created earlier");
            }
            control->parent_ = region;
        }
        for (const auto& s : row.Settings) web::ApplyControlSetting(*control, s, where);
        control->Kind().Created(*control);
        controls_.push_back(std::move(control));
    }
    LinkLabels(formWhere);
}

TIWAppForm::~TIWAppForm() = default;

void TIWAppForm::SetMainFormFactory(TIWFormFactory factory) {
    auto& slot = MainForm();
    const std::scoped_lock guard(slot.lock);
    slot.factory = std::move(factory);
}

TIWFormFactory TIWAppForm::MainFormFactory() {
    auto& slot = MainForm();
    const std::scoped_lock guard(slot.lock);
    return slot.factory;
}

TIWControl* TIWAppForm::FindControl(std::string_view name) const {
    // A form has a few dozen controls: a search is cheaper than an index of
    // names kept with every form.
    for (const auto& c : controls_) {
        if (c->Name() == name)
            return c.get();
    }
    return nullptr;
}

void TIWAppForm::AddNotifyHandler(std::string_view name, TNotifyEvent handler) {
    notifyHandlers_[std::string(name)] = std::move(handler);
}

void TIWAppForm::AddCellHandler(std::string_view name, TIWGridCellClickEvent handler) {
    cellHandlers_[std::string(name)] = std::move(handler);
}

void TIWAppForm::BindFailed(std::string_view name) const {
    throw EFormDescriptionError(description_.Name + ": no component " + std::string(name) +
                                " of the field's class");
}

void TIWAppForm::Activate() {
    if (activated_)
        return;
    activated_ = true;
    for (const auto& e : description_.Events) {
        const std::string where = description_.Name + "." +
                                  (e.Component.empty() ? std::string("(form)") : e.Component) +
                                  "." + e.Event;
        auto notify = [&]() -> const TNotifyEvent& {
            auto it = notifyHandlers_.find(e.Handler);
            if (it == notifyHandlers_.end()) {
                throw EFormDescriptionError(where + ": no handler " + e.Handler +
                                            " taking (TObject*)");
            }
            return it->second;
        };
        if (e.Component.empty()) {
            if (e.Event != "OnCreate")
                throw EFormDescriptionError(where + ": unknown event");
            OnCreate = notify();
            continue;
        }
        TIWControl* c = FindControl(e.Component);
        if (c == nullptr)
            throw EFormDescriptionError(where + ": no such component");
        const web::TControlKind& kind = c->Kind();
        const auto takes = kind.EventTakes(e.Event);
        if (!takes) {
            throw EFormDescriptionError(where + ": unknown event for " + std::string(c->Name()));
        } else if (*takes == web::THandlerKind::Notify) {
            kind.Wire(*c, e.Event, notify());
        } else {
            auto it = cellHandlers_.find(e.Handler);
            if (it == cellHandlers_.end()) {
                throw EFormDescriptionError(where + ": no handler " + e.Handler +
                                            " taking (TObject*, int, int)");
            }
            kind.Wire(*c, e.Event, it->second);
        }
    }
    // The registry is needed only for wiring; sessions keep pages for long.
    notifyHandlers_.clear();
    cellHandlers_.clear();
    if (OnCreate)
        OnCreate(this);
}
