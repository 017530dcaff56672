#pragma once
// The controls of an application form. Each is created by its form from the
// form's description (formdescription.h) and owned by that form; page code
// reaches them through the fields it bound by name (TIWAppForm::Bind) and
// reads and writes their public fields while it handles an event. The form is
// rendered from these fields after every request (render.h says how). Each
// kind of control is described once, in controlkinds.cpp: the settings it reads,
// how it renders, its events.
//
// Settings every control reads from its description row (positions in pixels,
// relative to the parent's top-left corner; font size in points):
//   Left, Top, Width, Height (int); Visible (bool, default true); ZIndex (int);
//   TabOrder (int, -1 = outside the tab order; edits and buttons only: the
//   page's document order follows it, render.h says how);
//   Font.Family (text, empty = the browser's default), Font.Size (int, 0 = default),
//   Font.Bold (bool); Color (int 0xRRGGBB or "clNone", "clMenuBar", "clBtnFace").
// Accepted without effect on every control: Hint, ShowHint, Enabled, Alignment,
// ConvertSpaces, DoSubmitValidation, Editable, NonEditableAsLabel,
// Required, ReadOnly, MaxLength, FocusColor, IsSplitter, UseFrame, FrameBuffer,
// UseSize, ShowEmptyCells, ShowInvisibleRows, ScrollToCurrentRow,
// BorderColors.Color, BorderColors.Light, BorderColors.Dark, TransparentColor,
// ExtraTagParams, Css, DesignSize, RawText.
// Each class below names the settings of its own kind; any other name is refused.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/text.h"
#include "platform/web/form/object.h"

class TIWAppForm;
class TIWControl;
class TIWLabel;
class TIWRegion;
namespace web {
class TControlKind;

// Where a control keeps each of its settings: the numbers (integers, truth
// values, colours), the texts held as UTF-8 and the one held as UTF-16.
enum TSettingSlot : std::uint8_t {
    kLeft,
    kTop,
    kWidth,
    kHeight,
    kVisible,
    kZIndex,
    kTabOrder,
    kFontSize,
    kFontBold,
    kColor,
    kBorderWidth,
    kMasked,
    kWordWrap,
    kHeadingLevel,
    kBorderSize,
    kCellPadding,
    kCellSpacing,
    kBGColor,
    kNumberSlots,
    kFontFamily = kNumberSlots,
    kBorderStyle,
    kLandmark,
    kLines,
    kTextSlotsEnd,
    kWide = kTextSlotsEnd,  // a label's or a button's Caption, an edit's Text
};
inline constexpr std::size_t kTextSlots = kTextSlotsEnd - kNumberSlots;

// Markup the page's writer makes once from what a control's description row
// says (render.cpp, when the form's description is read): a control that holds
// none of the settings a piece is made of renders the piece as it is.
struct TDescribedMarkup {
    bool Made = false;
    std::string Id;        // ' id="<name>"', the name escaped
    std::string BoxStyle;  // what AppendBoxStyleBegin writes for the described box and font
    std::string Wide;      // the described Caption or Text as UTF-8, escaped for HTML
    // The element's start as its kind writes it (controlkinds.cpp), up to its
    // first part that can vary, while the control holds none of HeadSlots;
    // Head[1] the other start of a kind that has two (a label that is its
    // control's <label for>, a button with a click handler). Empty: none made.
    std::string Head[2];
    std::uint32_t HeadSlots = 0;
};

// What a control's description row says, with each setting it leaves out at
// its default. Made when a form is created and shared by every form made from
// an equal description, so a control holds only what was set otherwise.
struct TDescribedControl {
    const TControlKind* Kind = nullptr;
    std::string Name;
    // Places in the form's controls, or -1: the region it is placed in, the
    // label naming it and, for a label, the control it names.
    int ParentAt = -1, LabelAt = -1, LabelForAt = -1;
    std::int32_t Numbers[kNumberSlots] = {0,
                                          0,
                                          0,
                                          0,
                                          /*Visible*/ 1,
                                          0,
                                          /*TabOrder*/ -1,
                                          0,
                                          0,
                                          /*Color*/ clNone,
                                          /*BorderWidth*/ 1,
                                          0,
                                          0,
                                          0,
                                          /*BorderSize*/ 1,
                                          0,
                                          0,
                                          /*BGColor*/ clNone};
    std::string Texts[kTextSlots] = {"", "none", "", "tlAll"};
    rtl::String Wide;
    std::string Picture, PictureURL;
    int ColumnCount = 1, RowCount = 1;
    TDescribedMarkup Markup;
};

// The settings a control holds because they were set to something other than
// its description says: none, for most controls of a page.
class THeldSettings {
  public:
    THeldSettings() = default;
    THeldSettings(const THeldSettings&) = delete;
    THeldSettings& operator=(const THeldSettings&) = delete;
    ~THeldSettings() = default;

    std::int32_t Number(TSettingSlot slot, std::int32_t described) const {
        const TItem* i = Find(slot);
        return i != nullptr ? i->value : described;
    }
    std::string_view Text(TSettingSlot slot, std::string_view described) const {
        const TItem* i = Find(slot);
        return i != nullptr ? std::string_view(i->bytes.get(), static_cast<std::size_t>(i->value))
                            : described;
    }
    rtl::StringView Wide(rtl::StringView described) const {
        const TItem* i = Find(kWide);
        return i != nullptr ? rtl::StringView(i->wide.get(), static_cast<std::size_t>(i->value))
                            : described;
    }
    // Each holds a copy of its value, or lets go of the slot when the value is
    // the described one.
    void SetNumber(TSettingSlot slot, std::int32_t value, std::int32_t described);
    void SetText(TSettingSlot slot, std::string_view value, std::string_view described);
    void SetWide(rtl::StringView value, rtl::StringView described);
    // How many settings are held.
    std::size_t Count() const { return count_; }
    // Whether any of the slots in the set (bit 1 << slot for each) is held.
    bool HoldsAny(std::uint32_t slots) const { return (held_ & slots) != 0; }
    static constexpr std::uint32_t Bit(TSettingSlot slot) { return std::uint32_t{1} << slot; }

  private:
    // A number in value, or a text of value characters in bytes or wide.
    struct TItem {
        TSettingSlot slot;
        std::int32_t value = 0;
        std::unique_ptr<char[]> bytes;
        std::unique_ptr<char16_t[]> wide;
    };
    const TItem* Find(TSettingSlot slot) const {
        if (!HoldsAny(Bit(slot)))
            return nullptr;
        for (std::uint32_t i = 0; i < count_; ++i) {
            if (items_[i].slot == slot)
                return &items_[i];
        }
        return nullptr;
    }
    // The slot's item, made (with nothing in it) when there is none.
    TItem& Hold(TSettingSlot slot);
    void Drop(TSettingSlot slot);

    std::unique_ptr<TItem[]> items_;
    std::uint32_t count_ = 0;
    std::uint32_t held_ = 0;  // Bit(slot) of each slot held
};
static_assert(kWide < 32, "a slot is a bit of THeldSettings' set");

}  // namespace web

using TNotifyEvent = std::function<void(TObject* Sender)>;
// ARow and AColumn count from 0; row 0 is the grid's header row.
using TIWGridCellClickEvent = std::function<void(TObject* ASender, int ARow, int AColumn)>;

namespace web {
// A form's controls in creation order, and the form: how a control reaches
// the others of its form.
struct TFormControls {
    TIWAppForm* Form = nullptr;
    std::vector<std::unique_ptr<TIWControl>> List;
};
}  // namespace web

class TIWControl : public TObject {
  public:
    // The element's id (the description's name for it).
    std::string_view Name() const { return described_->Name; }
    // The region this control is placed in; null: placed on the form itself.
    TIWRegion* Parent() const;

    // The settings every control reads (the header comment says what each
    // means), as the description gives them until set otherwise.
    int Left() const { return Number(web::kLeft); }
    void SetLeft(int v) { SetNumber(web::kLeft, v); }
    int Top() const { return Number(web::kTop); }
    void SetTop(int v) { SetNumber(web::kTop, v); }
    int Width() const { return Number(web::kWidth); }
    void SetWidth(int v) { SetNumber(web::kWidth, v); }
    int Height() const { return Number(web::kHeight); }
    void SetHeight(int v) { SetNumber(web::kHeight, v); }
    // A hidden control (or one inside a hidden region) is not rendered.
    bool Visible() const { return Number(web::kVisible) != 0; }
    void SetVisible(bool v) { SetNumber(web::kVisible, v ? 1 : 0); }
    int ZIndex() const { return Number(web::kZIndex); }
    void SetZIndex(int v) { SetNumber(web::kZIndex, v); }
    int TabOrder() const { return Number(web::kTabOrder); }
    void SetTabOrder(int v) { SetNumber(web::kTabOrder, v); }
    // A CSS font-family list, e.g. "Verdana, Helvetica, Sans-Serif"; empty:
    // the browser's default.
    std::string_view FontFamily() const { return Text(web::kFontFamily); }
    void SetFontFamily(std::string_view v) { SetText(web::kFontFamily, v); }
    // Points; 0 = the browser's default.
    int FontSize() const { return Number(web::kFontSize); }
    void SetFontSize(int v) { SetNumber(web::kFontSize, v); }
    bool FontBold() const { return Number(web::kFontBold) != 0; }
    void SetFontBold(bool v) { SetNumber(web::kFontBold, v ? 1 : 0); }
    TColor Color() const { return Number(web::kColor); }
    void SetColor(TColor v) { SetNumber(web::kColor, v); }

    TIWAppForm* Form() const;
    // True when this control and every region above it are visible.
    bool Showing() const;
    // The label whose LabelFor names this control, or null; set when the form
    // is created. Assistive technology announces the control by its caption.
    const TIWLabel* AccessibleLabel() const;
    // The description of this control's kind, for the platform.
    virtual const web::TControlKind& Kind() const = 0;
    // What the control's description says (every setting's value until set).
    const web::TDescribedControl& Described() const { return *described_; }
    // The settings set to something other than the description says.
    const web::THeldSettings& Held() const { return held_; }

  protected:
    TIWControl();

    std::int32_t Number(web::TSettingSlot slot) const {
        return held_.Number(slot, described_->Numbers[slot]);
    }
    void SetNumber(web::TSettingSlot slot, std::int32_t v) {
        held_.SetNumber(slot, v, described_->Numbers[slot]);
    }
    std::string_view Text(web::TSettingSlot slot) const {
        return held_.Text(slot, described_->Texts[slot - web::kNumberSlots]);
    }
    void SetText(web::TSettingSlot slot, std::string_view v) {
        held_.SetText(slot, v, described_->Texts[slot - web::kNumberSlots]);
    }
    rtl::StringView Wide() const { return held_.Wide(described_->Wide); }
    void SetWide(rtl::StringView v) { held_.SetWide(v, described_->Wide); }
    // The control at a place in the form's controls, or null for -1.
    TIWControl* FormControlAt(int at) const {
        if (at < 0 || form_ == nullptr)
            return nullptr;
        return form_->List[static_cast<std::size_t>(at)].get();
    }

  private:
    friend class TIWAppForm;
    const web::TFormControls* form_ = nullptr;
    const web::TDescribedControl* described_;  // never null
    web::THeldSettings held_;
};

// A container placed on the form. Also reads BorderStyle ("solid" or "none",
// default "none"), BorderWidth (int, default 1) and Landmark: "" (default, a
// plain box), "main", "banner", "contentinfo", "navigation", "complementary",
// "search" or "region" (a region landmark is named by its label, LabelFor);
// accepts BGColor without effect. A landmark renders as the matching HTML
// element (or role) with the same box.
class TIWRegion : public TIWControl {
  public:
    std::string_view BorderStyle() const { return TIWControl::Text(web::kBorderStyle); }
    void SetBorderStyle(std::string_view v) { TIWControl::SetText(web::kBorderStyle, v); }
    int BorderWidth() const { return Number(web::kBorderWidth); }
    void SetBorderWidth(int v) { SetNumber(web::kBorderWidth, v); }
    std::string_view Landmark() const { return TIWControl::Text(web::kLandmark); }
    void SetLandmark(std::string_view v) { TIWControl::SetText(web::kLandmark, v); }
    const web::TControlKind& Kind() const override;
};

// A one-line text input. Also reads Text (text) and Masked (bool): a masked edit
// renders as a password input whose text is never sent back to the browser;
// accepts BGColor without effect. After an event post, Text holds what the
// browser sent for it (decoded from UTF-8, invalid sequences as U+FFFD); an
// edit that was not rendered keeps its text. Its input's maxlength is the
// server's limit on a posted edit (TServerLimits::MaxEditLength), whatever
// MaxLength says.
class TIWEdit : public TIWControl {
  public:
    rtl::StringView Text() const { return Wide(); }
    void SetText(rtl::StringView v) { SetWide(v); }
    bool Masked() const { return Number(web::kMasked) != 0; }
    void SetMasked(bool v) { SetNumber(web::kMasked, v ? 1 : 0); }
    const web::TControlKind& Kind() const override;
};

// Static text, always escaped for HTML. Its box keeps the layout's place and
// size; with WordWrap its text wraps inside the box's width, and lines past the
// box's height run on below it; without, the text stays on one line. Where a
// control placed beside it on the same parent covers the right of its box, the
// text keeps clear of that part. Also reads Caption (text), WordWrap (bool,
// default false), LabelFor (the name of another control, which this caption
// then names: an edit's label, a landmark region's or a grid's name; a control
// has one such label at most) and HeadingLevel (int 0 to 6; 0, the default, is
// plain text, 1 to 6 render the label as a heading of that level, with the same
// look); accepts BGColor without effect.
class TIWLabel : public TIWControl {
  public:
    rtl::StringView Caption() const { return Wide(); }
    void SetCaption(rtl::StringView v) { SetWide(v); }
    bool WordWrap() const { return Number(web::kWordWrap) != 0; }
    void SetWordWrap(bool v) { SetNumber(web::kWordWrap, v ? 1 : 0); }
    int HeadingLevel() const { return Number(web::kHeadingLevel); }
    void SetHeadingLevel(int v) { SetNumber(web::kHeadingLevel, v); }
    // The control this label names, or null; set when the form is created.
    const TIWControl* LabelFor() const { return FormControlAt(Described().LabelForAt); }
    const web::TControlKind& Kind() const override;
};

// A push button. Also reads Caption (text); accepts BGColor without effect.
// OnClick is wired from the description's event rows; a button with no OnClick
// posts nothing when clicked.
class TIWButton : public TIWControl {
  public:
    rtl::StringView Caption() const { return Wide(); }
    void SetCaption(rtl::StringView v) { SetWide(v); }
    TNotifyEvent OnClick;
    const web::TControlKind& Kind() const override;
};

// A picture sent as GIF. Reads Picture (TValue::Bytes: the GIF file's bytes) and
// OutputType (only "ioGIF"); accepts BGColor without effect. The platform serves
// the bytes under the internal files URL and renders an <img> of the control's
// size, no border.
class TIWImage : public TIWControl {
  public:
    std::string_view Picture() const { return Described().Picture; }  // GIF bytes
    // Where the platform serves Picture, relative to the internal files URL
    // ("img/<hash>.gif"); set when the form is created.
    const std::string& PictureURL() const { return Described().PictureURL; }
    const web::TControlKind& Kind() const override;
};

// A page's writer asks these of every control it writes.
inline TIWRegion* TIWControl::Parent() const {
    return static_cast<TIWRegion*>(FormControlAt(described_->ParentAt));
}
inline const TIWLabel* TIWControl::AccessibleLabel() const {
    return static_cast<const TIWLabel*>(FormControlAt(described_->LabelAt));
}

class TIWGrid;

// One cell of a grid, read through the grid that holds it: its texts lie in
// the grid's one text buffer (as UTF-8), its settings in the grid's table of
// cells. Read only; TIWGrid::Cell gives the handle that also sets them. Valid
// until the cell is dropped or SetColumnCount changes the count of columns.
class TIWGridCellView {
  public:
    // The cell's text, as the page shows it (a lone surrogate reads as U+FFFD).
    rtl::String Text() const;
    std::string_view TextUtf8() const;
    // A decimal pixel count ("77"), or empty for no width.
    rtl::String Width() const;
    std::string_view WidthUtf8() const;
    TColor BGColor() const;
    // A click (mouse, or Enter/Space on the focused cell) fires OnCellClick.
    bool Clickable() const;

  protected:
    friend class TIWGrid;
    TIWGridCellView(const TIWGrid* grid, std::size_t index) : grid_(grid), index_(index) {}
    const TIWGrid* grid_;
    std::size_t index_;
};

// A cell's handle that also sets what the grid holds for it. Throws
// rtl::Exception "The grid's texts are too long", changing nothing, past 4 GiB
// of texts in the grid or 1 GiB in one width.
class TIWGridCell : public TIWGridCellView {
  public:
    void SetText(rtl::StringView text);
    // The same for a text whose characters are U+0000 to U+00FF held a byte
    // each (as a reply's fields are): written into the grid's UTF-8 as it is
    // read, with no text made in between.
    void SetTextLatin1(std::string_view text);
    void SetWidth(rtl::StringView width);
    void SetBGColor(TColor color);
    void SetClickable(bool clickable);

  private:
    friend class TIWGrid;
    TIWGridCell(TIWGrid* grid, std::size_t index) : TIWGridCellView(grid, index), owner_(grid) {}
    TIWGrid* owner_;
};

// A table of cells. Also reads ColumnCount, RowCount (int, default 1 and 1),
// BorderSize (int, default 1), CellPadding, CellSpacing (int, default 0),
// Lines ("tlAll", "tlRows", "tlCols", "tlNone"; default "tlAll") and BGColor
// (colour); accepts BorderStyle without effect. Rendered as a <table> inside the
// element whose id is the grid's name; row r is the r-th <tr>, column c its
// c-th cell; row 0 is the header, whose cells are column headers
// (<th scope="col">), the other rows' cells are <td>. OnCellClick is wired from
// the description's event rows and fires only for a clickable cell. A clickable
// cell is a button to assistive technology, named by its text; one that shows
// no text is named by its column's title and its row ("Address, row 3: empty").
class TIWGrid : public TIWControl {
  public:
    int BorderSize() const { return Number(web::kBorderSize); }
    void SetBorderSize(int v) { SetNumber(web::kBorderSize, v); }
    int CellPadding() const { return Number(web::kCellPadding); }
    void SetCellPadding(int v) { SetNumber(web::kCellPadding, v); }
    int CellSpacing() const { return Number(web::kCellSpacing); }
    void SetCellSpacing(int v) { SetNumber(web::kCellSpacing, v); }
    std::string_view Lines() const { return TIWControl::Text(web::kLines); }
    void SetLines(std::string_view v) { TIWControl::SetText(web::kLines, v); }
    TColor BGColor() const { return Number(web::kBGColor); }
    void SetBGColor(TColor v) { SetNumber(web::kBGColor, v); }
    TIWGridCellClickEvent OnCellClick;
    const web::TControlKind& Kind() const override;

    int ColumnCount() const { return columns_; }
    int RowCount() const { return rows_; }
    // Cells that exist keep their settings; rows (or columns) beyond the new
    // count are dropped. Throws rtl::Exception for a negative count.
    void SetColumnCount(int count);
    void SetRowCount(int count);
    // The cell at (row, column), counted from 0, created empty on first access.
    // Throws rtl::Exception "Cell index out of bounds" outside the counts.
    TIWGridCell Cell(int row, int column);
    // The cell if it exists, else none (no creation); none outside the counts.
    std::optional<TIWGridCellView> FindCell(int row, int column) const;
    // The cell of a row that has cells, as the page renders it (a cell of that
    // row never asked for reads as an empty one); none for a row without cells
    // or outside the counts.
    std::optional<TIWGridCellView> RowCell(int row, int column) const;
    // Drops every cell (each then reads as one never asked for) and sets the
    // counts: what SetRowCount(0), SetColumnCount(columns) and
    // SetRowCount(rows) would leave. For a grid about to be filled again: the
    // room its cells and texts took is kept while the new counts' cells would
    // fill at least half of it, so a grid filled again to about its size makes
    // nothing new and never packs; it is let go otherwise. Throws rtl::Exception
    // for a negative count, changing nothing.
    void ResetCells(int columns, int rows);
    // Cells 0 to texts.size() - 1 of a row, as Cell(row, c) then
    // SetTextLatin1(texts[c]) then SetClickable(clickable) for each in turn
    // would set them, with the row found and room for its texts made once.
    // Throws as those do, and rtl::Exception "Cell index out of bounds" for
    // more texts than columns; a row refused keeps every text it held. The
    // texts must not lie in this grid's own texts (CellTextBytes).
    void SetRowLatin1(int row, std::span<const std::string_view> texts, bool clickable);
    // For reading a row's cells in one pass, with no handle per cell: calls
    // f(text, width, bgColor, clickable) for each cell of the row in column
    // order, its texts as UTF-8, as RowCell reads them; returns false, calling
    // nothing, for a row without cells or outside the counts. f must not
    // change the grid.
    template <class F>
    bool EachRowCell(int row, F&& f) const {
        if (row < 0 || row >= rows_ || static_cast<std::size_t>(row) >= rowAt_.size() ||
            rowAt_[row] == kNoRow)
            return false;
        const TCellData* d = cells_.data() + rowAt_[row];
        const char* text = text_.data();
        for (int c = 0; c < columns_; ++c, ++d) {
            f(std::string_view(text + d->textAt, d->textSize),
              std::string_view(text + d->widthAt, d->widthSize), d->bgColor, d->clickable != 0);
        }
        return true;
    }
    // Every byte the cells' texts lie in (UTF-8, with texts no cell holds any
    // more among them): what holds for all of it holds for each cell's text.
    std::string_view CellTextBytes() const { return text_; }

  private:
    friend class TIWGridCellView;
    friend class TIWGridCell;
    // A cell's settings; its texts are where they lie in text_.
    // A cell's settings in 20 bytes: its width text is at most kMostWidth bytes.
    static constexpr std::uint32_t kMostWidth = (1u << 30) - 1;
    struct TCellData {
        std::uint32_t textAt = 0, textSize = 0;
        std::uint32_t widthAt = 0;
        std::uint32_t widthSize : 30 = 0;
        std::uint32_t clickable : 1 = 0;
        std::uint32_t created : 1 = 0;  // handed out by Cell
        TColor bgColor = clNone;
    };
    static_assert(sizeof(TCellData) == 20);
    TCellData& Data(std::size_t index) { return cells_[index]; }
    const TCellData& Data(std::size_t index) const { return cells_[index]; }
    std::string_view TextAt(std::uint32_t at, std::uint32_t size) const {
        return std::string_view(text_).substr(at, size);
    }
    // Writes text at the end of text_ and returns where; what it replaces is
    // counted as dead, and text_ is packed when half of it is. Throws
    // rtl::Exception, keeping nothing, when its UTF-8 would pass `most` bytes
    // or text_ would pass 4 GiB.
    std::uint32_t Keep(rtl::StringView text, std::uint32_t replaced, std::uint32_t* size,
                       std::uint32_t most = UINT32_MAX);
    // The same for a text held a byte a character (U+0000 to U+00FF).
    std::uint32_t KeepLatin1(std::string_view text, std::uint32_t replaced, std::uint32_t* size);
    // Where a text of n bytes that replaces `replaced` bytes goes: the end of
    // text_, once the checks and the packing Keep states are done; the caller
    // appends it there.
    std::uint32_t Place(std::size_t n, std::uint32_t replaced, std::uint32_t most);
    void Pack();
    // Where the row's columns_ cells start in cells_, made (none of them
    // created) when the row has none. The row is within the counts.
    std::size_t RowStart(int row);
    // Lays the created rows out again with `columns` cells each, keeping rows
    // below `rows`.
    void Relayout(int columns, int rows);

    int columns_ = 1;
    int rows_ = 1;
    // rowAt_[row]: where the row's columns_ cells start in cells_, or kNoRow
    // while none of them was created.
    static constexpr std::uint32_t kNoRow = UINT32_MAX;
    std::vector<std::uint32_t> rowAt_;
    std::vector<TCellData> cells_;
    std::string text_;          // every cell's texts, UTF-8
    std::size_t deadText_ = 0;  // bytes of text_ no cell holds any more
};

// A page reads every cell of a grid each time it is written: these are inline.
inline std::string_view TIWGridCellView::TextUtf8() const {
    const auto& d = grid_->Data(index_);
    return grid_->TextAt(d.textAt, d.textSize);
}
inline std::string_view TIWGridCellView::WidthUtf8() const {
    const auto& d = grid_->Data(index_);
    return grid_->TextAt(d.widthAt, d.widthSize);
}
inline TColor TIWGridCellView::BGColor() const {
    return grid_->Data(index_).bgColor;
}
inline bool TIWGridCellView::Clickable() const {
    return grid_->Data(index_).clickable;
}
inline std::optional<TIWGridCellView> TIWGrid::FindCell(int row, int column) const {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_ ||
        static_cast<std::size_t>(row) >= rowAt_.size() || rowAt_[row] == kNoRow)
        return std::nullopt;
    const std::size_t index = rowAt_[row] + static_cast<std::size_t>(column);
    if (!cells_[index].created)
        return std::nullopt;
    return TIWGridCellView(this, index);
}
