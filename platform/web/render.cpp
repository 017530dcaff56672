#include "platform/web/render.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace web {
namespace {

void AppendInt(std::string& out, long long v) {
    out += std::to_string(v);
}

void AppendColor(std::string& out, const char* property, TColor c) {
    if (c == clNone)
        return;
    out += property;
    out += ':';
    if (c == clMenuBar) {
        out += "#f0f0f0";
    } else if (c == clBtnFace) {
        out += "#f0f0f0";
    } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "#%06x", static_cast<unsigned>(c) & 0xFFFFFFu);
        out += buf;
    }
    out += ';';
}

// Font families come from descriptions; keep only what a family list is made of,
// so no text can leave the declaration.
void AppendFontFamily(std::string& out, std::string_view family) {
    for (char ch : family) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') || ch == ' ' || ch == ',' || ch == '-' ||
                        ch == '_';
        if (ok)
            out += ch;
    }
}

void AppendText(std::string& out, rtl::StringView text) {
    AppendEscapedHtml(out, rtl::TextToUtf8(text));
}

void AppendBoxStyle(std::string& out, const TIWControl& c, bool hidden) {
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
    if (const auto* r = dynamic_cast<const TIWRegion*>(&c); r && r->BorderStyle == "solid") {
        out += "border:";
        AppendInt(out, r->BorderWidth);
        out += "px solid;";
    }
    if (hidden)
        out += "display:none;";
    out += '"';
}

void AppendId(std::string& out, const TIWControl& c) {
    out += " id=\"";
    AppendEscapedHtml(out, c.Name);
    out += '"';
}

// Where a control goes among its siblings in the document, which is the order
// the keyboard follows: tab stops by their tab order, then what the keyboard
// reaches without one (an edit or button outside the tab order, a grid's
// clickable cells); a region goes where its first tab stop goes. Controls the
// keyboard never reaches (kStays) keep their places.
constexpr int kStays = -1;
constexpr int kAfterTabOrder = std::numeric_limits<int>::max();

int OwnKeyboardPlace(const TIWControl& c) {
    const bool input = dynamic_cast<const TIWEdit*>(&c) || dynamic_cast<const TIWButton*>(&c);
    if (input)
        return c.TabOrder >= 0 ? c.TabOrder : kAfterTabOrder;
    if (const auto* g = dynamic_cast<const TIWGrid*>(&c))
        return g->OnCellClick ? kAfterTabOrder : kStays;
    return kStays;
}

struct Landmark {
    std::string_view landmark, open, close;
};
// A landmark region's element; "search" has none of its own that every browser knows.
constexpr Landmark kLandmarks[] = {
    {"", "<div", "</div>"},
    {"main", "<main", "</main>"},
    {"banner", "<header", "</header>"},
    {"contentinfo", "<footer", "</footer>"},
    {"navigation", "<nav", "</nav>"},
    {"complementary", "<aside", "</aside>"},
    {"region", "<section", "</section>"},
    {"search", "<div role=\"search\"", "</div>"},
};

const Landmark& LandmarkOf(const TIWRegion& r) {
    for (const auto& l : kLandmarks) {
        if (l.landmark == r.Landmark)
            return l;
    }
    return kLandmarks[0];
}

constexpr std::string_view kHeadingTags[] = {"h1", "h2", "h3", "h4", "h5", "h6"};

class PageWriter {
  public:
    PageWriter(const TIWAppForm& form, const TRenderContext& ctx, std::string& out)
        : form_(form), ctx_(ctx), out_(out) {
        const auto& controls = form.Controls();
        places_.reserve(controls.size());
        for (const auto& c : controls) places_.push_back(OwnKeyboardPlace(*c));
        // Parents come before their children, so one pass from the end lifts
        // each region's earliest place through every region above it.
        for (std::size_t i = controls.size(); i-- > 0;) {
            if (places_[i] == kStays || controls[i]->Parent == nullptr)
                continue;
            for (std::size_t p = i; p-- > 0;) {
                if (controls[p].get() == controls[i]->Parent) {
                    if (places_[p] == kStays || places_[i] < places_[p])
                        places_[p] = places_[i];
                    break;
                }
            }
        }
    }

    void Children(const TIWRegion* parent) {
        const auto& controls = form_.Controls();
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < controls.size(); ++i) {
            if (controls[i]->Parent == parent)
                order.push_back(i);
        }
        // The keyboard's controls trade places among themselves; the rest stay.
        std::vector<std::size_t> moving;
        for (std::size_t i : order) {
            if (places_[i] != kStays)
                moving.push_back(i);
        }
        std::stable_sort(moving.begin(), moving.end(),
                         [&](std::size_t a, std::size_t b) { return places_[a] < places_[b]; });
        auto next = moving.begin();
        for (std::size_t& i : order) {
            if (places_[i] != kStays)
                i = *next++;
        }
        for (std::size_t i : order) Control(*controls[i]);
    }

  private:
    bool Rendered(const TIWControl& c) const {
        return form_.RenderInvisibleControls || c.Showing();
    }

    // A label naming an edit is that edit's <label for>; any other named
    // control points at its label.
    bool IsLabelElement(const TIWLabel& l) const {
        return l.HeadingLevel == 0 && dynamic_cast<const TIWEdit*>(l.LabelFor()) != nullptr &&
               Rendered(*l.LabelFor());
    }

    void LabelledBy(const TIWControl& c) {
        const TIWLabel* l = c.AccessibleLabel();
        if (l == nullptr || !Rendered(*l) || IsLabelElement(*l))
            return;
        out_ += " aria-labelledby=\"";
        AppendEscapedHtml(out_, l->Name);
        out_ += '"';
    }

    void Control(const TIWControl& c) {
        if (!c.Visible && !form_.RenderInvisibleControls)
            return;
        const bool hidden = !c.Visible;
        if (const auto* r = dynamic_cast<const TIWRegion*>(&c)) {
            const Landmark& landmark = LandmarkOf(*r);
            out_ += landmark.open;
            out_ += " class=\"iw-region\"";
            AppendId(out_, c);
            if (!r->Landmark.empty())
                LabelledBy(c);
            AppendBoxStyle(out_, c, hidden);
            out_ += '>';
            Children(r);
            out_ += landmark.close;
        } else if (const auto* e = dynamic_cast<const TIWEdit*>(&c)) {
            out_ += e->Masked ? "<input type=\"password\" class=\"iw-edit\""
                              : "<input type=\"text\" class=\"iw-edit\"";
            AppendId(out_, c);
            out_ += " name=\"";
            AppendEscapedHtml(out_, c.Name);
            out_ += "\" value=\"";
            if (!e->Masked)
                AppendText(out_, e->Text);
            out_ += '"';
            LabelledBy(c);
            AppendBoxStyle(out_, c, hidden);
            out_ += '>';
        } else if (const auto* l = dynamic_cast<const TIWLabel*>(&c)) {
            std::string_view tag = "div";
            if (l->HeadingLevel > 0)
                tag = kHeadingTags[l->HeadingLevel - 1];
            else if (IsLabelElement(*l))
                tag = "label";
            out_ += '<';
            out_ += tag;
            out_ += " class=\"iw-label\"";
            AppendId(out_, c);
            if (tag == "label") {
                out_ += " for=\"";
                AppendEscapedHtml(out_, l->LabelFor()->Name);
                out_ += '"';
            }
            AppendBoxStyle(out_, c, hidden);
            out_ += '>';
            AppendText(out_, l->Caption);
            out_ += "</";
            out_ += tag;
            out_ += '>';
        } else if (const auto* b = dynamic_cast<const TIWButton*>(&c)) {
            out_ += "<button type=\"button\" class=\"iw-button\"";
            AppendId(out_, c);
            if (b->OnClick) {
                out_ += " data-event=\"";
                AppendEscapedHtml(out_, c.Name);
                out_ += ".OnClick\"";
            }
            LabelledBy(c);
            AppendBoxStyle(out_, c, hidden);
            out_ += '>';
            AppendText(out_, b->Caption);
            out_ += "</button>";
        } else if (const auto* i = dynamic_cast<const TIWImage*>(&c)) {
            out_ += "<img class=\"iw-image\" alt=\"\"";
            AppendId(out_, c);
            LabelledBy(c);
            if (!i->PictureURL().empty()) {
                out_ += " src=\"";
                AppendEscapedHtml(out_, ctx_.FilesURL);
                AppendEscapedHtml(out_, i->PictureURL());
                out_ += '"';
            }
            out_ += " width=\"";
            AppendInt(out_, c.Width);
            out_ += "\" height=\"";
            AppendInt(out_, c.Height);
            out_ += '"';
            AppendBoxStyle(out_, c, hidden);
            out_ += '>';
        } else if (const auto* g = dynamic_cast<const TIWGrid*>(&c)) {
            Grid(*g, hidden);
        }
    }

    void Grid(const TIWGrid& g, bool hidden) {
        out_ += "<div class=\"iw-grid\"";
        AppendId(out_, g);
        AppendBoxStyle(out_, g, hidden);
        out_ += "><table class=\"iw-lines-";
        out_ += g.Lines == "tlRows"   ? "rows"
                : g.Lines == "tlCols" ? "cols"
                : g.Lines == "tlNone" ? "none"
                                      : "all";
        out_ += "\" style=\"width:";
        AppendInt(out_, g.Width);
        out_ += "px;border-spacing:";
        AppendInt(out_, g.CellSpacing);
        out_ += "px;";
        if (g.BorderSize > 0) {
            out_ += "border:";
            AppendInt(out_, g.BorderSize);
            out_ += "px solid;";
        }
        AppendColor(out_, "background-color", g.BGColor);
        out_ += '"';
        LabelledBy(g);
        out_ += '>';
        const bool events = static_cast<bool>(g.OnCellClick);
        for (int r = 0; r < g.RowCount(); ++r) {
            out_ += "<tr>";
            const bool header = r == 0;
            for (int col = 0; col < g.ColumnCount(); ++col) {
                const TIWGridCell* cell = g.FindCell(r, col);
                out_ += header ? "<th scope=\"col\"" : "<td";
                if (cell != nullptr && cell->Clickable && events) {
                    out_ += " class=\"iw-click\" tabindex=\"0\" role=\"button\" data-event=\"";
                    AppendEscapedHtml(out_, g.Name);
                    out_ += ".OnCellClick\" data-args=\"";
                    AppendInt(out_, r);
                    out_ += ',';
                    AppendInt(out_, col);
                    out_ += '"';
                }
                out_ += " style=\"padding:";
                AppendInt(out_, g.CellPadding);
                out_ += "px;";
                if (cell != nullptr) {
                    if (auto w = rtl::TryStrToInt(cell->Width); w && *w >= 0) {
                        out_ += "width:";
                        AppendInt(out_, *w);
                        out_ += "px;";
                    }
                    AppendColor(out_, "background-color", cell->BGColor);
                }
                out_ += "\">";
                if (cell != nullptr)
                    AppendText(out_, cell->Text);
                out_ += header ? "</th>" : "</td>";
            }
            out_ += "</tr>";
        }
        out_ += "</table></div>";
    }

    const TIWAppForm& form_;
    const TRenderContext& ctx_;
    std::string& out_;
    std::vector<int> places_;  // keyboard places, by index in form_.Controls()
};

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

void AppendEscapedHtml(std::string& out, std::string_view utf8) {
    for (char ch : utf8) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += ch;
        }
    }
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
    std::string out;
    out.reserve(8192);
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
    PageWriter(form, ctx, out).Children(nullptr);
    out += "</div></form><div id=\"iw-busy\" class=\"iw-busy\" hidden></div></body></html>\n";
    return out;
}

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
