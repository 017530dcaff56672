#pragma once
// The state of a page's controls as far as it differs from a page just made
// from the same description: what the session store keeps of a form.
//
// SaveFormState writes, for each control of `form` that differs from the
// control at the same place in `reference`, which of its settings differ and
// their values: positions, visibility, font and colour of every control, an
// edit's text, a label's and a button's caption, a label's wrapping, a
// region's border, and a grid's settings, counts and cells. An image's picture
// is the description's and is not written. Both forms must come from one
// description (the same controls, in the same order); throws EStateFormat
// otherwise.
//
// LoadFormState applies such a record to a page just made from that
// description. It throws EStateFormat for a record that names a control the
// form does not have, a setting its kind does not hold, or a value out of its
// bounds; the form may then be partly changed and is to be dropped.
//
// SaveFormFocus writes where the page gives the focus when it loads (its
// ActiveControl, by place, and ActivePart), so that a page loaded from the
// store gives it where the page it was taken from would have. LoadFormFocus
// sets it on a page made from the same description; it throws EStateFormat
// for a place the form does not have.
#include "platform/web/form/appform.h"
#include "platform/web/session/statecodec.h"

namespace web {

void SaveFormState(const TIWAppForm& form, const TIWAppForm& reference, TStateWriter& out);
void LoadFormState(TIWAppForm& form, TStateReader& in);
void SaveFormFocus(const TIWAppForm& form, TStateWriter& out);
void LoadFormFocus(TIWAppForm& form, TStateReader& in);

}  // namespace web
