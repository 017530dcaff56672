#pragma once
// The kinds of control, each described once (controlkinds.cpp): the settings it
// reads from its description row, how it renders, which events it has and what
// it takes from a post. The form, the renderer and the event dispatch go
// through these descriptions and never ask a control for its class. Internal
// to the web layer; page code sees the controls (controls.h).
//
// Adding a kind: its class in controls.h (with Kind()), one description in
// controlkinds.cpp, listed in its registry. Adding a setting: the field in
// controls.h and one row in the kind's description.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/text.h"
#include "platform/web/form/controls.h"
#include "platform/web/form/formdescription.h"

namespace web {

class TControlWriter;

// Posted form fields in order, names as UTF-8 (post.h).
using TPostedFields = std::vector<std::pair<std::string, rtl::String>>;
// The first posted value of that name, or null.
const rtl::String* FindPostedField(const TPostedFields& fields, std::string_view name);

// The handler signature an event takes.
enum class THandlerKind { Notify, CellClick };

class TControlKind {
  public:
    virtual ~TControlKind() = default;

    // The class name description rows give, e.g. "TIWEdit".
    virtual std::string_view ClassName() const = 0;
    virtual std::unique_ptr<TIWControl> Make() const = 0;

    // Reads one of the settings of this kind beyond those every control reads
    // into what the controls of its description row share; false when the name
    // is not one of them. Throws EFormDescriptionError for a value this setting
    // does not take.
    virtual bool Apply(TDescribedControl& described, const TSetting& setting,
                       const std::string& where) const = 0;
    // Called once for each control made, after it reads its description.
    virtual void Created(TIWControl& control) const = 0;
    // The names Apply takes (with or without effect), for the kind's contract.
    virtual std::vector<std::string_view> SettingNames() const = 0;

    // Makes the starts of the elements of a row of this kind into its markup
    // (TDescribedMarkup::Head), once its Id is made; labelFor: the name of the
    // control a label names, or empty.
    virtual void DescribeHead(TDescribedMarkup& markup, const TDescribedControl& row,
                              std::string_view labelFor) const = 0;
    // Writes the control's element (and, for a container, its children).
    // hidden: sent with display:none (the form renders invisible controls).
    virtual void Render(const TIWControl& control, TControlWriter& writer, bool hidden) const = 0;
    // The control's own place in the keyboard's order (renderparts.h).
    virtual int KeyboardPlace(const TIWControl& control) const = 0;
    // True when a label naming a control of this kind is its <label for>.
    virtual bool NamedByLabelElement() const = 0;

    // The handler signature of the kind's event of that name; none when the kind
    // has no such event.
    virtual std::optional<THandlerKind> EventTakes(std::string_view event) const = 0;
    // Wire a handler to an event EventTakes names with that signature.
    virtual void Wire(TIWControl& control, std::string_view event,
                      const TNotifyEvent& handler) const = 0;
    virtual void Wire(TIWControl& control, std::string_view event,
                      const TIWGridCellClickEvent& handler) const = 0;
    // Runs the handler of a posted event (args: the post's _args, or null). Does
    // nothing when the kind has no such event, no handler is wired, or the
    // arguments name nothing the handler takes.
    virtual void Fire(TIWControl& control, std::string_view event,
                      const rtl::String* args) const = 0;
    // The value a post holds for the control (an edit's text, in the field of
    // its name), or null when it holds none or the kind takes nothing from a post.
    virtual const rtl::String* PostedValue(const TIWControl& control,
                                           const TPostedFields& fields) const = 0;
    // Keeps a value PostedValue found.
    virtual void TakePostedValue(TIWControl& control, const rtl::String& value) const = 0;
};

// The kind of that class name, or null.
const TControlKind* FindControlKind(std::string_view className);
// Every kind, in a fixed order.
const std::vector<const TControlKind*>& ControlKinds();

// Settings every control reads, whatever its kind; names every control accepts
// without effect.
std::vector<std::string_view> CommonSettingNames();
// Reads one setting of a description row of that kind into what its controls
// share: a common one, one of the kind's own, or one accepted without effect;
// any other name throws EFormDescriptionError "<where>: unknown setting <name>".
void ApplyControlSetting(const TControlKind& kind, TDescribedControl& described,
                         const TSetting& setting, const std::string& where);

}  // namespace web
