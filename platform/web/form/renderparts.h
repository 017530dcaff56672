#pragma once
// The pieces of HTML that the kinds of control render with (controlkinds.cpp),
// and the writer that walks a form's controls. Internal to the web layer.
#include <charconv>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/text.h"
#include "platform/web/form/controls.h"
#include "platform/web/form/rendercontext.h"
#include "platform/web/http/buffers.h"

class TIWAppForm;

namespace web {

// Where a control goes among its siblings in the document, which is the order
// the keyboard follows (TControlKind::KeyboardPlace): tab stops by their tab
// order, then what the keyboard reaches without one; a region goes where its
// first tab stop goes. Controls the keyboard never reaches keep their places.
inline constexpr int kKeyboardStays = -1;
inline constexpr int kKeyboardAfterTabOrder = std::numeric_limits<int>::max();

// The page as it is written. A page is a few thousand short pieces, so each
// append is inline and checks for room once. Writes into a string from
// position `at` on (over what it holds there, then into the rest of its
// capacity), or into a page buffer after what it holds, and leaves either at
// the written length when it goes (also when rendering fails part way).
class THtmlOut {
  public:
    THtmlOut(std::string& into, std::size_t at);
    // Writes after what `into` already holds.
    explicit THtmlOut(std::string& into) : THtmlOut(into, into.size()) {}
    explicit THtmlOut(TPageBuffer& into)
        : page_(&into),
          begin_(into.data()),
          at_(begin_ + into.size()),
          end_(begin_ + into.capacity()) {}
    ~THtmlOut() {
        const auto n = static_cast<std::size_t>(at_ - begin_);
        if (page_ != nullptr)
            page_->SetSize(n);
        else
            string_->resize(n);
    }
    THtmlOut(const THtmlOut&) = delete;
    THtmlOut& operator=(const THtmlOut&) = delete;

    THtmlOut& operator+=(std::string_view text) {
        char* to = Room(text.size());
        std::memcpy(to, text.data(), text.size());
        at_ = to + text.size();
        return *this;
    }
    THtmlOut& operator+=(char ch) {
        *Room(1) = ch;
        ++at_;
        return *this;
    }
    // Where the next n characters go; Advance says how many were written there.
    char* Room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - at_) < n)
            Grow(n);
        return at_;
    }
    void Advance(std::size_t n) { at_ += n; }
    // Ends a write into Room's space at `end`.
    void WrittenTo(char* end) { at_ = end; }

  private:
    void Grow(std::size_t n);

    std::string* string_ = nullptr;
    TPageBuffer* page_ = nullptr;
    char* begin_;
    char* at_;
    char* end_;
};

class TControlWriter {
  public:
    TControlWriter(const TIWAppForm& form, const TRenderContext& context, THtmlOut& out);

    THtmlOut& Out() { return out_; }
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
    // The pixels at the right of the control's box that a showing control
    // placed beside it, on the same parent and starting inside the box,
    // covers; 0 when none does.
    int CoveredAtRight(const TIWControl& control) const;

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // The index of that control in form_.Controls() among the children of
    // the region being written, or kNone.
    std::size_t IndexAmongSiblings(const TIWControl* control) const;

    const TIWAppForm& form_;
    const TRenderContext& context_;
    THtmlOut& out_;
    std::vector<int> places_;  // keyboard places, by index in form_.Controls()
    // Each control's children in the form's order (indexes in form_.Controls()),
    // in lists_: those of the control at i are children_[childAt_[i]] to
    // children_[childAt_[i + 1]]; the form's own are those from childAt_[n], n
    // the count of controls. lists_ begins with room for each control's parent.
    std::vector<std::size_t> lists_;
    std::size_t* childAt_ = nullptr;
    std::size_t* children_ = nullptr;
    // The children being placed, of every region on the way down, innermost last.
    std::vector<std::size_t> order_;
    // The children of the region being written: order_[siblingsFrom_] on, of
    // siblingsCount_; their parent is siblingsParent_.
    std::size_t siblingsFrom_ = 0, siblingsCount_ = 0;
    const TIWRegion* siblingsParent_ = nullptr;
};

// Writers into space Room has given: each writes at `to` and returns where it
// ended, checking for no room (the caller asked for enough beforehand).
inline char* Put(char* to, std::string_view text) {
    std::memcpy(to, text.data(), text.size());
    return to + text.size();
}
// The most characters PutInt writes.
inline constexpr std::size_t kMostIntChars = 20;
// Most numbers on a page are pixels, indexes and sizes of a few digits.
inline char* PutInt(char* to, long long value) {
    if (value >= 0 && value < 10) {
        *to = static_cast<char>('0' + value);
        return to + 1;
    }
    if (value >= 10 && value < 100) {
        to[0] = static_cast<char>('0' + value / 10);
        to[1] = static_cast<char>('0' + value % 10);
        return to + 2;
    }
    if (value >= 100 && value < 1000) {
        to[0] = static_cast<char>('0' + value / 100);
        to[1] = static_cast<char>('0' + value / 10 % 10);
        to[2] = static_cast<char>('0' + value % 10);
        return to + 3;
    }
    return std::to_chars(to, to + kMostIntChars, value).ptr;
}
inline void AppendInt(THtmlOut& out, long long value) {
    out.WrittenTo(PutInt(out.Room(kMostIntChars), value));
}
// Texts are escaped in pieces of this many characters, so that the room asked
// for stays small whatever a text's length.
inline constexpr std::size_t kEscapePiece = 256;
// The most characters escaping n characters of UTF-8 writes (EscapeHtml may
// write a few bytes past its end, within this).
inline constexpr std::size_t EscapedRoom(std::size_t n) {
    return n * 6 + 8;
}
// UTF-8 escaped for HTML text and attribute values, at `to`, with room for
// EscapedRoom(utf8.size()).
char* EscapeHtml(char* to, std::string_view utf8);
// "property:#rrggbb;" (nothing for clNone), in at most ColorRoom(property).
inline constexpr std::size_t ColorRoom(std::string_view property) {
    return property.size() + 9;
}
char* PutColor(char* to, std::string_view property, TColor color);
void AppendColor(THtmlOut& out, std::string_view property, TColor color);
// Text as UTF-8, escaped for HTML.
void AppendText(THtmlOut& out, rtl::StringView text);
// UTF-8 escaped for HTML text and attribute values (render.h's, into the page).
void AppendEscapedHtml(THtmlOut& out, std::string_view utf8);
// A control's Caption or Text (`wide`), escaped: the described one as the
// description's markup has it unless the control holds another.
void AppendText(THtmlOut& out, const TIWControl& control, rtl::StringView wide);
// ' id="<name>"'.
void AppendId(THtmlOut& out, const TIWControl& control);
// The control's name, escaped.
void AppendName(THtmlOut& out, const TIWControl& control);
// The escaped name in a made markup's Id.
inline std::string_view EscapedName(const TDescribedMarkup& markup) {
    constexpr std::size_t kAround = sizeof(" id=\"\"") - 1;
    return std::string_view(markup.Id).substr(kAround - 1, markup.Id.size() - kAround);
}
// Makes the markup (TDescribedMarkup) of each of a form's rows from what they
// say; called once when a form's description is read, before any form shares
// it. Throws std::bad_alloc.
void DescribeMarkup(std::span<TDescribedControl> rows);
// ' style="...' with the control's box and font; declarations of the kind's own
// may follow before AppendBoxStyleEnd closes it.
void AppendBoxStyleBegin(THtmlOut& out, const TIWControl& control);
void AppendBoxStyleEnd(THtmlOut& out, bool hidden);
inline void AppendBoxStyle(THtmlOut& out, const TIWControl& control, bool hidden) {
    AppendBoxStyleBegin(out, control);
    AppendBoxStyleEnd(out, hidden);
}

}  // namespace web
