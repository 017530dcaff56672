#include "platform/web/form/dispatch.h"

#include <string>
#include <utility>
#include <vector>

namespace web {

bool ReadPostedValues(TIWAppForm& form, const TPostedFields& fields, std::size_t maxLength) {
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
    form.ActivePart = args != nullptr ? *args : rtl::String();
    target->Kind().Fire(*target, name, args);
}

}  // namespace web
