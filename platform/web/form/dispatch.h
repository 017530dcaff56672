#pragma once
// What an event post does to its session's page, apart from the session and
// the HTTP around it: the controls take the values posted for them, then the
// event the post names runs its handler. The site calls these under the
// session's lock, after the post's token has been checked.
#include <cstddef>
#include <string_view>

#include "platform/web/form/appform.h"
#include "platform/web/form/controlkinds.h"

namespace web {

// Every showing control takes what the post holds for it (an edit its text,
// from the field of its name); a control that is not showing, or has no field,
// keeps its value. Returns false, and changes nothing, when a posted value is
// longer than maxLength characters.
bool ReadPostedValues(TIWAppForm& form, const TPostedFields& fields, std::size_t maxLength);

// Runs the event the post's _event field names, "<control>.<event>" (with the
// post's _args, e.g. a cell's "row,column"), when that control exists, is
// showing and has that event with a handler wired. Any other post runs
// nothing. Before the handler runs, that control and the post's _args become
// the form's ActiveControl and ActivePart. Once that event has run, however its
// handler ended, the session's user session releases what costs more than the
// memory policy keeps (usersessionbase.h). Exceptions from the handler propagate to the caller.
void RunPostedEvent(TIWAppForm& form, const TPostedFields& fields);

}  // namespace web
