/*
 * Turns a form description into a live page. The constructor applies the form's settings, takes
 * the described controls from a living form of the same description or else reads and checks the
 * rows, and makes one control per row. The page's own constructor can then bind fields and
 * register handlers by name, which Activate matches to the event rows before it fires OnCreate.
 * Described controls refer to each other by row number, so they keep the order of the rows. The
 * store of descriptions and the main form factory are shared by the whole process, each under its
 * own lock.
 */
#include "platform/web/form/appform.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/web/form/controlkinds.h"
#include "platform/web/form/renderparts.h"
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

using TDescribedControls = std::vector<web::TDescribedControl>;

const web::TControlKind& KindOf(const TComponentRow& row, std::string_view where) {
    const web::TControlKind* kind = web::FindControlKind(row.Class);
    if (kind == nullptr)
        throw EFormDescriptionError(std::string(where) + ": unknown component class " + row.Class);
    return *kind;
}

// The place of the row of that name among the first `count` rows, or -1.
int RowAt(const TFormDescription& d, std::string_view name, std::size_t count) {
    // Passing a row's own index as count searches only the rows before it; passing the full size
    // searches them all.
    for (std::size_t i = 0; i < count; ++i) {
        if (d.Components[i].Name == name)
            return static_cast<int>(i);
    }
    return -1;
}

// What the forms made from one description share: the controls its rows
// describe. A description is known by its address and its rows, so one
// changed since, or another made at the same place, is read afresh.
class TDescribedForms {
  public:
    // What an earlier form of d read, while one such form lives; else null.
    std::shared_ptr<const TDescribedControls> Find(const TFormDescription& d) {
        const std::scoped_lock guard(lock_);
        for (auto it = known_.begin(); it != known_.end();) {
            auto held = it->controls.lock();
            if (!held) {
                // The last form using this entry is gone. Erasing yields the next entry, so the
                // loop must not step forward as well.
                it = known_.erase(it);
                continue;
            }
            if (it->at == &d && it->rows == d.Components)
                return held;
            ++it;
        }
        return nullptr;
    }
    std::shared_ptr<const TDescribedControls> Add(const TFormDescription& d,
                                                  TDescribedControls read) {
        auto made = std::make_shared<const TDescribedControls>(std::move(read));
        const std::scoped_lock guard(lock_);
        // Find and Add lock separately, so two forms made at once may both read the rows and add
        // an entry. Each keeps its own list, and later forms share the first one still alive.
        known_.push_back({&d, d.Components, made});
        return made;
    }

  private:
    struct TKnown {
        const TFormDescription* at;
        // A copy, not a reference: comparing it with the description's present rows is what
        // reveals a change made in place.
        std::vector<TComponentRow> rows;
        // Weak, so the store never keeps a list alive; the forms do, through described_.
        std::weak_ptr<const TDescribedControls> controls;
    };
    std::mutex lock_;
    std::vector<TKnown> known_;
};

TDescribedForms& DescribedForms() {
    static TDescribedForms forms;
    return forms;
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
// the label, once every row has been read.
void TIWAppForm::LinkLabels(const std::string& formWhere, TDescribedControls& described) const {
    const auto& rows = description_.Components;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (const auto& s : rows[i].Settings) {
            if (s.Name != "LabelFor")
                continue;
            const std::string where = formWhere + "." + rows[i].Name;
            // Searches every row, since a label may come before the control it names.
            const int target = RowAt(description_, s.Value.AsText(), rows.size());
            if (target < 0 || target == static_cast<int>(i)) {
                throw EFormDescriptionError(where + ": LabelFor names no other component " +
                                            s.Value.AsText());
            }
            web::TDescribedControl& named = described[static_cast<std::size_t>(target)];
            // A control has at most one label, and a negative LabelAt means none yet. If row 0 is
            // a label for row 2, described[0].LabelForAt becomes 2 and described[2].LabelAt
            // becomes 0; a label in row 3 naming row 2 is then refused.
            if (named.LabelAt >= 0) {
                throw EFormDescriptionError(
                    where + ": " + named.Name + " is already named by " +
                    described[static_cast<std::size_t>(named.LabelAt)].Name);
            }
            described[i].LabelForAt = target;
            named.LabelAt = static_cast<int>(i);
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
    described_ = DescribedForms().Find(description);
    // ReadControls throws before Add is reached, so a description that fails its checks is never
    // stored for later forms.
    if (!described_)
        described_ = DescribedForms().Add(description, ReadControls(formWhere));
    const auto& rows = *described_;
    controls_.Form = this;
    controls_.List.reserve(rows.size());
    for (const web::TDescribedControl& row : rows) {
        auto control = row.Kind->Make();
        control->form_ = &controls_;
        // The control keeps a plain pointer into the shared list. It stays valid because the list
        // is const, and described_, declared before controls_, is destroyed after it. Both
        // pointers are set before Created runs, so that step can already use them.
        control->described_ = &row;
        row.Kind->Created(*control);
        controls_.List.push_back(std::move(control));
    }
}

TIWAppForm::TDescribedControls TIWAppForm::ReadControls(const std::string& formWhere) const {
    const auto& rows = description_.Components;
    // Sized at once, so entry i belongs to row i from the start and the row numbers stored in
    // ParentAt, LabelAt and LabelForAt need no adjusting.
    TDescribedControls described(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TComponentRow& row = rows[i];
        const std::string where = formWhere + "." + row.Name;
        if (row.Name.empty())
            throw EFormDescriptionError(formWhere + ": a component has no name");
        // Only earlier rows are searched, so a row does not match itself, and of two equal names
        // the second is the one reported.
        if (RowAt(description_, row.Name, i) >= 0) {
            throw EFormDescriptionError(where + ": duplicate component name");
        }
        web::TDescribedControl& d = described[i];
        d.Kind = &KindOf(row, where);
        d.Name = row.Name;
        if (!row.Parent.empty()) {
            // A parent must stand in an earlier row. That rules out cycles and ensures its Kind is
            // already set when the check below reads it. With a region in row 0 and an edit inside
            // it in row 1, the search covers row 0 alone and ParentAt becomes 0.
            const int parent = RowAt(description_, row.Parent, i);
            if (parent < 0 ||
                described[static_cast<std::size_t>(parent)].Kind->ClassName() != "TIWRegion") {
                throw EFormDescriptionError(where + ": parent " + row.Parent +
                                            " is not a region created earlier");
            }
            d.ParentAt = parent;
        }
        for (const auto& s : row.Settings) web::ApplyControlSetting(*d.Kind, d, s, where);
    }
    // Labels wait until all rows are read because they may point forward, and the markup step
    // comes last so that it receives the list with its parents and labels filled in.
    LinkLabels(formWhere, described);
    web::DescribeMarkup(described);
    return described;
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
    for (const auto& c : controls_.List) {
        if (c->Name() == name)
            return c.get();
    }
    return nullptr;
}

// The two signatures are kept apart, so a handler registered with the wrong one is not found, and
// Activate can name the signature the event needs.
struct TIWAppForm::THandlers {
    std::map<std::string, TNotifyEvent, std::less<>> notify;
    std::map<std::string, TIWGridCellClickEvent, std::less<>> cell;
};

void TIWAppForm::AddNotifyHandler(std::string_view name, TNotifyEvent handler) {
    if (!handlers_)
        handlers_ = std::make_unique<THandlers>();
    // Registering a name again replaces the earlier handler of this signature.
    handlers_->notify[std::string(name)] = std::move(handler);
}

void TIWAppForm::AddCellHandler(std::string_view name, TIWGridCellClickEvent handler) {
    if (!handlers_)
        handlers_ = std::make_unique<THandlers>();
    handlers_->cell[std::string(name)] = std::move(handler);
}

void TIWAppForm::BindFailed(std::string_view name) const {
    // Bind's cast gives null both for a missing component and for one of another class, so one
    // message covers both.
    throw EFormDescriptionError(description_.Name + ": no component " + std::string(name) +
                                " of the field's class");
}

void TIWAppForm::Activate() {
    if (activated_)
        return;
    // Set before any wiring, so a call made from within OnCreate returns at once instead of firing
    // it again.
    activated_ = true;
    // Stands in when the page registered nothing: an event row then fails with the usual missing
    // handler error, and a description without events passes.
    const THandlers none;
    const THandlers& handlers = handlers_ ? *handlers_ : none;
    for (const auto& e : description_.Events) {
        // Names the event row in errors: for a form called Main, its own creation event reads
        // Main.(form).OnCreate.
        const std::string where = description_.Name + "." +
                                  (e.Component.empty() ? std::string("(form)") : e.Component) +
                                  "." + e.Event;
        auto notify = [&]() -> const TNotifyEvent& {
            auto it = handlers.notify.find(e.Handler);
            if (it == handlers.notify.end()) {
                throw EFormDescriptionError(where + ": no handler " + e.Handler +
                                            " taking (TObject*)");
            }
            return it->second;
        };
        if (e.Component.empty()) {
            if (e.Event != "OnCreate")
                throw EFormDescriptionError(where + ": unknown event");
            // Only stored here. It fires after the loop, so wherever its row stands, the handler
            // finds all events wired.
            OnCreate = notify();
            continue;
        }
        TIWControl* c = FindControl(e.Component);
        if (c == nullptr)
            throw EFormDescriptionError(where + ": no such component");
        const web::TControlKind& kind = c->Kind();
        // The control's kind decides which events exist and which signature each takes; an empty
        // answer means it has no such event.
        const auto takes = kind.EventTakes(e.Event);
        if (!takes) {
            throw EFormDescriptionError(where + ": unknown event for " + std::string(c->Name()));
        } else if (*takes == web::THandlerKind::Notify) {
            kind.Wire(*c, e.Event, notify());
        } else {
            auto it = handlers.cell.find(e.Handler);
            if (it == handlers.cell.end()) {
                throw EFormDescriptionError(where + ": no handler " + e.Handler +
                                            " taking (TObject*, int, int)");
            }
            kind.Wire(*c, e.Event, it->second);
        }
    }
    // The registry is needed only for wiring; sessions keep pages for long.
    handlers_.reset();
    // OnCreate holds its own copy of the handler, so it outlives the registry. The local reference
    // to the registry must not be used from here on.
    if (OnCreate)
        OnCreate(this);
}
