#include "platform/web/session/formstate.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/web/form/controlkinds.h"

namespace web {
namespace {

// Bounds on what a record may ask for: far past any page this platform makes.
constexpr int kMaxPixels = 1 << 20;
constexpr int kMaxGridCount = 100'000;
constexpr int kMaxGridCells = 1'000'000;

// One setting a record may hold: whether two controls differ in it, and how
// it is written and read. Each kind's settings are listed once, below. A Held
// setting is one the control keeps among its held settings (controls.h), so
// two controls of one description record that hold none do not differ in it.
struct TField {
    bool (*Differs)(const TIWControl& a, const TIWControl& b);
    void (*Write)(const TIWControl& c, TStateWriter& out);
    void (*Read)(TIWControl& c, TStateReader& in);
    bool Held = true;
};

template <class T>
const T& As(const TIWControl& c) {
    return static_cast<const T&>(c);
}
template <class T>
T& As(TIWControl& c) {
    return static_cast<T&>(c);
}

// A setting held in member M of a control of class T, as a number, truth
// value, text or bytes.
// A setting a control of class T reads as M() and sets as SetM(), as a
// number, truth value, text or bytes.
#define VELMORA_DIFFERS(T, M) \
    [](const TIWControl& a, const TIWControl& b) { return As<T>(a).M() != As<T>(b).M(); }
#define VELMORA_INT_FIELD(T, M, MIN, MAX)                                                \
    TField {                                                                             \
        VELMORA_DIFFERS(T, M),                                                           \
            [](const TIWControl& c, TStateWriter& out) { out.Int(As<T>(c).M()); },       \
            [](TIWControl& c, TStateReader& in) { As<T>(c).Set##M(in.Int32(MIN, MAX)); } \
    }
#define VELMORA_BOOL_FIELD(T, M)                                                    \
    TField {                                                                        \
        VELMORA_DIFFERS(T, M),                                                      \
            [](const TIWControl& c, TStateWriter& out) { out.Bool(As<T>(c).M()); }, \
            [](TIWControl& c, TStateReader& in) { As<T>(c).Set##M(in.Bool()); }     \
    }
#define VELMORA_TEXT_FIELD(T, M)                                                    \
    TField {                                                                        \
        VELMORA_DIFFERS(T, M),                                                      \
            [](const TIWControl& c, TStateWriter& out) { out.Text(As<T>(c).M()); }, \
            [](TIWControl& c, TStateReader& in) { As<T>(c).Set##M(in.Text()); }     \
    }
#define VELMORA_BYTES_FIELD(T, M)                                                    \
    TField {                                                                         \
        VELMORA_DIFFERS(T, M),                                                       \
            [](const TIWControl& c, TStateWriter& out) { out.Bytes(As<T>(c).M()); }, \
            [](TIWControl& c, TStateReader& in) { As<T>(c).Set##M(in.Bytes()); }     \
    }

constexpr int kColorMin = -16;
constexpr int kColorMax = 0xFFFFFF;

const std::vector<TField>& CommonFields() {
    static const std::vector<TField> fields = {
        VELMORA_INT_FIELD(TIWControl, Left, -kMaxPixels, kMaxPixels),
        VELMORA_INT_FIELD(TIWControl, Top, -kMaxPixels, kMaxPixels),
        VELMORA_INT_FIELD(TIWControl, Width, -kMaxPixels, kMaxPixels),
        VELMORA_INT_FIELD(TIWControl, Height, -kMaxPixels, kMaxPixels),
        VELMORA_BOOL_FIELD(TIWControl, Visible),
        VELMORA_INT_FIELD(TIWControl, ZIndex, -kMaxPixels, kMaxPixels),
        VELMORA_INT_FIELD(TIWControl, TabOrder, -1, kMaxPixels),
        VELMORA_BYTES_FIELD(TIWControl, FontFamily),
        VELMORA_INT_FIELD(TIWControl, FontSize, 0, 1000),
        VELMORA_BOOL_FIELD(TIWControl, FontBold),
        VELMORA_INT_FIELD(TIWControl, Color, kColorMin, kColorMax),
    };
    return fields;
}

bool CellsDiffer(const TIWGrid& a, const TIWGrid& b) {
    if (a.RowCount() != b.RowCount() || a.ColumnCount() != b.ColumnCount())
        return true;
    for (int r = 0; r < a.RowCount(); ++r) {
        for (int c = 0; c < a.ColumnCount(); ++c) {
            const auto ca = a.RowCell(r, c);
            const auto cb = b.RowCell(r, c);
            if (ca.has_value() != cb.has_value())
                return true;
            if (!ca)
                break;  // a row without cells in both
            if (ca->TextUtf8() != cb->TextUtf8() || ca->WidthUtf8() != cb->WidthUtf8() ||
                ca->BGColor() != cb->BGColor() || ca->Clickable() != cb->Clickable())
                return true;
        }
    }
    return false;
}

// The rows of a grid whose texts are all ASCII (as a patient list's are), in
// one run: what they take is counted first, then written with no check per
// value. The same bytes as WriteEachCell.
void WriteAsciiCells(const TIWGrid& g, TStateWriter& out) {
    using W = TStateWriter;
    std::size_t size = 0;
    for (int r = 0; r < g.RowCount(); ++r) {
        if (g.EachRowCell(
                r, [&size](std::string_view text, std::string_view width, TColor color, bool) {
                    size += W::ByteTextSize(text) + W::ByteTextSize(width) + W::IntSize(color) + 1;
                }))
            size += W::UintSize(static_cast<std::uint64_t>(r) + 1);
    }
    char* p = out.Run(size);
    for (int r = 0; r < g.RowCount(); ++r) {
        char* const row = p;
        p = TStateWriter::PutUint(p, static_cast<std::uint64_t>(r) + 1);
        const bool cells = g.EachRowCell(
            r, [&p](std::string_view text, std::string_view width, TColor color, bool clickable) {
                p = TStateWriter::PutByteText(p, text);
                p = TStateWriter::PutByteText(p, width);
                p = TStateWriter::PutInt(p, color);
                p = TStateWriter::PutBool(p, clickable);
            });
        if (!cells)
            p = row;
    }
    out.EndRun(p);
}

// The same, a cell at a time, for texts of any kind.
void WriteEachCell(const TIWGrid& g, TStateWriter& out) {
    // About what a patient list's cell takes, so that it is written without
    // the writer growing step by step.
    constexpr std::size_t kCellBytes = 24;
    out.Reserve(static_cast<std::size_t>(g.ColumnCount()) * static_cast<std::size_t>(g.RowCount()) *
                kCellBytes);
    for (int r = 0; r < g.RowCount(); ++r) {
        if (!g.RowCell(r, 0))
            continue;
        out.Uint(static_cast<std::uint64_t>(r) + 1);
        for (int c = 0; c < g.ColumnCount(); ++c) {
            const auto cell = g.RowCell(r, c);
            out.Utf8Text(cell->TextUtf8());
            out.Utf8Text(cell->WidthUtf8());
            out.Int(cell->BGColor());
            out.Bool(cell->Clickable());
        }
    }
}

// A grid's counts and every row that has cells: its number, then each cell's
// text, width, colour and whether it is clickable. Runs of rows without cells
// are skipped by the row numbers; a 0 ends the rows.
void WriteCells(const TIWGrid& g, TStateWriter& out) {
    out.Uint(static_cast<std::uint64_t>(g.ColumnCount()));
    out.Uint(static_cast<std::uint64_t>(g.RowCount()));
    if (g.ColumnCount() > 0 && !rtl::HasHighByte(g.CellTextBytes()))
        WriteAsciiCells(g, out);
    else if (g.ColumnCount() > 0)
        WriteEachCell(g, out);
    out.Uint(0);
}

void ReadCells(TIWGrid& g, TStateReader& in) {
    const int columns = static_cast<int>(in.Count(kMaxGridCount));
    const int rows = static_cast<int>(in.Count(kMaxGridCount));
    if (static_cast<long long>(columns) * rows > kMaxGridCells)
        throw EStateFormat("state: grid too large");
    g.SetRowCount(0);
    g.SetColumnCount(columns);
    g.SetRowCount(rows);
    int last = -1;
    while (const std::size_t at = in.Count(static_cast<std::size_t>(rows))) {
        const int r = static_cast<int>(at) - 1;
        if (r <= last)
            throw EStateFormat("state: grid rows out of order");
        last = r;
        for (int c = 0; c < columns; ++c) {
            TIWGridCell cell = g.Cell(r, c);
            cell.SetText(in.Text());
            cell.SetWidth(in.Text());
            cell.SetBGColor(in.Int32(kColorMin, kColorMax));
            cell.SetClickable(in.Bool());
        }
    }
}

const std::vector<TField>& KindFields(std::string_view kind) {
    static const std::vector<TField> none;
    static const std::vector<TField> region = {
        VELMORA_BYTES_FIELD(TIWRegion, BorderStyle),
        VELMORA_INT_FIELD(TIWRegion, BorderWidth, 0, kMaxPixels),
        VELMORA_BYTES_FIELD(TIWRegion, Landmark),
    };
    static const std::vector<TField> edit = {
        VELMORA_TEXT_FIELD(TIWEdit, Text),
        VELMORA_BOOL_FIELD(TIWEdit, Masked),
    };
    static const std::vector<TField> label = {
        VELMORA_TEXT_FIELD(TIWLabel, Caption),
        VELMORA_INT_FIELD(TIWLabel, HeadingLevel, 0, 6),
        VELMORA_BOOL_FIELD(TIWLabel, WordWrap),
    };
    static const std::vector<TField> button = {
        VELMORA_TEXT_FIELD(TIWButton, Caption),
    };
    static const std::vector<TField> grid = {
        VELMORA_INT_FIELD(TIWGrid, BorderSize, 0, kMaxPixels),
        VELMORA_INT_FIELD(TIWGrid, CellPadding, 0, kMaxPixels),
        VELMORA_INT_FIELD(TIWGrid, CellSpacing, 0, kMaxPixels),
        VELMORA_BYTES_FIELD(TIWGrid, Lines),
        VELMORA_INT_FIELD(TIWGrid, BGColor, kColorMin, kColorMax),
        TField{[](const TIWControl& a, const TIWControl& b) {
                   return CellsDiffer(As<TIWGrid>(a), As<TIWGrid>(b));
               },
               [](const TIWControl& c, TStateWriter& out) { WriteCells(As<TIWGrid>(c), out); },
               [](TIWControl& c, TStateReader& in) { ReadCells(As<TIWGrid>(c), in); },
               /*Held*/ false},
    };
    if (kind == "TIWRegion")
        return region;
    if (kind == "TIWEdit")
        return edit;
    if (kind == "TIWLabel")
        return label;
    if (kind == "TIWButton")
        return button;
    if (kind == "TIWGrid")
        return grid;
    return none;
}

#undef VELMORA_DIFFERS
#undef VELMORA_INT_FIELD
#undef VELMORA_BOOL_FIELD
#undef VELMORA_TEXT_FIELD
#undef VELMORA_BYTES_FIELD

// The fields of a control, common ones first, numbered in that order.
const std::vector<const TField*>& FieldsOf(const TIWControl& c) {
    struct Table {
        const TControlKind* kind;
        std::vector<const TField*> fields;
    };
    static const std::vector<Table> tables = [] {
        std::vector<Table> all;
        for (const TControlKind* kind : ControlKinds()) {
            Table t{kind, {}};
            for (const TField& f : CommonFields()) t.fields.push_back(&f);
            for (const TField& f : KindFields(kind->ClassName())) t.fields.push_back(&f);
            all.push_back(std::move(t));
        }
        return all;
    }();
    for (const Table& t : tables) {
        if (t.kind == &c.Kind())
            return t.fields;
    }
    throw EStateFormat("state: a control of an unknown kind");
}

}  // namespace

void SaveFormState(const TIWAppForm& form, const TIWAppForm& reference, TStateWriter& out) {
    const auto& controls = form.Controls();
    const auto& pristine = reference.Controls();
    if (controls.size() != pristine.size())
        throw EStateFormat("state: the forms differ");
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const TIWControl& c = *controls[i];
        const TIWControl& p = *pristine[i];
        const bool shared = &c.Described() == &p.Described();
        if (!shared && (&c.Kind() != &p.Kind() || c.Name() != p.Name()))
            throw EStateFormat("state: the forms differ");
        // Most controls of a page hold nothing but what their description says.
        const bool asDescribed = shared && c.Held().Count() == 0 && p.Held().Count() == 0;
        const std::vector<const TField*>& fields = FieldsOf(c);
        std::uint64_t mask = 0;
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (!(asDescribed && fields[f]->Held) && fields[f]->Differs(c, p))
                mask |= std::uint64_t{1} << f;
        }
        if (mask == 0)
            continue;
        out.Uint(i + 1);
        out.Uint(mask);
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if ((mask >> f) & 1)
                fields[f]->Write(c, out);
        }
    }
    out.Uint(0);
}

void LoadFormState(TIWAppForm& form, TStateReader& in) {
    const auto& controls = form.Controls();
    std::size_t last = 0;
    while (const std::size_t at = in.Count(controls.size())) {
        if (at <= last)
            throw EStateFormat("state: controls out of order");
        last = at;
        TIWControl& c = *controls[at - 1];
        const std::vector<const TField*>& fields = FieldsOf(c);
        const std::uint64_t mask = in.Uint();
        if (fields.size() < 64 && (mask >> fields.size()) != 0)
            throw EStateFormat("state: a setting the control does not hold");
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if ((mask >> f) & 1)
                fields[f]->Read(c, in);
        }
    }
}

void SaveFormFocus(const TIWAppForm& form, TStateWriter& out) {
    const auto& controls = form.Controls();
    std::size_t place = 0;  // none
    for (std::size_t i = 0; i < controls.size() && form.ActiveControl != nullptr; ++i) {
        if (controls[i].get() == form.ActiveControl) {
            place = i + 1;
            break;
        }
    }
    out.Uint(place);
    out.Text(place != 0 ? rtl::StringView(form.ActivePart) : rtl::StringView());
}

void LoadFormFocus(TIWAppForm& form, TStateReader& in) {
    const std::size_t place = in.Count(form.Controls().size());
    rtl::String part = in.Text();
    form.ActiveControl = place != 0 ? form.Controls()[place - 1].get() : nullptr;
    form.ActivePart = place != 0 ? std::move(part) : rtl::String();
}

}  // namespace web
