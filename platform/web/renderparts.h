#pragma once
// The pieces of HTML that the kinds of control render with (controlkinds.cpp),
// and the writer that walks a form's controls. Internal to the web layer.
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/text.h"
#include "platform/web/appform.h"
#include "platform/web/render.h"

namespace web {

// Where a control goes among its siblings in the document, which is the order
// the keyboard follows (TControlKind::KeyboardPlace): tab stops by their tab
// order, then what the keyboard reaches without one; a region goes where its
// first tab stop goes. Controls the keyboard never reaches keep their places.
inline constexpr int kKeyboardStays = -1;
inline constexpr int kKeyboardAfterTabOrder = std::numeric_limits<int>::max();

class TControlWriter {
  public:
    TControlWriter(const TIWAppForm& form, const TRenderContext& context, std::string& out);

    std::string& Out() { return out_; }
    const TRenderContext& Context() const { return context_; }
    // Renders the controls placed on parent (null: on the form itself), in the
    // keyboard's order, leaving out those that are not visible unless the form
    // renders invisible controls.
    void Children(const TIWRegion* parent);

    // True when the control is in the document (showing, or sent hidden).
    bool Rendered(const TIWControl& control) const;
    // A label naming an edit is that edit's <label for>; any other named
    // control points at its label (LabelledBy).
    bool IsLabelElement(const TIWLabel& label) const;
    // ' aria-labelledby="<label>"' when a label names the control and is not
    // its <label for>.
    void LabelledBy(const TIWControl& control);

  private:
    const TIWAppForm& form_;
    const TRenderContext& context_;
    std::string& out_;
    std::vector<int> places_;  // keyboard places, by index in form_.Controls()
};

void AppendInt(std::string& out, long long value);
// "property:#rrggbb;" (nothing for clNone).
void AppendColor(std::string& out, const char* property, TColor color);
// Text as UTF-8, escaped for HTML.
void AppendText(std::string& out, rtl::StringView text);
// ' id="<name>"'.
void AppendId(std::string& out, const TIWControl& control);
// ' style="...' with the control's box and font; declarations of the kind's own
// may follow before AppendBoxStyleEnd closes it.
void AppendBoxStyleBegin(std::string& out, const TIWControl& control);
void AppendBoxStyleEnd(std::string& out, bool hidden);
inline void AppendBoxStyle(std::string& out, const TIWControl& control, bool hidden) {
    AppendBoxStyleBegin(out, control);
    AppendBoxStyleEnd(out, hidden);
}

}  // namespace web
