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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/text.h"
#include "platform/web/form/object.h"

class TIWAppForm;
class TIWLabel;
class TIWRegion;
namespace web {
class TControlKind;
namespace internal {
struct TImageAccess;
}
}  // namespace web

using TNotifyEvent = std::function<void(TObject* Sender)>;
// ARow and AColumn count from 0; row 0 is the grid's header row.
using TIWGridCellClickEvent = std::function<void(TObject* ASender, int ARow, int AColumn)>;

// A control's setting text, read as a std::string_view: while it is what the
// form's description says, a view of the description's own text (descriptions
// outlive forms, so a page's controls hold no copy of it); once set to any
// other text, a copy of its own.
class TSettingText {
  public:
    TSettingText() = default;
    // Views text, which must outlive this object (a description's).
    static TSettingText Viewing(std::string_view text) {
        TSettingText t;
        t.view_ = text;
        return t;
    }
    TSettingText(const TSettingText& other) { *this = other; }
    TSettingText(TSettingText&& other) noexcept
        : owned_(std::move(other.owned_)), view_(std::exchange(other.view_, {})) {}
    TSettingText& operator=(const TSettingText& other);
    TSettingText& operator=(TSettingText&& other) noexcept {
        owned_ = std::move(other.owned_);
        view_ = std::exchange(other.view_, {});
        return *this;
    }
    // Holds a copy of text.
    TSettingText& operator=(std::string_view text);
    ~TSettingText() = default;

    std::string_view View() const { return view_; }
    operator std::string_view() const { return view_; }  // NOLINT: reads as its text
    bool empty() const { return view_.empty(); }
    friend bool operator==(const TSettingText& a, const TSettingText& b) {
        return a.view_ == b.view_;
    }
    friend bool operator==(const TSettingText& a, std::string_view b) { return a.view_ == b; }

  private:
    std::unique_ptr<char[]> owned_;  // null while it views the description
    std::string_view view_;
};

struct TIWFont {
    TSettingText Family;  // CSS font-family list, e.g. "Verdana, Helvetica, Sans-Serif"
    int Size = 0;         // points; 0 = the browser's default
    bool Bold = false;
};

class TIWControl : public TObject {
  public:
    // The element's id. It views the description's text, which outlives the
    // form: a form's controls hold no copy of their names.
    std::string_view Name;
    TIWRegion* Parent = nullptr;  // null: placed on the form itself
    int Left = 0, Top = 0, Width = 0, Height = 0;
    bool Visible = true;  // a hidden control (or one inside a hidden region) is not rendered
    int ZIndex = 0;
    int TabOrder = -1;
    TIWFont Font;
    TColor Color = clNone;

    TIWAppForm* Form() const { return form_; }
    // True when this control and every region above it are visible.
    bool Showing() const;
    // The label whose LabelFor names this control, or null; set when the form
    // is created. Assistive technology announces the control by its caption.
    const TIWLabel* AccessibleLabel() const { return accessibleLabel_; }
    // The description of this control's kind, for the platform.
    virtual const web::TControlKind& Kind() const = 0;

  protected:
    TIWControl() = default;

  private:
    friend class TIWAppForm;
    TIWAppForm* form_ = nullptr;
    const TIWLabel* accessibleLabel_ = nullptr;
};

// A container placed on the form. Also reads BorderStyle ("solid" or "none",
// default "none"), BorderWidth (int, default 1) and Landmark: "" (default, a
// plain box), "main", "banner", "contentinfo", "navigation", "complementary",
// "search" or "region" (a region landmark is named by its label, LabelFor);
// accepts BGColor without effect. A landmark renders as the matching HTML
// element (or role) with the same box.
class TIWRegion : public TIWControl {
  public:
    std::string BorderStyle = "none";
    int BorderWidth = 1;
    std::string Landmark;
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
    rtl::String Text;
    bool Masked = false;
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
    rtl::String Caption;
    bool WordWrap = false;
    int HeadingLevel = 0;
    // The control this label names, or null; set when the form is created.
    const TIWControl* LabelFor() const { return labelFor_; }
    const web::TControlKind& Kind() const override;

  private:
    friend class TIWAppForm;
    const TIWControl* labelFor_ = nullptr;
};

// A push button. Also reads Caption (text); accepts BGColor without effect.
// OnClick is wired from the description's event rows; a button with no OnClick
// posts nothing when clicked.
class TIWButton : public TIWControl {
  public:
    rtl::String Caption;
    TNotifyEvent OnClick;
    const web::TControlKind& Kind() const override;
};

// A picture sent as GIF. Reads Picture (TValue::Bytes: the GIF file's bytes) and
// OutputType (only "ioGIF"); accepts BGColor without effect. The platform serves
// the bytes under the internal files URL and renders an <img> of the control's
// size, no border. Picture views the description's bytes, which outlive the form.
class TIWImage : public TIWControl {
  public:
    std::string_view Picture;  // GIF bytes
    // Where the platform serves Picture, relative to the internal files URL
    // ("img/<hash>.gif"); set when the form is created.
    const std::string& PictureURL() const { return pictureUrl_; }
    const web::TControlKind& Kind() const override;

  private:
    friend struct web::internal::TImageAccess;
    std::string pictureUrl_;
};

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
    int BorderSize = 1;
    int CellPadding = 0;
    int CellSpacing = 0;
    std::string Lines = "tlAll";
    TColor BGColor = clNone;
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
    void Pack();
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
