#include "platform/web/form/render.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>

#include "platform/web/form/controlkinds.h"
#include "platform/web/form/renderparts.h"
#include "platform/web/http/buffers.h"

namespace web {
namespace {

// The entity of each character HTML text and attribute values escape; empty for
// every other character.
constexpr std::array<std::string_view, 128> kEntities = [] {
    std::array<std::string_view, 128> e{};
    e['&'] = "&amp;";
    e['<'] = "&lt;";
    e['>'] = "&gt;";
    e['"'] = "&quot;";
    e['\''] = "&#39;";
    return e;
}();
constexpr std::size_t kLongestEntity = 6;

// Whether a character goes to the page as it is: ASCII that needs no escaping.
constexpr std::array<bool, 128> kPlain = [] {
    std::array<bool, 128> plain{};
    for (std::size_t c = 0; c < plain.size(); ++c) plain[c] = kEntities[c].empty();
    return plain;
}();

// For each byte of UTF-8: 0 when it goes to the page as it is (bytes of wider
// characters do), else the number of its entity in kEntityBytes.
constexpr std::array<std::uint8_t, 256> kEscapeOf = [] {
    std::array<std::uint8_t, 256> of{};
    of['&'] = 1;
    of['<'] = 2;
    of['>'] = 3;
    of['"'] = 4;
    of['\''] = 5;
    return of;
}();
// Each entity in eight bytes, so that it is written by one fixed-size copy, and
// its length.
struct TEntityBytes {
    char text[8];
    std::size_t size;
};
constexpr TEntityBytes kEntityBytes[] = {
    {"", 0}, {"&amp;", 5}, {"&lt;", 4}, {"&gt;", 4}, {"&quot;", 6}, {"&#39;", 5},
};

// For each byte of a font family: 0 when it is one a family list is made of.
constexpr std::array<std::uint8_t, 256> kNotInFamily = [] {
    std::array<std::uint8_t, 256> no{};
    for (std::size_t c = 0; c < no.size(); ++c) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == ' ' || c == ',' || c == '-' || c == '_';
        no[c] = ok ? 0 : 1;
    }
    return no;
}();

// Whether any of the eight bytes at p has a non-zero entry in the table.
inline bool AnyMarked(const std::array<std::uint8_t, 256>& table, const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (table[u[0]] | table[u[1]] | table[u[2]] | table[u[3]] | table[u[4]] | table[u[5]] |
            table[u[6]] | table[u[7]]) != 0;
}

constexpr std::size_t kPiece = kEscapePiece;

// Eight UTF-16 units in one vector register, and as many bytes.
using TUnits = std::uint16_t __attribute__((vector_size(16)));
using TBytes = std::uint8_t __attribute__((vector_size(8)));
constexpr std::size_t kBlock = 8;

// When the kBlock units at from are all plain ASCII, writes them to `to` as
// bytes and returns true; else writes nothing.
bool PlainBlock(const char16_t* from, char* to) {
    TUnits units;
    std::memcpy(&units, from, sizeof units);
    const TUnits special = (units >= 0x80) | (units == '&') | (units == '<') | (units == '>') |
                           (units == '"') | (units == '\'');
    std::uint64_t any[2];
    std::memcpy(any, &special, sizeof any);
    if ((any[0] | any[1]) != 0)
        return false;
    const TBytes bytes = __builtin_convertvector(units, TBytes);
    std::memcpy(to, &bytes, sizeof bytes);
    return true;
}

// Font families come from descriptions; keep only what a family list is made of,
// so no text can leave the declaration. Eight bytes at a time while they are
// all kept. Writes at most family.size() + 8 bytes.
char* PutFontFamily(char* to, std::string_view family) {
    const char* from = family.data();
    const char* const end = from + family.size();
    while (from != end) {
        const char* stop = end;
        if (end - from >= 8) {
            std::memcpy(to, from, 8);
            if (!AnyMarked(kNotInFamily, from)) {
                from += 8;
                to += 8;
                continue;
            }
            stop = from + 8;
        }
        for (; from != stop; ++from) {
            *to = *from;
            to += kNotInFamily[static_cast<unsigned char>(*from)] ^ 1;
        }
    }
    return to;
}

void AppendHead(THtmlOut& out, const TIWAppForm& form, std::string_view filesUrl,
                std::string_view styleSheet) {
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\"><title>";
    // Without a title, the form's name reads as characters of one byte each.
    const auto ascii = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(),
                           [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    };
    if (!form.Title.empty())
        AppendText(out, form.Title);
    else if (ascii(form.Name))
        AppendEscapedHtml(out, form.Name);
    else
        AppendText(out, rtl::BytesToText(form.Name));
    out += "</title><link rel=\"stylesheet\" href=\"";
    AppendEscapedHtml(out, filesUrl);
    out += "velmora-web.css\">";
    if (!styleSheet.empty()) {
        out += "<link rel=\"stylesheet\" href=\"";
        AppendEscapedHtml(out, styleSheet);
        out += "\">";
    }
    out += "<script src=\"";
    AppendEscapedHtml(out, filesUrl);
    out += "velmora.js\" defer></script></head>";
}

// Children are placed by insertion below this many (no allocation, and stable);
// above it by std::stable_sort.
constexpr std::size_t kFewChildren = 32;

// The settings a control's box style is made of, and their values.
constexpr std::uint32_t kBoxSlots =
    THeldSettings::Bit(kLeft) | THeldSettings::Bit(kTop) | THeldSettings::Bit(kWidth) |
    THeldSettings::Bit(kHeight) | THeldSettings::Bit(kZIndex) | THeldSettings::Bit(kFontFamily) |
    THeldSettings::Bit(kFontSize) | THeldSettings::Bit(kFontBold) | THeldSettings::Bit(kColor);
struct TBox {
    int left, top, width, height, zIndex;
    std::string_view family;
    int fontSize;
    bool bold;
    TColor color;
};

void AppendBoxStyleOf(THtmlOut& out, const TBox& box) {
    constexpr std::string_view kLeft = " style=\"position:absolute;left:", kTop = "px;top:",
                               kWidth = "px;width:", kHeight = "px;height:",
                               kZIndex = "px;z-index:", kFamily = ";font-family:",
                               kSize = "font-size:", kBold = "font-weight:bold;";
    // Every part at its longest, the colour's included.
    const std::size_t most = kLeft.size() + kTop.size() + kWidth.size() + kHeight.size() +
                             kZIndex.size() + kFamily.size() + kSize.size() + kBold.size() +
                             6 * kMostIntChars + box.family.size() + 8 + 32;
    char* to = out.Room(most);
    to = PutInt(Put(to, kLeft), box.left);
    to = PutInt(Put(to, kTop), box.top);
    to = PutInt(Put(to, kWidth), box.width);
    to = PutInt(Put(to, kHeight), box.height);
    to = PutInt(Put(to, kZIndex), box.zIndex);
    if (!box.family.empty()) {
        to = PutFontFamily(Put(to, kFamily), box.family);
        *to++ = ';';
    } else {
        *to++ = ';';
    }
    if (box.fontSize > 0) {
        to = PutInt(Put(to, kSize), box.fontSize);
        to = Put(to, "pt;");
    }
    if (box.bold)
        to = Put(to, kBold);
    out.WrittenTo(to);
    AppendColor(out, "background-color", box.color);
}

// The kind of a control of a form: the one its description row names, which
// made it (what Kind() says, without asking).
const TControlKind& KindOf(const TIWControl& c) {
    const TControlKind* kind = c.Described().Kind;
    return kind != nullptr ? *kind : c.Kind();
}

constexpr std::string_view kIdOpen = " id=\"";

void AppendIdOf(THtmlOut& out, std::string_view name) {
    out += kIdOpen;
    AppendEscapedHtml(out, name);
    out += '"';
}

}  // namespace

THtmlOut::THtmlOut(std::string& into, std::size_t at) : string_(&into) {
    into.resize(std::max(into.capacity(), at + 256));
    begin_ = into.data();
    at_ = begin_ + at;
    end_ = begin_ + into.size();
}

void THtmlOut::Grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(at_ - begin_);
    const std::size_t size = std::max(static_cast<std::size_t>(end_ - begin_) * 2, used + n);
    if (page_ != nullptr) {
        page_->SetSize(used);
        page_->Reserve(size);
        begin_ = page_->data();
        end_ = begin_ + page_->capacity();
    } else {
        string_->resize(size);
        begin_ = string_->data();
        end_ = begin_ + string_->size();
    }
    at_ = begin_ + used;
}

char* PutColor(char* to, std::string_view property, TColor c) {
    if (c == clNone)
        return to;
    std::memcpy(to, property.data(), property.size());
    to += property.size();
    *to++ = ':';
    *to++ = '#';
    if (c == clMenuBar || c == clBtnFace) {
        std::memcpy(to, "f0f0f0", 6);
    } else {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto rgb = static_cast<unsigned>(c) & 0xFFFFFFu;
        for (int i = 0; i < 6; ++i) to[5 - i] = kHex[(rgb >> (4 * i)) & 15];
    }
    to[6] = ';';
    return to + 7;
}

void AppendColor(THtmlOut& out, std::string_view property, TColor c) {
    out.WrittenTo(PutColor(out.Room(ColorRoom(property)), property, c));
}

// Page texts are mostly ASCII: plain characters are copied one for one; from
// the first other character on, the rest is converted as a whole (it cannot
// start inside a surrogate pair).
void AppendText(THtmlOut& out, rtl::StringView text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t stop = std::min(text.size(), i + kPiece);
        char* const first = out.Room((stop - i) * kLongestEntity);
        char* to = first;
        for (; i < stop; ++i) {
            // Eight characters at a time while they all go as they are.
            while (i + kBlock <= stop && PlainBlock(text.data() + i, to)) {
                i += kBlock;
                to += kBlock;
            }
            if (i == stop)
                break;
            const char16_t ch = text[i];
            if (ch < 0x80 && kPlain[ch]) {
                *to++ = static_cast<char>(ch);
            } else if (ch < 0x80) {
                const std::string_view entity = kEntities[ch];
                std::memcpy(to, entity.data(), entity.size());
                to += entity.size();
            } else {
                break;
            }
        }
        out.Advance(static_cast<std::size_t>(to - first));
        if (i < stop) {
            AppendEscapedHtml(out, rtl::TextToUtf8(text.substr(i)));
            return;
        }
    }
}

char* EscapeHtml(char* to, std::string_view utf8) {
    const char* from = utf8.data();
    const char* const end = from + utf8.size();
    // Eight bytes at a time while none of them is escaped; one at a time
    // through a block that has one. The last few bytes after a block that went
    // as it is go as the text's last eight, over the end of that block.
    // A text of four to seven bytes (as many cell texts are) is tested in
    // one go, its bytes read in two loads that overlap, and written the same
    // way when none of them is escaped.
    if (const std::size_t size = utf8.size(); size >= 4 && size < 8) {
        char bytes[8];
        std::memcpy(bytes, from, 4);
        std::memcpy(bytes + 4, end - 4, 4);
        if (!AnyMarked(kEscapeOf, bytes)) {
            std::memcpy(to, bytes, 4);
            std::memcpy(to + size - 4, bytes + 4, 4);
            return to + size;
        }
    }
    bool lastWentAsItIs = false;
    while (from != end) {
        const char* stop = end;
        if (end - from >= 8) {
            std::memcpy(to, from, 8);
            if (!AnyMarked(kEscapeOf, from)) {
                from += 8;
                to += 8;
                lastWentAsItIs = true;
                continue;
            }
            stop = from + 8;
        } else if (lastWentAsItIs && !AnyMarked(kEscapeOf, end - 8)) {
            const auto left = static_cast<std::size_t>(end - from);
            std::memcpy(to - (8 - left), end - 8, 8);
            return to + left;
        }
        lastWentAsItIs = false;
        for (; from != stop; ++from) {
            const std::uint8_t e = kEscapeOf[static_cast<unsigned char>(*from)];
            if (e == 0) {
                *to++ = *from;
            } else {
                std::memcpy(to, kEntityBytes[e].text, 8);
                to += kEntityBytes[e].size;
            }
        }
    }
    return to;
}

void AppendEscapedHtml(THtmlOut& out, std::string_view utf8) {
    while (!utf8.empty()) {
        const std::string_view piece = utf8.substr(0, kPiece);
        out.WrittenTo(EscapeHtml(out.Room(EscapedRoom(piece.size())), piece));
        utf8.remove_prefix(piece.size());
    }
}

void AppendBoxStyleBegin(THtmlOut& out, const TIWControl& c) {
    const TDescribedMarkup& described = c.Described().Markup;
    if (described.Made && !c.Held().HoldsAny(kBoxSlots)) {
        out += described.BoxStyle;
        return;
    }
    AppendBoxStyleOf(out, TBox{c.Left(), c.Top(), c.Width(), c.Height(), c.ZIndex(), c.FontFamily(),
                               c.FontSize(), c.FontBold(), c.Color()});
}

void AppendText(THtmlOut& out, const TIWControl& c, rtl::StringView wide) {
    const TDescribedMarkup& described = c.Described().Markup;
    if (described.Made && !c.Held().HoldsAny(THeldSettings::Bit(kWide)))
        out += described.Wide;
    else
        AppendText(out, wide);
}

void AppendName(THtmlOut& out, const TIWControl& c) {
    const TDescribedMarkup& described = c.Described().Markup;
    if (described.Made)
        out += EscapedName(described);
    else
        AppendEscapedHtml(out, c.Name());
}

void AppendBoxStyleEnd(THtmlOut& out, bool hidden) {
    out += hidden ? std::string_view("display:none;\"") : std::string_view("\"");
}

void AppendId(THtmlOut& out, const TIWControl& c) {
    const TDescribedMarkup& described = c.Described().Markup;
    if (described.Made)
        out += described.Id;
    else
        AppendIdOf(out, c.Name());
}

void DescribeMarkup(std::span<TDescribedControl> rows) {
    for (TDescribedControl& d : rows) {
        TDescribedMarkup m;
        {
            THtmlOut id(m.Id);
            AppendIdOf(id, d.Name);
        }
        {
            THtmlOut box(m.BoxStyle);
            AppendBoxStyleOf(
                box, TBox{d.Numbers[kLeft], d.Numbers[kTop], d.Numbers[kWidth], d.Numbers[kHeight],
                          d.Numbers[kZIndex], d.Texts[kFontFamily - kNumberSlots],
                          d.Numbers[kFontSize], d.Numbers[kFontBold] != 0, d.Numbers[kColor]});
        }
        {
            THtmlOut wide(m.Wide);
            AppendText(wide, d.Wide);
        }
        if (d.Kind != nullptr) {
            const std::size_t named = static_cast<std::size_t>(d.LabelForAt);
            d.Kind->DescribeHead(
                m, d, d.LabelForAt >= 0 ? std::string_view(rows[named].Name) : std::string_view());
        }
        for (std::string* piece : {&m.Id, &m.BoxStyle, &m.Wide, &m.Head[0], &m.Head[1]})
            piece->shrink_to_fit();
        m.Made = true;
        d.Markup = std::move(m);
    }
}

TControlWriter::TControlWriter(const TIWAppForm& form, const TRenderContext& context, THtmlOut& out)
    : form_(form), context_(context), out_(out) {
    const auto& controls = form.Controls();
    const std::size_t n = controls.size();
    places_.reserve(n);
    order_.reserve(n);
    for (const auto& c : controls) places_.push_back(KindOf(*c).KeyboardPlace(*c));
    // Each control's parent by index: n for the form. A control's parent is
    // the one at its description's place for it among the form's controls,
    // which comes before it.
    lists_.assign(3 * n + 3, 0);
    std::size_t* const parentOf = lists_.data();
    childAt_ = parentOf + n;
    children_ = childAt_ + n + 3;
    for (std::size_t i = 0; i < n; ++i) {
        const int at = controls[i]->Described().ParentAt;
        parentOf[i] = at < 0 ? n : static_cast<std::size_t>(at);
    }
    // Parents come before their children, so one pass from the end lifts
    // each region's earliest place through every region above it.
    for (std::size_t i = n; i-- > 0;) {
        const std::size_t p = parentOf[i];
        if (places_[i] == kKeyboardStays || p >= i)
            continue;
        if (places_[p] == kKeyboardStays || places_[i] < places_[p])
            places_[p] = places_[i];
    }
    // The children lists, by counting: parent p's count at childAt_[p + 2]
    // first, then its start there, then its start at childAt_[p] and its end
    // at childAt_[p + 1].
    for (std::size_t i = 0; i < n; ++i) ++childAt_[parentOf[i] + 2];
    for (std::size_t k = 2; k < n + 3; ++k) childAt_[k] += childAt_[k - 1];
    for (std::size_t i = 0; i < n; ++i) children_[childAt_[parentOf[i] + 1]++] = i;
}

std::size_t TControlWriter::IndexAmongSiblings(const TIWControl* control) const {
    const auto& controls = form_.Controls();
    for (std::size_t k = siblingsFrom_; k < siblingsFrom_ + siblingsCount_; ++k) {
        if (controls[order_[k]].get() == control)
            return order_[k];
    }
    return kNone;
}

void TControlWriter::Children(const TIWRegion* parent) {
    const auto& controls = form_.Controls();
    // The region is the child being written, or not among the controls.
    std::size_t index = controls.size();
    if (parent != nullptr) {
        index = siblingsParent_ == parent->Parent() ? IndexAmongSiblings(parent) : kNone;
        for (std::size_t i = 0; index == kNone && i < controls.size(); ++i) {
            if (controls[i].get() == parent)
                index = i;
        }
        if (index == kNone)
            return;
    }
    // This region's children go after those of the regions above it in order_.
    const std::size_t from = order_.size();
    order_.insert(order_.end(), children_ + childAt_[index], children_ + childAt_[index + 1]);
    const std::size_t count = order_.size() - from;
    // The keyboard's controls trade places among themselves; the rest stay:
    // the keyboard's are sorted by their places (stable), then put back into
    // the positions the keyboard's held, in that order.
    const std::size_t moving = order_.size();
    for (std::size_t k = from; k < from + count; ++k) {
        if (places_[order_[k]] != kKeyboardStays)
            order_.push_back(order_[k]);
    }
    const auto byPlace = [&](std::size_t a, std::size_t b) { return places_[a] < places_[b]; };
    const auto first = order_.begin() + static_cast<std::ptrdiff_t>(moving);
    if (order_.size() - moving <= kFewChildren) {
        for (auto it = first; it != order_.end(); ++it) {
            const std::size_t v = *it;
            auto at = it;
            for (; at != first && byPlace(v, *(at - 1)); --at) *at = *(at - 1);
            *at = v;
        }
    } else {
        std::stable_sort(first, order_.end(), byPlace);
    }
    for (std::size_t k = from, next = moving; k < from + count; ++k) {
        if (places_[order_[k]] != kKeyboardStays)
            order_[k] = order_[next++];
    }
    order_.resize(from + count);
    const std::size_t outerFrom = siblingsFrom_, outerCount = siblingsCount_;
    const TIWRegion* const outerParent = siblingsParent_;
    for (std::size_t k = from; k < from + count; ++k) {
        const TIWControl& c = *controls[order_[k]];
        if (!c.Visible() && !form_.RenderInvisibleControls)
            continue;
        siblingsFrom_ = from;
        siblingsCount_ = count;
        siblingsParent_ = parent;
        KindOf(c).Render(c, *this, !c.Visible());
    }
    siblingsFrom_ = outerFrom;
    siblingsCount_ = outerCount;
    siblingsParent_ = outerParent;
    order_.resize(from);
}

bool TControlWriter::Rendered(const TIWControl& c) const {
    return form_.RenderInvisibleControls || c.Showing();
}

bool TControlWriter::IsLabelElement(const TIWLabel& l) const {
    return l.HeadingLevel() == 0 && l.LabelFor() != nullptr &&
           KindOf(*l.LabelFor()).NamedByLabelElement() && Rendered(*l.LabelFor());
}

void TControlWriter::LabelledBy(const TIWControl& c) {
    const TIWLabel* l = c.AccessibleLabel();
    if (l == nullptr || !Rendered(*l) || IsLabelElement(*l))
        return;
    out_ += " aria-labelledby=\"";
    AppendName(out_, *l);
    out_ += '"';
}

int TControlWriter::CoveredAtRight(const TIWControl& c) const {
    const int left = c.Left(), top = c.Top(), bottom = top + c.Height();
    const int right = left + c.Width();
    int clearTo = right;
    // o has the control's parent.
    const auto consider = [&](const TIWControl& o) {
        if (&o == &c)
            return;
        const int oLeft = o.Left();
        if (oLeft <= left || oLeft >= clearTo)
            return;
        const int oTop = o.Top();
        if (oTop >= bottom || oTop + o.Height() <= top || !o.Showing())
            return;
        clearTo = oLeft;
    };
    const auto& controls = form_.Controls();
    // Controls of one form have one parent when their descriptions place them
    // in the same one.
    const int parentAt = c.Described().ParentAt;
    if (siblingsParent_ == c.Parent() && siblingsCount_ > 0) {
        // The control is being written among its siblings: they are all it can meet.
        for (std::size_t k = siblingsFrom_; k < siblingsFrom_ + siblingsCount_; ++k)
            consider(*controls[order_[k]]);
    } else {
        for (const auto& other : controls) {
            if (other->Described().ParentAt == parentAt)
                consider(*other);
        }
    }
    return right - clearTo;
}

void AppendEscapedHtml(std::string& out, std::string_view utf8) {
    THtmlOut html(out);
    AppendEscapedHtml(html, utf8);
}

void AppendJsonString(std::string& out, rtl::StringView text) {
    out += '"';
    static const char* hex = "0123456789abcdef";
    for (char16_t ch : text) {
        if (ch == u'"' || ch == u'\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch == u'<' || ch == u'>' || ch == u'&' || ch >= 0x7F) {
            out += "\\u";
            out += hex[(ch >> 12) & 15];
            out += hex[(ch >> 8) & 15];
            out += hex[(ch >> 4) & 15];
            out += hex[ch & 15];
        } else {
            out += static_cast<char>(ch);
        }
    }
    out += '"';
}

TPageBuffer RenderPage(const TIWAppForm& form, const TRenderContext& ctx) {
    // A page is written into a spare buffer of this thread when it has one
    // with the room (which grows, if it must, as the page is written), else
    // into one with room for a page a little larger than the last one, so that
    // it is written without growing on the way: growing by doubling would
    // touch every size on the way as well as copy it.
    static std::atomic<std::size_t> lastSize{8192};
    constexpr std::size_t kMostReserved = 1024 * 1024;
    const std::size_t expected = lastSize.load(std::memory_order_relaxed);
    TPageBuffer page = TPageBuffer::Take(std::min(expected + expected / 8, kMostReserved));
    {
        THtmlOut out(page);
        AppendHead(out, form, ctx.FilesURL, form.StyleSheetURL);
        out += "<body data-lock-on-submit=\"";
        out += form.LockOnSubmit ? '1' : '0';
        out += "\" data-loading-animation=\"";
        out += ctx.LoadingAnimation ? '1' : '0';
        out += "\" data-alerts=\"";
        if (ctx.Alerts == nullptr || ctx.Alerts->empty()) {
            out += "[]";
        } else {
            std::string json = "[";
            for (std::size_t i = 0; i < ctx.Alerts->size(); ++i) {
                if (i != 0)
                    json += ',';
                AppendJsonString(json, (*ctx.Alerts)[i]);
            }
            json += ']';
            AppendEscapedHtml(out, json);
        }
        out += '"';
        if (const TIWControl* active = form.ActiveControl; active != nullptr && active->Showing()) {
            out += " data-focus=\"";
            AppendName(out, *active);
            out += '"';
            if (!form.ActivePart.empty()) {
                out += " data-focus-part=\"";
                AppendText(out, form.ActivePart);
                out += '"';
            }
        }
        out += "><form id=\"iw-form\" method=\"post\" action=\"/\" autocomplete=\"off\"";
        if (form.LockUntilLoaded)
            out += " inert";
        out += "><input type=\"hidden\" name=\"_token\" value=\"";
        AppendEscapedHtml(out, ctx.Token);
        out +=
            "\"><input type=\"hidden\" name=\"_event\" value=\"\"><input type=\"hidden\" "
            "name=\"_args\" value=\"\"><div class=\"iw-page\" id=\"";
        AppendEscapedHtml(out, form.Name);
        out += "\" style=\"position:relative;width:";
        AppendInt(out, form.Width);
        out += "px;height:";
        AppendInt(out, form.Height);
        out += "px;";
        AppendColor(out, "background-color", form.BackgroundColor);
        out += "\">";
        TControlWriter(form, ctx, out).Children(nullptr);
        out += "</div></form><div id=\"iw-busy\" class=\"iw-busy\" hidden></div></body></html>\n";
    }
    if (lastSize.load(std::memory_order_relaxed) != page.size())
        lastSize.store(page.size(), std::memory_order_relaxed);
    return page;
}

std::string RenderNotice(const TNoticeLook& look, std::string_view title, std::string_view text,
                         std::string_view linkText, std::string_view linkUrl) {
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\"><title>";
    AppendEscapedHtml(out, title);
    if (!look.Heading.empty()) {
        out += " - ";
        AppendEscapedHtml(out, look.Heading);
    }
    out += "</title>";
    for (const std::string& sheet : look.StyleSheets) {
        out += "<link rel=\"stylesheet\" href=\"";
        AppendEscapedHtml(out, sheet);
        out += "\">";
    }
    out += "</head><body class=\"iw-notice-page\">";
    if (!look.Heading.empty()) {
        out += "<header class=\"iw-notice-banner\"><p class=\"iw-notice-heading\">";
        AppendEscapedHtml(out, look.Heading);
        out += "</p></header>";
    }
    out += "<main class=\"iw-notice\"><h1>";
    AppendEscapedHtml(out, title);
    out += "</h1><p id=\"iw-notice\">";
    AppendEscapedHtml(out, text);
    out += "</p>";
    if (!linkText.empty()) {
        out += "<p><a id=\"iw-restart\" href=\"";
        AppendEscapedHtml(out, linkUrl);
        out += "\">";
        AppendEscapedHtml(out, linkText);
        out += "</a></p>";
    }
    out += "</main></body></html>\n";
    return out;
}

}  // namespace web
