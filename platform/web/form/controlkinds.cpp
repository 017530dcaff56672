/*
 * Describes the form's control classes as tables: the settings a description may give, how the
 * control becomes HTML, which events it raises and what it takes from a post. ApplyControlSetting
 * puts settings into a TDescribedControl; DescribeHead can prepare the start of an element from
 * that row, and Render reuses it unless the control holds its own value for a setting that text
 * depends on. Wire stores a handler in the control and Fire runs it; rendering tests that handler,
 * so it must be wired before the markup is written. The tables are static, built at first use.
 */
#include "platform/web/form/controlkinds.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "platform/rtl/parse.h"
#include "platform/web/form/renderparts.h"
#include "platform/web/internal.h"

namespace web {

namespace {

using internal::SettingBool;
using internal::SettingColor;
using internal::SettingInt;
using internal::SettingText;

using D = TDescribedControl;

// One kind's description, typed by its control class. Every function receives
// a control of class T: a control's Kind() is the description of its class.
// Settings are read into what a form's controls share (TDescribedControl).
template <class T>
class TKind final : public TControlKind {
  public:
    // Apply is a plain function pointer, so the lambdas in the tables below must capture nothing.
    // The where text goes in front of the message when a value is refused.
    struct Setting {
        std::string_view Name;
        void (*Apply)(D& described, const TSetting& setting, const std::string& where);
    };
    // Takes says which of the two wire functions an entry fills in; the other is null, and wiring
    // that handler type then does nothing. Fire is called without a null test, so an entry must
    // supply it.
    struct Event {
        std::string_view Name;
        THandlerKind Takes;
        void (*WireNotify)(T& control, const TNotifyEvent& handler);
        void (*WireCell)(T& control, const TIWGridCellClickEvent& handler);
        void (*Fire)(T& control, const rtl::String* args);
    };
    // The tables fill this with designated initializers, which C++ accepts only in declaration
    // order, so moving a member here means moving it in the tables too. Render is called without a
    // null test and must be given.
    struct Description {
        std::string_view ClassName;
        std::vector<Setting> Settings;                // read, with their effect
        std::vector<std::string_view> WithoutEffect;  // accepted, changing nothing
        void (*Render)(const T& control, TControlWriter& writer, bool hidden);
        // Null: the kind makes no head (TDescribedMarkup::Head).
        void (*DescribeHead)(TDescribedMarkup& markup, const D& row,
                             std::string_view labelFor) = nullptr;
        std::vector<Event> Events = {};
        void (*Created)(T& control) = nullptr;
        // Null: the kind takes nothing from a post; else it takes the field of its name.
        void (*TakePosted)(T& control, const rtl::String& value) = nullptr;
        // Null: the keyboard never reaches it (kKeyboardStays).
        int (*KeyboardPlace)(const T& control) = nullptr;
        bool NamedByLabelElement = false;
    };

    explicit TKind(Description d) : d_(std::move(d)) {}

    std::string_view ClassName() const override { return d_.ClassName; }
    std::unique_ptr<TIWControl> Make() const override { return std::make_unique<T>(); }

    // The result tells whether the name is known to this kind, not whether something was stored: a
    // name in WithoutEffect also gives true and leaves described as it was. A rule refuses a bad
    // value by throwing, not by giving false.
    bool Apply(D& described, const TSetting& s, const std::string& where) const override {
        for (const auto& rule : d_.Settings) {
            if (rule.Name == s.Name) {
                rule.Apply(described, s, where);
                return true;
            }
        }
        return std::find(d_.WithoutEffect.begin(), d_.WithoutEffect.end(), s.Name) !=
               d_.WithoutEffect.end();
    }
    void Created(TIWControl& c) const override {
        if (d_.Created != nullptr)
            d_.Created(As(c));
    }
    std::vector<std::string_view> SettingNames() const override {
        std::vector<std::string_view> names;
        for (const auto& rule : d_.Settings) names.push_back(rule.Name);
        names.insert(names.end(), d_.WithoutEffect.begin(), d_.WithoutEffect.end());
        return names;
    }

    void DescribeHead(TDescribedMarkup& m, const D& row, std::string_view labelFor) const override {
        if (d_.DescribeHead != nullptr)
            d_.DescribeHead(m, row, labelFor);
    }
    void Render(const TIWControl& c, TControlWriter& w, bool hidden) const override {
        d_.Render(static_cast<const T&>(c), w, hidden);
    }
    int KeyboardPlace(const TIWControl& c) const override {
        return d_.KeyboardPlace != nullptr ? d_.KeyboardPlace(static_cast<const T&>(c))
                                           : kKeyboardStays;
    }
    bool NamedByLabelElement() const override { return d_.NamedByLabelElement; }

    // An event the kind lacks gives nullopt, which lets a caller tell it from an event that takes
    // the other handler type.
    std::optional<THandlerKind> EventTakes(std::string_view event) const override {
        if (const Event* e = Find(event))
            return e->Takes;
        return std::nullopt;
    }
    void Wire(TIWControl& c, std::string_view event, const TNotifyEvent& h) const override {
        if (const Event* e = Find(event); e != nullptr && e->WireNotify != nullptr)
            e->WireNotify(As(c), h);
    }
    void Wire(TIWControl& c, std::string_view event,
              const TIWGridCellClickEvent& h) const override {
        if (const Event* e = Find(event); e != nullptr && e->WireCell != nullptr)
            e->WireCell(As(c), h);
    }
    // args may be null: the button ignores it and the grid's function returns on it.
    void Fire(TIWControl& c, std::string_view event, const rtl::String* args) const override {
        if (const Event* e = Find(event))
            e->Fire(As(c), args);
    }
    // Null means that the kind takes nothing from a post or that no field has the control's name.
    // That differs from a pointer to an empty text, which is how an edit the user has cleared
    // arrives.
    const rtl::String* PostedValue(const TIWControl& c,
                                   const TPostedFields& fields) const override {
        return d_.TakePosted != nullptr ? FindPostedField(fields, c.Name()) : nullptr;
    }
    void TakePostedValue(TIWControl& c, const rtl::String& value) const override {
        if (d_.TakePosted != nullptr)
            d_.TakePosted(As(c), value);
    }

  private:
    // An unchecked cast: c must really be a T. That holds while a control is handled through the
    // kind its own Kind() returns.
    static T& As(TIWControl& c) { return static_cast<T&>(c); }
    const Event* Find(std::string_view name) const {
        for (const auto& e : d_.Events) {
            if (e.Name == name)
                return &e;
        }
        return nullptr;
    }

    Description d_;
};

rtl::String SettingString(const TSetting& s, std::string_view where) {
    return rtl::Utf8ToText(SettingText(s, where));
}

// A setting kept as it is read: a number in slot S, read by Read.
template <TSettingSlot S, auto Read>
void Store(D& d, const TSetting& s, const std::string& where) {
    // Flags share the number slots with integers and colors, which is why the head builders below
    // test such a slot with != 0.
    d.Numbers[S] = static_cast<std::int32_t>(Read(s, where));
}
// Text slots are numbered from kNumberSlots on, so the index is shifted back: slot kNumberSlots is
// Texts[0]. A number slot passed here would index outside Texts.
std::string& TextIn(D& d, TSettingSlot slot) {
    return d.Texts[slot - kNumberSlots];
}
// A text kept as it is read, in slot S.
template <TSettingSlot S>
void StoreText(D& d, const TSetting& s, const std::string& where) {
    TextIn(d, S) = SettingText(s, where);
}
// A label's or a button's Caption, an edit's Text.
void StoreWide(D& d, const TSetting& s, const std::string& where) {
    // One field can serve both settings because no kind has a Caption and a Text.
    d.Wide = SettingString(s, where);
}

// Settings every control reads.
struct CommonSetting {
    std::string_view Name;
    void (*Apply)(D& described, const TSetting& setting, const std::string& where);
};

// ApplyControlSetting searches this list before the kind's own, so a name added here takes over
// the same name in a kind's Settings.
const std::vector<CommonSetting>& CommonSettings() {
    static const std::vector<CommonSetting> settings{
        {"Left", Store<kLeft, SettingInt>},          {"Top", Store<kTop, SettingInt>},
        {"Width", Store<kWidth, SettingInt>},        {"Height", Store<kHeight, SettingInt>},
        {"Visible", Store<kVisible, SettingBool>},   {"ZIndex", Store<kZIndex, SettingInt>},
        {"TabOrder", Store<kTabOrder, SettingInt>},  {"Font.Family", StoreText<kFontFamily>},
        {"Font.Size", Store<kFontSize, SettingInt>}, {"Font.Bold", Store<kFontBold, SettingBool>},
        {"Color", Store<kColor, SettingColor>},
    };
    return settings;
}

// Designer and theme settings that change nothing in this rendering, on every kind.
const std::vector<std::string_view>& CommonWithoutEffect() {
    // Searched last, so a kind can still give one of these names an effect by listing it in its
    // Settings. BorderStyle is left to the kinds: the region reads it, the grid ignores it and on
    // an edit it is unknown.
    static const std::vector<std::string_view> names{"Hint",
                                                     "ShowHint",
                                                     "Enabled",
                                                     "Alignment",
                                                     "ConvertSpaces",
                                                     "DoSubmitValidation",
                                                     "Editable",
                                                     "NonEditableAsLabel",
                                                     "Required",
                                                     "ReadOnly",
                                                     "MaxLength",
                                                     "FocusColor",
                                                     "IsSplitter",
                                                     "UseFrame",
                                                     "FrameBuffer",
                                                     "UseSize",
                                                     "ShowEmptyCells",
                                                     "ShowInvisibleRows",
                                                     "ScrollToCurrentRow",
                                                     "BorderColors.Color",
                                                     "BorderColors.Light",
                                                     "BorderColors.Dark",
                                                     "TransparentColor",
                                                     "ExtraTagParams",
                                                     "Css",
                                                     "DesignSize",
                                                     "RawText"};
    return names;
}

// An edit or a button: a tab stop by its tab order, else after the tab stops.
int TabStopPlace(const TIWControl& c) {
    // A TabOrder of 0 is a place like 1 or 2 and not a missing value; a negative one, such as -1,
    // gives kKeyboardAfterTabOrder.
    return c.TabOrder() >= 0 ? c.TabOrder() : kKeyboardAfterTabOrder;
}

// open stops before the tag's closing bracket so that the renderer can still add class, id and
// style. open and close in one row must name the same element.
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

// The empty name matches the first row, a plain div, so a region without a landmark finds an entry
// too. The Landmark setting uses the null result to refuse a name.
const Landmark* FindLandmark(std::string_view name) {
    for (const auto& l : kLandmarks) {
        if (l.landmark == name)
            return &l;
    }
    return nullptr;
}

// The starts of elements, written the same way for a control and, once, for
// its description's markup: id and name write the control's id attribute and
// its escaped name.
template <class Id, class Name>
void AppendEditHead(THtmlOut& out, bool masked, Id&& id, Name&& name) {
    // The text stops inside the open value attribute. The caller must go on with the escaped text,
    // if it writes one, and then the closing quote before further attributes.
    out += masked ? "<input type=\"password\" class=\"iw-edit\""
                  : "<input type=\"text\" class=\"iw-edit\"";
    id();
    out += " name=\"";
    name();
    out += "\" value=\"";
}

constexpr std::string_view kHeadingTags[] = {"h1", "h2", "h3", "h4", "h5", "h6"};

// A heading's tag, else "label" for the <label for> of its control, else "div".
std::string_view LabelTag(int headingLevel, bool labelElement) {
    // Levels start at 1 and the array at 0: level 2 takes kHeadingTags[1], h2. The level must not
    // exceed 6, which the HeadingLevel setting checks.
    if (headingLevel > 0)
        return kHeadingTags[headingLevel - 1];
    return labelElement ? "label" : "div";
}

// named: writes the name of the control a <label for> names.
template <class Id, class Named>
void AppendLabelHead(THtmlOut& out, std::string_view tag, bool wordWrap, Id&& id, Named&& named) {
    out += '<';
    out += tag;
    out += wordWrap ? std::string_view(" class=\"iw-label\"")
                    : std::string_view(" class=\"iw-label iw-nowrap\"");
    id();
    // named is called for the label tag alone, so the renderer can pass a lambda that dereferences
    // LabelFor() even for a label that names no control.
    if (tag == "label") {
        out += " for=\"";
        named();
        out += '"';
    }
}

template <class Id, class Name>
void AppendButtonHead(THtmlOut& out, bool clicks, Id&& id, Name&& name) {
    // For a button named Save the data-event value is Save.OnClick. The tag is left open so that
    // the caller can add the name and style.
    out += "<button type=\"button\" class=\"iw-button\"";
    id();
    if (clicks) {
        out += " data-event=\"";
        name();
        out += ".OnClick\"";
    }
}

// TIWRegion: a container, drawn with a border when BorderStyle is solid, and
// rendered as its landmark's element.
const TKind<TIWRegion>& RegionKind() {
    // Built on the first call and kept until the program ends, so ControlKinds can hold its
    // address.
    static const TKind<TIWRegion> kind({
        .ClassName = "TIWRegion",
        .Settings = {{"BorderStyle",
                      [](D& d, const TSetting& s, const std::string& w) {
                          const auto& v = SettingText(s, w);
                          // The check comes before the store, so a refused style leaves the
                          // described value as it was.
                          if (v != "solid" && v != "none")
                              throw EFormDescriptionError(w +
                                                          ": BorderStyle must be solid or none");
                          TextIn(d, kBorderStyle) = v;
                      }},
                     {"BorderWidth", Store<kBorderWidth, SettingInt>},
                     {"Landmark",
                      [](D& d, const TSetting& s, const std::string& w) {
                          const auto& v = SettingText(s, w);
                          if (FindLandmark(v) == nullptr)
                              throw EFormDescriptionError(w + ": Landmark " + v +
                                                          " is not a landmark");
                          TextIn(d, kLandmark) = v;
                      }}},
        .WithoutEffect = {"BGColor"},
        .Render =
            [](const TIWRegion& r, TControlWriter& w, bool hidden) {
                // The dereference rests on Landmark() being a name in kLandmarks: the setting
                // above refuses others, and an empty one finds the first row.
                const Landmark& landmark = *FindLandmark(r.Landmark());
                THtmlOut& out = w.Out();
                out += landmark.open;
                out += " class=\"iw-region\"";
                AppendId(out, r);
                // ARIA gives a plain div no role that could carry a name, so the name is asked for
                // only when there is a landmark.
                if (!r.Landmark().empty())
                    w.LabelledBy(r);
                AppendBoxStyleBegin(out, r);
                // The border belongs in the same style attribute as the box, hence its place
                // between begin and end. A BorderWidth of 2 adds border:2px solid; and without the
                // solid style the width is not used.
                if (r.BorderStyle() == "solid") {
                    out += "border:";
                    AppendInt(out, r.BorderWidth());
                    out += "px solid;";
                }
                AppendBoxStyleEnd(out, hidden);
                out += '>';
                w.Children(&r);
                out += landmark.close;
            },
    });
    return kind;
}

// TIWEdit: a text input (a password input when masked, its text never sent),
// as long as the server keeps.
const TKind<TIWEdit>& EditKind() {
    static const TKind<TIWEdit> kind({
        .ClassName = "TIWEdit",
        .Settings = {{"Text", StoreWide}, {"Masked", Store<kMasked, SettingBool>}},
        .WithoutEffect = {"BGColor"},
        .Render =
            [](const TIWEdit& e, TControlWriter& w, bool hidden) {
                THtmlOut& out = w.Out();
                // The prepared head reflects the described settings, so it serves while it exists
                // and the control holds no value of its own for a slot in HeadSlots, here Masked.
                // Otherwise the same start is written from the control's present state.
                if (const TDescribedMarkup& m = e.Described().Markup;
                    !m.Head[0].empty() && !e.Held().HoldsAny(m.HeadSlots)) {
                    out += m.Head[0];
                } else {
                    AppendEditHead(
                        out, e.Masked(), [&] { AppendId(out, e); }, [&] { AppendName(out, e); });
                }
                if (!e.Masked())
                    AppendText(out, e, e.Text());
                // Closes the value attribute the head left open, for a masked edit too, whose
                // value is then empty.
                out += '"';
                // The description's own MaxLength setting is ignored; this limit comes from the
                // context, and 0 writes no attribute.
                if (const std::size_t limit = w.Context().MaxEditLength; limit > 0) {
                    out += " maxlength=\"";
                    AppendInt(out, static_cast<long long>(limit));
                    out += '"';
                }
                w.LabelledBy(e);
                AppendBoxStyle(out, e, hidden);
                out += '>';
            },
        .DescribeHead =
            [](TDescribedMarkup& m, const D& row, std::string_view) {
                THtmlOut out(m.Head[0]);
                AppendEditHead(
                    out, row.Numbers[kMasked] != 0, [&] { out += m.Id; },
                    [&] { out += EscapedName(m); });
                // Masked picks the input type inside the head, so a control that holds its own
                // Masked must not use this text. A further setting that changes the head needs its
                // bit here too.
                m.HeadSlots = THeldSettings::Bit(kMasked);
            },
        .TakePosted = [](TIWEdit& e, const rtl::String& text) { e.SetText(text); },
        .KeyboardPlace = [](const TIWEdit& e) { return TabStopPlace(e); },
        .NamedByLabelElement = true,
    });
    return kind;
}

// TIWLabel: static text; a heading, or the <label for> of the edit it names.
const TKind<TIWLabel>& LabelKind() {
    static const TKind<TIWLabel> kind({
        .ClassName = "TIWLabel",
        .Settings = {{"Caption", StoreWide},
                     {"WordWrap", Store<kWordWrap, SettingBool>},
                     {"HeadingLevel",
                      [](D& d, const TSetting& s, const std::string& w) {
                          const int level = SettingInt(s, w);
                          // 0 stands for no heading and 1 to 6 for h1 to h6. The range keeps
                          // LabelTag inside its array.
                          if (level < 0 || level > 6)
                              throw EFormDescriptionError(w + ": HeadingLevel must be 0 to 6");
                          d.Numbers[kHeadingLevel] = level;
                      }},
                     // Resolved by the form once every control exists.
                     {"LabelFor",
                      [](D&, const TSetting& s, const std::string& w) { SettingText(s, w); }}},
        .WithoutEffect = {"BGColor"},
        .Render =
            [](const TIWLabel& l, TControlWriter& w, bool hidden) {
                // A heading wins over LabelFor: with HeadingLevel 2 the tag is h2 and no for
                // attribute is written, whatever IsLabelElement would say.
                const bool element = l.HeadingLevel() == 0 && w.IsLabelElement(l);
                const std::string_view tag = LabelTag(l.HeadingLevel(), element);
                THtmlOut& out = w.Out();
                // Head[1] is the label form, Head[0] the heading or div. An empty entry, or a held
                // HeadingLevel or WordWrap, leads to the branch that writes the head from the
                // control.
                if (const TDescribedMarkup& m = l.Described().Markup;
                    !m.Head[element ? 1 : 0].empty() && !l.Held().HoldsAny(m.HeadSlots)) {
                    out += m.Head[element ? 1 : 0];
                } else {
                    AppendLabelHead(
                        out, tag, l.WordWrap(), [&] { AppendId(out, l); },
                        [&] { AppendName(out, *l.LabelFor()); });
                }
                AppendBoxStyleBegin(out, l);
                // The padding keeps the caption clear of the strip that CoveredAtRight reports: 24
                // covered pixels add padding-right:24px; and 0 adds nothing.
                if (const int covered = w.CoveredAtRight(l); covered > 0) {
                    out += "padding-right:";
                    AppendInt(out, covered);
                    out += "px;";
                }
                AppendBoxStyleEnd(out, hidden);
                out += '>';
                AppendText(out, l, l.Caption());
                out += "</";
                // This must be the tag the head was opened with. A prepared head agrees, because
                // DescribeHead takes its tag from LabelTag with the same level and the same choice
                // of element.
                out += tag;
                out += '>';
            },
        .DescribeHead =
            [](TDescribedMarkup& m, const D& row, std::string_view labelFor) {
                const int level = row.Numbers[kHeadingLevel];
                const bool wordWrap = row.Numbers[kWordWrap] != 0;
                // A level 0 label that names a control gets both forms, since Render chooses
                // between them later. A heading, or a label whose LabelForAt is below 0, gets
                // Head[0] alone.
                for (const bool element : {false, true}) {
                    if (element && (level != 0 || row.LabelForAt < 0))
                        continue;
                    THtmlOut out(m.Head[element ? 1 : 0]);
                    AppendLabelHead(
                        out, LabelTag(level, element), wordWrap, [&] { out += m.Id; },
                        [&] { AppendEscapedHtml(out, labelFor); });
                }
                // The level decides the tag and WordWrap the class, so a held value of either
                // makes Render write the head anew.
                m.HeadSlots = THeldSettings::Bit(kHeadingLevel) | THeldSettings::Bit(kWordWrap);
            },
    });
    return kind;
}

// TIWButton: a push button whose click posts OnClick when a handler is wired.
const TKind<TIWButton>& ButtonKind() {
    static const TKind<TIWButton> kind({
        .ClassName = "TIWButton",
        .Settings = {{"Caption", StoreWide}},
        .WithoutEffect = {"BGColor"},
        .Render =
            [](const TIWButton& b, TControlWriter& w, bool hidden) {
                THtmlOut& out = w.Out();
                // Whether a handler is wired is not part of the description, so DescribeHead
                // prepares both forms and this flag picks Head[0] or Head[1].
                const bool clicks = static_cast<bool>(b.OnClick);
                if (const TDescribedMarkup& m = b.Described().Markup;
                    !m.Head[clicks].empty() && !b.Held().HoldsAny(m.HeadSlots)) {
                    out += m.Head[clicks];
                } else {
                    AppendButtonHead(
                        out, clicks, [&] { AppendId(out, b); }, [&] { AppendName(out, b); });
                }
                w.LabelledBy(b);
                AppendBoxStyle(out, b, hidden);
                out += '>';
                AppendText(out, b, b.Caption());
                out += "</button>";
            },
        .DescribeHead =
            [](TDescribedMarkup& m, const D&, std::string_view) {
                // HeadSlots is left alone here: the head depends on the id, the name and clicks,
                // and no setting changes its text.
                for (const bool clicks : {false, true}) {
                    THtmlOut out(m.Head[clicks]);
                    AppendButtonHead(
                        out, clicks, [&] { out += m.Id; }, [&] { out += EscapedName(m); });
                }
            },
        .Events = {{"OnClick", THandlerKind::Notify,
                    [](TIWButton& b, const TNotifyEvent& h) { b.OnClick = h; }, nullptr,
                    [](TIWButton& b, const rtl::String*) {
                        // A click can arrive for a button that has no handler, and then nothing
                        // runs.
                        if (b.OnClick)
                            b.OnClick(&b);
                    }}},
        .KeyboardPlace = [](const TIWButton& b) { return TabStopPlace(b); },
    });
    return kind;
}

// TIWImage: a GIF served under the internal files URL.
const TKind<TIWImage>& ImageKind() {
    static const TKind<TIWImage> kind({
        .ClassName = "TIWImage",
        .Settings = {{"Picture",
                      [](D& d, const TSetting& s, const std::string& w) {
                          if (s.Value.kind() != TValue::Kind::Bytes)
                              throw EFormDescriptionError(w + ": Picture needs TValue::Bytes");
                          d.Picture = s.Value.AsText();
                          // An empty picture is not registered. Its PictureURL stays empty, and
                          // Render then writes no src attribute.
                          d.PictureURL = d.Picture.empty()
                                             ? std::string()
                                             : internal::RegisterPicture(s.Value.AsText());
                      }},
                     {"OutputType",
                      [](D&, const TSetting& s, const std::string& w) {
                          // With a single accepted value there is nothing to store; the renderer
                          // has no choice to make.
                          if (SettingText(s, w) != "ioGIF")
                              throw EFormDescriptionError(w + ": OutputType must be ioGIF");
                      }}},
        .WithoutEffect = {"BGColor"},
        .Render =
            [](const TIWImage& i, TControlWriter& w, bool hidden) {
                THtmlOut& out = w.Out();
                // In HTML an empty alt marks the image as decoration, which keeps a screen reader
                // from reading out its file name.
                out += "<img class=\"iw-image\" alt=\"\"";
                AppendId(out, i);
                w.LabelledBy(i);
                if (!i.PictureURL().empty()) {
                    out += " src=\"";
                    // PictureURL follows FilesURL directly, so a slash between them has to be part
                    // of one of the two.
                    AppendEscapedHtml(out, w.Context().FilesURL);
                    AppendEscapedHtml(out, i.PictureURL());
                    out += '"';
                }
                out += " width=\"";
                AppendInt(out, i.Width());
                out += "\" height=\"";
                AppendInt(out, i.Height());
                out += '"';
                AppendBoxStyle(out, i, hidden);
                out += '>';
            },
    });
    return kind;
}

// True when a text (UTF-8) shows nothing: only characters that Trim removes.
inline bool ShowsNoText(std::string_view utf8) {
    for (const char c : utf8) {
        // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character are 128
        // or more and would count as negative, hence as blank. A space or line break is blank, an
        // accented letter is not, and an empty text gives true.
        if (static_cast<unsigned char>(c) > 32)
            return false;
    }
    return true;
}

// A clickable cell that shows no text gets a name a screen reader can say
// instead of announcing a button without one: its column's title (row 0's
// text there, else "Column N") and its row.
void AppendEmptyCellName(THtmlOut& out, const TIWGrid& g, int row, int col) {
    // Columns are counted from 1 but rows are given as they are, since row 0 is the header. The
    // cell at row 3, col 1 under the title Price reads "Price, row 3: empty", and under a blank
    // title "Column 2, row 3: empty".
    out += " aria-label=\"";
    const auto title = row > 0 ? g.FindCell(0, col) : std::nullopt;
    if (title && !ShowsNoText(title->TextUtf8())) {
        AppendEscapedHtml(out, title->TextUtf8());
    } else {
        out += "Column ";
        AppendInt(out, col + 1);
    }
    out += ", row ";
    AppendInt(out, row);
    out += ": empty\"";
}

// Row 0's cells are column headers.
void RenderGrid(const TIWGrid& g, TControlWriter& w, bool hidden) {
    // The parts of a cell that do not vary are built once for the grid, then joined into two ready
    // cell starts for the row. A cell then costs a copy, its column number and its own width,
    // color and text.
    THtmlOut& out = w.Out();
    out += "<div class=\"iw-grid\"";
    AppendId(out, g);
    AppendBoxStyle(out, g, hidden);
    out += "><table class=\"iw-lines-";
    // tlAll has no test of its own: it shares the last class with whatever the other tests do not
    // match, such as an empty value.
    out += g.Lines() == "tlRows"   ? "rows"
           : g.Lines() == "tlCols" ? "cols"
           : g.Lines() == "tlNone" ? "none"
                                   : "all";
    out += "\" style=\"width:";
    AppendInt(out, g.Width());
    out += "px;border-spacing:";
    AppendInt(out, g.CellSpacing());
    out += "px;";
    if (g.BorderSize() > 0) {
        out += "border:";
        AppendInt(out, g.BorderSize());
        out += "px solid;";
    }
    AppendColor(out, "background-color", g.BGColor());
    out += '"';
    w.LabelledBy(g);
    out += '>';
    // Without a handler, cells marked clickable are written as plain ones, because cellMarkup
    // tests this flag together with the cell's own.
    const bool events = static_cast<bool>(g.OnCellClick);
    // What every clickable cell's markup has between its tag and its
    // arguments, and what every cell's style starts with, made once for the
    // whole grid.
    std::string clickable;
    // Ends inside the open data-args attribute: row, comma and column follow, then afterArgs
    // closes the quote.
    if (events) {
        THtmlOut click(clickable);
        click += " class=\"iw-click\" tabindex=\"0\" role=\"button\" data-event=\"";
        AppendEscapedHtml(click, g.Name());
        click += ".OnCellClick\" data-args=\"";
    }
    std::string padding;
    {
        THtmlOut pad(padding);
        pad += "\" style=\"padding:";
        AppendInt(pad, g.CellPadding());
        pad += "px;";
    }
    // One string serves both sorts of cell: afterArgs begins with the quote that ends data-args,
    // and plainStyle drops that character for cells without arguments. padding must not change
    // from here on, or the two views would dangle.
    const std::string_view afterArgs = padding;
    const std::string_view plainStyle = afterArgs.substr(1);
    constexpr std::string_view kHeaderOpen = "<th scope=\"col\"", kDataOpen = "<td",
                               kWidth = "width:", kColor = "background-color";
    constexpr std::size_t kCloseSize = 5;  // "</th>" and "</td>"
    // A cell's markup but its text, at its longest.
    const std::size_t mostAroundText = kHeaderOpen.size() + clickable.size() + 2 * kMostIntChars +
                                       1 + afterArgs.size() + kWidth.size() + kMostIntChars + 3 +
                                       ColorRoom(kColor) + 2 + kCloseSize;
    // A row's cells start the same way but for a clickable cell's column: a
    // plain cell with its tag and style, a clickable one with its tag, click
    // markup, arguments (the column's digit a placeholder) and style. Written
    // once a row into `heads`: the plain one first, then the clickable one.
    std::string heads(2 * mostAroundText, '\0');
    for (int r = 0; r < g.RowCount(); ++r) {
        out += "<tr>";
        const bool header = r == 0;
        const std::string_view open = header ? kHeaderOpen : kDataOpen;
        const char* const close = header ? "</th>" : "</td>";
        char* const plainHead = heads.data();
        const std::size_t plainSize =
            static_cast<std::size_t>(Put(Put(plainHead, open), plainStyle) - plainHead);
        char* const clickHead = plainHead + plainSize;
        // Points at the byte for the column, one past the comma that the next statement sets after
        // the row number. What that byte holds does not matter, because cellMarkup overwrites it
        // in its copy.
        char* const digit =
            events ? PutInt(Put(Put(clickHead, open), clickable), r) + 1 : clickHead;
        if (events)
            digit[-1] = ',';
        // Without a handler digit equals clickHead, so this size and digitAt are both 0, and
        // cellMarkup does not use the clickable start.
        const std::size_t clickSize =
            events ? static_cast<std::size_t>(Put(digit + 1, afterArgs) - clickHead) : 0;
        const std::size_t digitAt = static_cast<std::size_t>(digit - clickHead);
        // Starts again for the row and is advanced by cellMarkup, which is handed no column. Cells
        // must therefore arrive from left to right with none left out.
        int col = 0;
        const auto cellMarkup = [&](std::string_view text, std::string_view width, TColor color,
                                    bool click) {
            // The text goes in the same span when it is short, as cell texts are.
            const bool textInSpan = text.size() <= kEscapePiece;
            // Covers the longest markup, plus the escaped text when that is short, so the writes
            // below need no further test. Before something is appended through out itself,
            // WrittenTo must report how far to has come.
            char* to = out.Room(mostAroundText + (textInSpan ? EscapedRoom(text.size()) : 0));
            if (!(click && events)) {
                to = Put(to, std::string_view(plainHead, plainSize));
            } else if (ShowsNoText(text)) {
                // The label has to stand between data-args and style, so this branch closes the
                // quote itself and hands over what it has written. After the name is appended, to
                // no longer marks the end of the output and new room is needed. plainStyle
                // follows, because the quote at the start of afterArgs is already there.
                to = PutInt(Put(to, std::string_view(clickHead, digitAt)), col);
                *to++ = '"';
                out.WrittenTo(to);
                AppendEmptyCellName(out, g, r, col);
                to = Put(out.Room(mostAroundText + (textInSpan ? EscapedRoom(text.size()) : 0)),
                         plainStyle);
            } else if (col < 10) {
                // Up to column 9 the ready start is copied whole and one byte patched: in row 3,
                // column 7 the arguments become 3,7. Column 12 needs two digits, so the next
                // branch puts its start together from the parts.
                std::memcpy(to, clickHead, clickSize);
                to[digitAt] = static_cast<char>('0' + col);
                to += clickSize;
            } else {
                to = PutInt(Put(to, std::string_view(clickHead, digitAt)), col);
                to = Put(to, afterArgs);
            }
            if (!width.empty()) {
                // The width is text: 120 gives width:120px; while a negative number, or text that
                // does not parse, writes no width. The limits keep the number within the
                // characters counted for it in mostAroundText.
                if (const auto pixels =
                        rtl::ParseDecimal(width, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max());
                    pixels && *pixels >= 0) {
                    to = Put(PutInt(Put(to, kWidth), *pixels), "px;");
                }
            }
            if (color != clNone)
                to = PutColor(to, kColor, color);
            *to++ = '"';
            *to++ = '>';
            // A long text was not counted in the room. The markup so far is handed over, the text
            // appended through out, and room for the closing tag asked for afresh.
            if (textInSpan) {
                to = EscapeHtml(to, text);
            } else {
                out.WrittenTo(to);
                AppendEscapedHtml(out, text);
                to = out.Room(kCloseSize);
            }
            // Both closing tags are five characters long, so a copy of fixed size does; the
            // terminating null is left out.
            std::memcpy(to, close, kCloseSize);
            out.WrittenTo(to + kCloseSize);
            ++col;
        };
        // A row without cells renders as empty ones, as a cell never asked
        // for does (which holds no setting).
        if (!g.EachRowCell(r, cellMarkup)) {
            for (int c = 0; c < g.ColumnCount(); ++c) cellMarkup({}, {}, clNone, false);
        }
        out += "</tr>";
    }
    out += "</table></div>";
}

// A cell click posts "row,column"; it runs the handler only for a clickable cell.
void FireCellClick(TIWGrid& g, const rtl::String* args) {
    if (!g.OnCellClick || args == nullptr)
        return;
    // For 3,7 the comma is at 1, giving row 3 and column 7. Without a comma the whole text is
    // taken as the row, and the npos test below keeps comma + 1 from wrapping to 0 and reading the
    // same text as the column.
    const std::size_t comma = args->find(u',');
    const auto row = rtl::TryStrToInt(args->substr(0, comma));
    const auto col =
        comma == rtl::String::npos ? std::nullopt : rtl::TryStrToInt(args->substr(comma + 1));
    // The numbers come from the browser, so the cell is looked up in the grid as it is now. The
    // handler stays uncalled if a number is malformed, FindCell finds nothing or the cell is not
    // clickable.
    const auto cell = row && col ? g.FindCell(*row, *col) : std::nullopt;
    if (cell && cell->Clickable())
        g.OnCellClick(&g, *row, *col);
}

// TIWGrid: a table of cells; clickable cells post OnCellClick and are reached
// by the keyboard after the tab stops.
const TKind<TIWGrid>& GridKind() {
    static const TKind<TIWGrid> kind({
        .ClassName = "TIWGrid",
        .Settings = {{"ColumnCount",
                      [](D& d, const TSetting& s, const std::string& w) {
                          // 0 is accepted. A negative count is refused here, before the Created
                          // step could hand it to the grid.
                          d.ColumnCount = SettingInt(s, w);
                          if (d.ColumnCount < 0)
                              throw rtl::Exception("Invalid column count");
                      }},
                     {"RowCount",
                      [](D& d, const TSetting& s, const std::string& w) {
                          d.RowCount = SettingInt(s, w);
                          if (d.RowCount < 0)
                              throw rtl::Exception("Invalid row count");
                      }},
                     {"BorderSize", Store<kBorderSize, SettingInt>},
                     {"CellPadding", Store<kCellPadding, SettingInt>},
                     {"CellSpacing", Store<kCellSpacing, SettingInt>},
                     {"BGColor", Store<kBGColor, SettingColor>},
                     {"Lines",
                      [](D& d, const TSetting& s, const std::string& w) {
                          const auto& v = SettingText(s, w);
                          if (v != "tlAll" && v != "tlRows" && v != "tlCols" && v != "tlNone") {
                              throw EFormDescriptionError(
                                  w + ": Lines must be tlAll, tlRows, tlCols or tlNone");
                          }
                          TextIn(d, kLines) = v;
                      }}},
        .WithoutEffect = {"BorderStyle"},
        .Render = RenderGrid,
        .Events = {{"OnCellClick", THandlerKind::CellClick, nullptr,
                    [](TIWGrid& g, const TIWGridCellClickEvent& h) { g.OnCellClick = h; },
                    FireCellClick}},
        .Created =
            [](TIWGrid& g) {
                // Sizes the grid from the counts in its described row, so it has to run after the
                // settings have been applied.
                g.SetColumnCount(g.Described().ColumnCount);
                g.SetRowCount(g.Described().RowCount);
            },
        .KeyboardPlace =
            [](const TIWGrid& g) {
                // TabOrder plays no part: a wired grid comes after the tab stops even with a
                // TabOrder of 0.
                return g.OnCellClick ? kKeyboardAfterTabOrder : kKeyboardStays;
            },
    });
    return kind;
}

}  // namespace

const std::vector<const TControlKind*>& ControlKinds() {
    // A new kind must be listed here, or FindControlKind will not find it by its class name.
    static const std::vector<const TControlKind*> kinds{&RegionKind(), &EditKind(),  &LabelKind(),
                                                        &ButtonKind(), &ImageKind(), &GridKind()};
    return kinds;
}

// The match is exact, case included. An unknown class gives null, which the caller has to test
// for.
const TControlKind* FindControlKind(std::string_view className) {
    for (const TControlKind* kind : ControlKinds()) {
        if (kind->ClassName() == className)
            return kind;
    }
    return nullptr;
}

std::vector<std::string_view> CommonSettingNames() {
    std::vector<std::string_view> names;
    for (const auto& s : CommonSettings()) names.push_back(s.Name);
    names.insert(names.end(), CommonWithoutEffect().begin(), CommonWithoutEffect().end());
    return names;
}

// The first match ends the search. On an edit, Width is found in the common list, Masked in the
// kind's and Hint among the ignored names; a misspelled name is in none of them and goes to
// UnknownSetting.
void ApplyControlSetting(const TControlKind& kind, TDescribedControl& described, const TSetting& s,
                         const std::string& where) {
    for (const auto& common : CommonSettings()) {
        if (common.Name == s.Name) {
            common.Apply(described, s, where);
            return;
        }
    }
    if (kind.Apply(described, s, where))
        return;
    const auto& ignored = CommonWithoutEffect();
    if (std::find(ignored.begin(), ignored.end(), s.Name) == ignored.end())
        internal::UnknownSetting(s, where);
}

const rtl::String* FindPostedField(const TPostedFields& fields, std::string_view name) {
    // Bound by reference because the address of v is returned: the pointer leads into fields and
    // is good only while they are kept unchanged. With a repeated name the first one counts.
    for (const auto& [n, v] : fields) {
        if (n == name)
            return &v;
    }
    return nullptr;
}

}  // namespace web

// Each class's kind is the description above.
const web::TControlKind& TIWRegion::Kind() const {
    // Must be the kind typed for this very class, because TKind casts the control to its T without
    // a test.
    return web::RegionKind();
}
const web::TControlKind& TIWEdit::Kind() const {
    return web::EditKind();
}
const web::TControlKind& TIWLabel::Kind() const {
    return web::LabelKind();
}
const web::TControlKind& TIWButton::Kind() const {
    return web::ButtonKind();
}
const web::TControlKind& TIWImage::Kind() const {
    return web::ImageKind();
}
const web::TControlKind& TIWGrid::Kind() const {
    return web::GridKind();
}
