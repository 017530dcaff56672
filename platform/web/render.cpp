/*
 * Turns a form and its controls into a complete HTML page held in one string, and builds a small
 * standalone notice page. RenderPage writes the head, the body attributes and the form element,
 * then has a TControlWriter write the controls that have no parent; each control's kind does its
 * own rendering and is handed the writer. All output is appended to one string in document order,
 * so helpers that open an attribute or element rely on a later call to close it. Text from outside
 * goes through the escaping helpers, or for font families through a filter.
 */
#include "platform/web/render.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>

#include "platform/web/controlkinds.h"
#include "platform/web/renderparts.h"

namespace web {
namespace {

// The entity of each character HTML text and attribute values escape; null for
// every other character.
constexpr std::array<const char*, 128> kEntities = [] {
    std::array<const char*, 128> e{};
    e['&'] = "&amp;";
    e['<'] = "&lt;";
    e['>'] = "&gt;";
    e['"'] = "&quot;";
    e['\''] = "&#39;";
    return e;
}();

// The cast matters where char is signed: a UTF-8 byte of 0x80 or more would otherwise be a
// negative index. Such bytes get null, so multi-byte sequences pass through unchanged.
const char* EntityOf(char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u < kEntities.size() ? kEntities[u] : nullptr;
}

// Whether a UTF-16 unit goes to the page as it is: ASCII that needs no escaping.
bool IsPlain(char16_t ch) {
    return ch < kEntities.size() && kEntities[ch] == nullptr;
}

// Font families come from descriptions; keep only what a family list is made of,
// so no text can leave the declaration.
void AppendFontFamily(std::string& out, std::string_view family) {
    for (char ch : family) {
        // Quotes, semicolons, colons and brackets are dropped, not escaped: "Arial"; x:y comes out
        // as Arial xy.
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') || ch == ' ' || ch == ',' || ch == '-' ||
                        ch == '_';
        if (ok)
            out += ch;
    }
}

void AppendHead(std::string& out, std::string_view title, std::string_view filesUrl,
                std::string_view styleSheet) {
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\"><title>";
    AppendEscapedHtml(out, title);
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

}  // namespace

void AppendInt(std::string& out, long long v) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room. to_chars writes no terminator, hence the append by range.
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
}

// Appends one complete declaration with its semicolon, or nothing for clNone, so a caller can add
// further declarations without checking.
void AppendColor(std::string& out, const char* property, TColor c) {
    if (c == clNone)
        return;
    out += property;
    out += ':';
    // The named colours are compared before the mask below, which keeps only the low 24 bits.
    if (c == clMenuBar) {
        out += "#f0f0f0";
    } else if (c == clBtnFace) {
        out += "#f0f0f0";
    } else {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto rgb = static_cast<unsigned>(c) & 0xFFFFFFu;
        char buf[7] = {'#'};
        // Fills the digits from the right, lowest four bits last in the text: 0x1A2B3C becomes
        // #1a2b3c. Leading zeros are kept, so there are always six digits.
        for (int i = 0; i < 6; ++i) buf[6 - i] = kHex[(rgb >> (4 * i)) & 15];
        out.append(buf, sizeof buf);
    }
    out += ';';
}

// Page texts are mostly ASCII: runs of plain characters are copied in one step
// each; from the first other character on, the rest is converted as a whole (it
// cannot start inside a surrogate pair).
void AppendText(std::string& out, rtl::StringView text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && IsPlain(text[end])) ++end;
        if (end > i) {
            const std::size_t at = out.size();
            out.resize(at + (end - i));
            char* to = out.data() + at;
            // Narrowing loses nothing here, as IsPlain accepted only units below 0x80.
            for (; i < end; ++i) *to++ = static_cast<char>(text[i]);
            if (i == text.size())
                return;
        }
        if (text[i] >= 0x80) {
            AppendEscapedHtml(out, rtl::TextToUtf8(text.substr(i)));
            return;
        }
        // The unit is below 0x80 and not plain, so its table entry cannot be null. For a<b the
        // loop copies a, adds &lt; here, then copies b.
        out += kEntities[text[i]];
        ++i;
    }
}

// Leaves the style attribute open so that the caller can add declarations of its own;
// AppendBoxStyleEnd must follow to write the closing quote.
void AppendBoxStyleBegin(std::string& out, const TIWControl& c) {
    out += " style=\"position:absolute;left:";
    AppendInt(out, c.Left);
    out += "px;top:";
    AppendInt(out, c.Top);
    out += "px;width:";
    AppendInt(out, c.Width);
    out += "px;height:";
    AppendInt(out, c.Height);
    out += "px;z-index:";
    AppendInt(out, c.ZIndex);
    out += ';';
    if (!c.Font.Family.empty()) {
        out += "font-family:";
        AppendFontFamily(out, c.Font.Family);
        out += ';';
    }
    if (c.Font.Size > 0) {
        out += "font-size:";
        AppendInt(out, c.Font.Size);
        out += "pt;";
    }
    if (c.Font.Bold)
        out += "font-weight:bold;";
    AppendColor(out, "background-color", c.Color);
}

void AppendBoxStyleEnd(std::string& out, bool hidden) {
    // Written last because, within one style attribute, a later display declaration overrides an
    // earlier one.
    if (hidden)
        out += "display:none;";
    out += '"';
}

void AppendId(std::string& out, const TIWControl& c) {
    out += " id=\"";
    AppendEscapedHtml(out, c.Name);
    out += '"';
}

TControlWriter::TControlWriter(const TIWAppForm& form, const TRenderContext& context,
                               std::string& out)
    : form_(form), context_(context), out_(out) {
    const auto& controls = form.Controls();
    places_.reserve(controls.size());
    // places_ runs parallel to the form's control list: the same index means the same control in
    // both.
    for (const auto& c : controls) places_.push_back(c->Kind().KeyboardPlace(*c));
    // Parents come before their children, so one pass from the end lifts
    // each region's earliest place through every region above it.
    for (std::size_t i = controls.size(); i-- > 0;) {
        if (places_[i] == kKeyboardStays || controls[i]->Parent == nullptr)
            continue;
        for (std::size_t p = i; p-- > 0;) {
            if (controls[p].get() == controls[i]->Parent) {
                // A region takes the smallest place found inside it. With children at places 5 and
                // 3, the region ends at 3; its own place, if it has one, counts too.
                if (places_[p] == kKeyboardStays || places_[i] < places_[p])
                    places_[p] = places_[i];
                break;
            }
        }
    }
}

// Writes the direct children of one region, or the top-level controls for null. Slots held by
// controls without a keyboard place stay put: places 7, stays, 2, 2 for controls 0 to 3 give the
// order 2, 1, 3, 0.
void TControlWriter::Children(const TIWRegion* parent) {
    const auto& controls = form_.Controls();
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        if (controls[i]->Parent == parent)
            order.push_back(i);
    }
    // The keyboard's controls trade places among themselves; the rest stay.
    std::vector<std::size_t> moving;
    for (std::size_t i : order) {
        if (places_[i] != kKeyboardStays)
            moving.push_back(i);
    }
    // Stable, so controls with equal places keep their order in the form.
    std::stable_sort(moving.begin(), moving.end(),
                     [&](std::size_t a, std::size_t b) { return places_[a] < places_[b]; });
    auto next = moving.begin();
    for (std::size_t& i : order) {
        // The slot's old index is tested before it is overwritten. There are as many such slots as
        // entries in moving, so next cannot run past the end.
        if (places_[i] != kKeyboardStays)
            i = *next++;
    }
    for (std::size_t i : order) {
        const TIWControl& c = *controls[i];
        if (!c.Visible && !form_.RenderInvisibleControls)
            continue;
        c.Kind().Render(c, *this, !c.Visible);
    }
}

bool TControlWriter::Rendered(const TIWControl& c) const {
    return form_.RenderInvisibleControls || c.Showing();
}

bool TControlWriter::IsLabelElement(const TIWLabel& l) const {
    return l.HeadingLevel == 0 && l.LabelFor() != nullptr &&
           l.LabelFor()->Kind().NamedByLabelElement() && Rendered(*l.LabelFor());
}

// Adds nothing when the label is not on the page, since the id would point nowhere, or when it is
// a label element, which already names the control.
void TControlWriter::LabelledBy(const TIWControl& c) {
    const TIWLabel* l = c.AccessibleLabel();
    if (l == nullptr || !Rendered(*l) || IsLabelElement(*l))
        return;
    out_ += " aria-labelledby=\"";
    AppendEscapedHtml(out_, l->Name);
    out_ += '"';
}

// Expects raw text: passing escaped text again would turn &amp; into &amp;amp;.
void AppendEscapedHtml(std::string& out, std::string_view utf8) {
    // Runs of characters that need no escaping are appended whole.
    std::size_t start = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (const char* entity = EntityOf(utf8[i])) {
            out.append(utf8.data() + start, i - start);
            out += entity;
            start = i + 1;
        }
    }
    out.append(utf8.data() + start, utf8.size() - start);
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

std::string RenderPage(const TIWAppForm& form, const TRenderContext& ctx) {
    // Room for a page a little larger than the last one, so that a page is
    // written without growing its buffer on the way (up to a size past which
    // the growing costs little beside the writing).
    static std::atomic<std::size_t> lastSize{8192};
    constexpr std::size_t kMostReserved = 64 * 1024;
    std::string out;
    // Relaxed order is enough: the value is only a size hint shared between threads, and a stale
    // one costs at most a reallocation. The first page reserves 8192 + 1024 = 9216 bytes.
    const std::size_t expected = lastSize.load(std::memory_order_relaxed);
    out.reserve(std::min(expected + expected / 8, kMostReserved));
    AppendHead(out, rtl::TextToUtf8(form.Title.empty() ? rtl::FromAscii(form.Name) : form.Title),
               ctx.FilesURL, form.StyleSheetURL);
    out += "<body data-lock-on-submit=\"";
    out += form.LockOnSubmit ? '1' : '0';
    out += "\" data-loading-animation=\"";
    out += ctx.LoadingAnimation ? '1' : '0';
    out += "\" data-alerts=\"";
    std::string json = "[";
    if (ctx.Alerts != nullptr) {
        for (std::size_t i = 0; i < ctx.Alerts->size(); ++i) {
            if (i != 0)
                json += ',';
            AppendJsonString(json, (*ctx.Alerts)[i]);
        }
    }
    json += ']';
    // The JSON's own quotes would end the attribute, so the finished array is escaped once more:
    // ["Saved"] is written as [&quot;Saved&quot;]. Without alerts it is [].
    AppendEscapedHtml(out, json);
    out += "\"><form id=\"iw-form\" method=\"post\" action=\"/\" autocomplete=\"off\"";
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
    lastSize.store(out.size(), std::memory_order_relaxed);
    return out;
}

// Needs no form, style sheet or script. An empty linkText leaves out the whole link paragraph, and
// linkUrl is then ignored.
std::string RenderNotice(std::string_view title, std::string_view text, std::string_view linkText,
                         std::string_view linkUrl) {
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\"><title>";
    AppendEscapedHtml(out, title);
    out += "</title></head><body><h1>";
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
    out += "</body></html>\n";
    return out;
}

}  // namespace web
