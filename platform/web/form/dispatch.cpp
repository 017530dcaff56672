/*
 * Applies one event post to a form: ReadPostedValues hands the posted texts to the showing
 * controls, and RunPostedEvent finds the control and event the post names and fires it. Each makes
 * its checks before it sets or fires anything, and both leave the work that differs between
 * controls to their Kind().
 */
#include "platform/web/form/dispatch.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/memory.h"
#include "platform/web/form/application.h"
#include "platform/web/session/usersessionbase.h"

namespace web {
namespace {

// On every way out of a handler, an error included: what the page shows is on
// the page by then.
class TReleaseOutsize {
  public:
    explicit TReleaseOutsize(TIWAppForm& form) : form_(form) {}
    ~TReleaseOutsize() {
        // Read when the handler has ended, not when this object is built, so a change the handler
        // made to WebApplication is seen.
        TIWApplication* app = form_.WebApplication;
        if (app != nullptr && app->Data)
            app->Data->ReleaseOutsize(rtl::MemoryPolicy().KeptAfterEvent);
    }
    TReleaseOutsize(const TReleaseOutsize&) = delete;
    TReleaseOutsize& operator=(const TReleaseOutsize&) = delete;

  private:
    TIWAppForm& form_;
};

}  // namespace

bool ReadPostedValues(TIWAppForm& form, const TPostedFields& fields, std::size_t maxLength) {
    // Collected first and applied in a second pass, so that one value over maxLength leaves the
    // controls before it unchanged too.
    std::vector<std::pair<TIWControl*, const rtl::String*>> values;
    for (const auto& c : form.Controls()) {
        if (!c->Showing())
            continue;
        if (const rtl::String* v = c->Kind().PostedValue(*c, fields)) {
            if (v->size() > maxLength)
                return false;
            values.emplace_back(c.get(), v);
        }
    }
    for (const auto& [control, value] : values) control->Kind().TakePostedValue(*control, *value);
    return true;
}

void RunPostedEvent(TIWAppForm& form, const TPostedFields& fields) {
    const rtl::String* posted = FindPostedField(fields, "_event");
    const std::string event = posted != nullptr ? rtl::TextToUtf8(*posted) : std::string();
    // The last dot splits the field: "a.b.OnClick" gives control "a.b" and event "OnClick".
    const std::size_t dot = event.rfind('.');
    if (dot == std::string::npos)
        return;
    TIWControl* target = form.FindControl(std::string_view(event).substr(0, dot));
    if (target == nullptr || !target->Showing())
        return;
    const std::string_view name = std::string_view(event).substr(dot + 1);
    if (!target->Kind().EventTakes(name))
        return;
    const rtl::String* args = FindPostedField(fields, "_args");
    form.ActiveControl = target;
    // Without _args the part is emptied, so none stays from an earlier event.
    form.ActivePart = args != nullptr ? *args : rtl::String();
    // Built only once an event is sure to be fired.
    const TReleaseOutsize release(form);
    target->Kind().Fire(*target, name, args);
}

}  // namespace web
