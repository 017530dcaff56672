#include "platform/web/form/controls.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/exception.h"

namespace {

// Room for `needed` items in v, grown as a vector grows (doubling) but never
// past `most`: a grid filled row by row, as pages fill theirs, then holds
// exactly its cells, with no spare room kept for the session's life.
template <class T>
void GrowWithin(std::vector<T>& v, std::size_t needed, std::size_t most) {
    if (needed > v.capacity())
        v.reserve(std::max(needed, std::min(most, 2 * v.capacity())));
}

// The bytes of UTF-8 a text held a byte a character (U+0000 to U+00FF) takes.
std::size_t Latin1Utf8Size(std::string_view text) {
    std::size_t high = 0;
    for (const char c : text) high += static_cast<unsigned char>(c) >> 7;
    return text.size() + high;
}

// Writes that UTF-8 at `out` and returns where it ends: a character from
// U+0080 up is two bytes.
char* PutLatin1AsUtf8(char* out, std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            *out++ = c;
        } else {
            *out++ = static_cast<char>(0xC0 | (b >> 6));
            *out++ = static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

}  // namespace

namespace web {

THeldSettings::TItem& THeldSettings::Hold(TSettingSlot slot) {
    for (std::uint32_t i = 0; i < count_; ++i) {
        if (items_[i].slot == slot)
            return items_[i];
    }
    // Made one longer, exactly: a control holds a few settings for a
    // session's life and seldom gains another.
    auto items = std::make_unique<TItem[]>(count_ + 1);
    std::move(items_.get(), items_.get() + count_, items.get());
    items_ = std::move(items);
    TItem& added = items_[count_++];
    added.slot = slot;
    held_ |= Bit(slot);
    return added;
}

void THeldSettings::Drop(TSettingSlot slot) {
    for (std::uint32_t i = 0; i < count_; ++i) {
        if (items_[i].slot != slot)
            continue;
        std::move(items_.get() + i + 1, items_.get() + count_, items_.get() + i);
        items_[--count_] = TItem{};
        held_ &= ~Bit(slot);
        if (count_ == 0)
            items_.reset();
        return;
    }
}

void THeldSettings::SetNumber(TSettingSlot slot, std::int32_t value, std::int32_t described) {
    if (value == described) {
        Drop(slot);
        return;
    }
    Hold(slot).value = value;
}

void THeldSettings::SetText(TSettingSlot slot, std::string_view value, std::string_view described) {
    if (value == described) {
        Drop(slot);
        return;
    }
    // Copied before anything is let go: value may be this slot's own text.
    std::unique_ptr<char[]> copy(new char[value.size()]);
    if (!value.empty())  // an empty view may have no data at all
        std::memcpy(copy.get(), value.data(), value.size());
    TItem& item = Hold(slot);
    item.bytes = std::move(copy);
    item.value = static_cast<std::int32_t>(value.size());
}

void THeldSettings::SetWide(rtl::StringView value, rtl::StringView described) {
    if (value == described) {
        Drop(kWide);
        return;
    }
    if (value.size() > static_cast<std::size_t>(INT32_MAX))
        throw rtl::Exception("The text is too long");
    std::unique_ptr<char16_t[]> copy(new char16_t[value.size()]);
    std::copy(value.begin(), value.end(), copy.get());
    TItem& item = Hold(kWide);
    item.wide = std::move(copy);
    item.value = static_cast<std::int32_t>(value.size());
}

}  // namespace web

namespace {
// What a control made apart from any form reads: every setting's default.
const web::TDescribedControl& Undescribed() {
    static const web::TDescribedControl none;
    return none;
}
}  // namespace

TIWControl::TIWControl() : described_(&Undescribed()) {}

TIWAppForm* TIWControl::Form() const {
    return form_ != nullptr ? form_->Form : nullptr;
}

bool TIWControl::Showing() const {
    if (!Visible())
        return false;
    for (const TIWRegion* p = Parent(); p != nullptr; p = p->Parent()) {
        if (!p->Visible())
            return false;
    }
    return true;
}

rtl::String TIWGridCellView::Text() const {
    return rtl::Utf8ToText(TextUtf8());
}

rtl::String TIWGridCellView::Width() const {
    return rtl::Utf8ToText(WidthUtf8());
}

// Keeping a text may pack the grid's texts, which moves texts, never records.
void TIWGridCell::SetText(rtl::StringView text) {
    auto& d = owner_->Data(index_);
    std::uint32_t size = 0;
    d.textAt = owner_->Keep(text, d.textSize, &size);
    d.textSize = size;
}

void TIWGridCell::SetTextLatin1(std::string_view text) {
    auto& d = owner_->Data(index_);
    std::uint32_t size = 0;
    d.textAt = owner_->KeepLatin1(text, d.textSize, &size);
    d.textSize = size;
}

void TIWGridCell::SetWidth(rtl::StringView width) {
    auto& d = owner_->Data(index_);
    std::uint32_t size = 0;
    d.widthAt = owner_->Keep(width, d.widthSize, &size, TIWGrid::kMostWidth);
    d.widthSize = size;
}

void TIWGridCell::SetBGColor(TColor color) {
    owner_->Data(index_).bgColor = color;
}

void TIWGridCell::SetClickable(bool clickable) {
    owner_->Data(index_).clickable = clickable;
}

std::uint32_t TIWGrid::Place(std::size_t n, std::uint32_t replaced, std::uint32_t most) {
    if (n > most || n > UINT32_MAX - text_.size())
        throw rtl::Exception("The grid's texts are too long");
    deadText_ += replaced;
    // Packed when half of it is dead and it would grow: what is appended then
    // fits in the room the dead texts leave. The text replaced is still a
    // cell's while it is packed.
    if (deadText_ * 2 >= text_.size() && text_.size() + n > text_.capacity()) {
        Pack();
        deadText_ = replaced;
    }
    return static_cast<std::uint32_t>(text_.size());
}

std::uint32_t TIWGrid::Keep(rtl::StringView text, std::uint32_t replaced, std::uint32_t* size,
                            std::uint32_t most) {
    // Cell texts are mostly ASCII, which goes as it is.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
    const std::string wide = ascii ? std::string() : rtl::TextToUtf8(text);
    const std::size_t n = ascii ? text.size() : wide.size();
    const std::uint32_t at = Place(n, replaced, most);
    if (ascii) {
        text_.resize(at + n);
        std::copy(text.begin(), text.end(), text_.begin() + at);
    } else {
        text_ += wide;
    }
    *size = static_cast<std::uint32_t>(n);
    return at;
}

std::uint32_t TIWGrid::KeepLatin1(std::string_view text, std::uint32_t replaced,
                                  std::uint32_t* size) {
    if (!rtl::HasHighByte(text)) {
        const std::uint32_t at = Place(text.size(), replaced, UINT32_MAX);
        text_.append(text);
        *size = static_cast<std::uint32_t>(text.size());
        return at;
    }
    const std::size_t n = Latin1Utf8Size(text);
    const std::uint32_t at = Place(n, replaced, UINT32_MAX);
    text_.resize(at + n);
    PutLatin1AsUtf8(text_.data() + at, text);
    *size = static_cast<std::uint32_t>(n);
    return at;
}

void TIWGrid::Pack() {
    // The living texts' bytes first, so that the new buffer is made once and
    // each text is one copy into it (most widths, and some texts, are empty).
    // Its room is what the texts not counted dead take, grown as a string
    // grows when the living ones need more.
    std::size_t living = 0;
    for (const TCellData& d : cells_) living += d.textSize + d.widthSize;
    std::string packed;
    packed.reserve(text_.size() - deadText_);
    packed.resize(living);
    char* out = packed.data();
    const auto moved = [&](std::uint32_t at, std::uint32_t size) {
        const auto to = static_cast<std::uint32_t>(out - packed.data());
        if (size > 0) {
            std::memcpy(out, text_.data() + at, size);
            out += size;
        }
        return to;
    };
    for (TCellData& d : cells_) {
        d.textAt = moved(d.textAt, d.textSize);
        d.widthAt = moved(d.widthAt, d.widthSize);
    }
    text_.swap(packed);
    deadText_ = 0;
}

void TIWGrid::Relayout(int columns, int rows) {
    // Made apart and swapped in, so that a failure part way leaves the grid as it was.
    std::vector<std::uint32_t> rowAt(std::min<std::size_t>(rowAt_.size(), rows), kNoRow);
    std::vector<TCellData> cells;
    std::size_t made = 0;
    for (std::size_t r = 0; r < rowAt.size(); ++r) made += rowAt_[r] != kNoRow ? 1 : 0;
    cells.reserve(made * static_cast<std::size_t>(columns));
    const auto kept = static_cast<std::size_t>(std::min(columns, columns_));
    for (std::size_t r = 0; r < rowAt.size(); ++r) {
        if (rowAt_[r] == kNoRow)
            continue;
        rowAt[r] = static_cast<std::uint32_t>(cells.size());
        cells.insert(cells.end(), cells_.begin() + rowAt_[r], cells_.begin() + rowAt_[r] + kept);
        cells.resize(cells.size() + static_cast<std::size_t>(columns) - kept);
    }
    rowAt_.swap(rowAt);
    cells_.swap(cells);
    columns_ = columns;
    // The texts of the cells dropped are dead now.
    Pack();
}

void TIWGrid::SetColumnCount(int count) {
    if (count < 0)
        throw rtl::Exception("Invalid column count");
    if (count != columns_)
        Relayout(count, static_cast<int>(rowAt_.size()));
}

void TIWGrid::SetRowCount(int count) {
    if (count < 0)
        throw rtl::Exception("Invalid row count");
    if (static_cast<int>(rowAt_.size()) > count)
        Relayout(columns_, count);
    rows_ = count;
}

void TIWGrid::ResetCells(int columns, int rows) {
    if (columns < 0)
        throw rtl::Exception("Invalid column count");
    if (rows < 0)
        throw rtl::Exception("Invalid row count");
    const std::size_t cells = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    if (cells_.capacity() / 2 > cells) {
        std::vector<std::uint32_t>().swap(rowAt_);
        std::vector<TCellData>().swap(cells_);
        std::string().swap(text_);
    } else {
        rowAt_.clear();
        cells_.clear();
        text_.clear();
    }
    deadText_ = 0;
    columns_ = columns;
    rows_ = rows;
}

std::size_t TIWGrid::RowStart(int row) {
    if (static_cast<int>(rowAt_.size()) <= row) {
        GrowWithin(rowAt_, static_cast<std::size_t>(row) + 1, static_cast<std::size_t>(rows_));
        // Rows are mostly made in order, one after the last.
        if (static_cast<int>(rowAt_.size()) == row)
            rowAt_.push_back(kNoRow);
        else
            rowAt_.resize(static_cast<std::size_t>(row) + 1, kNoRow);
    }
    if (rowAt_[row] == kNoRow) {
        const auto at = static_cast<std::uint32_t>(cells_.size());
        const std::size_t cells = cells_.size() + static_cast<std::size_t>(columns_);
        GrowWithin(cells_, cells,
                   static_cast<std::size_t>(rows_) * static_cast<std::size_t>(columns_));
        cells_.resize(cells);
        rowAt_[row] = at;
    }
    return rowAt_[row];
}

TIWGridCell TIWGrid::Cell(int row, int column) {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_) {
        throw rtl::Exception("Cell index out of bounds");
    }
    const std::size_t index = RowStart(row) + static_cast<std::size_t>(column);
    cells_[index].created = true;
    return TIWGridCell(this, index);
}

void TIWGrid::SetRowLatin1(int row, std::span<const std::string_view> texts, bool clickable) {
    if (texts.size() > static_cast<std::size_t>(columns_))
        throw rtl::Exception("Cell index out of bounds");
    if (texts.empty())
        return;
    if (row < 0 || row >= rows_)
        throw rtl::Exception("Cell index out of bounds");
    // A row's cells lie side by side, and packing moves texts, never records.
    const std::size_t first = RowStart(row);
    TCellData* const cells = cells_.data() + first;
    // The row's texts are sized first, so that their room is made once; reply
    // fields are mostly ASCII, which goes as it is.
    std::size_t bytes = 0;
    std::uint32_t replaced = 0;
    bool high = false;
    for (std::size_t c = 0; c < texts.size(); ++c) {
        bytes += texts[c].size();
        high |= rtl::HasHighByte(texts[c]);
        replaced += cells[c].textSize;
    }
    if (high) {
        bytes = 0;
        for (const std::string_view text : texts) bytes += Latin1Utf8Size(text);
    }
    std::uint32_t at = Place(bytes, replaced, UINT32_MAX);
    text_.resize(at + bytes);
    char* const base = text_.data();
    for (std::size_t c = 0; c < texts.size(); ++c) {
        const std::string_view text = texts[c];
        std::size_t n = text.size();
        if (high)
            n = static_cast<std::size_t>(PutLatin1AsUtf8(base + at, text) - (base + at));
        else if (n > 0)
            std::memcpy(base + at, text.data(), n);
        TCellData& d = cells[c];
        d.textAt = at;
        d.textSize = static_cast<std::uint32_t>(n);
        d.clickable = clickable;
        d.created = true;
        at += static_cast<std::uint32_t>(n);
    }
}

std::optional<TIWGridCellView> TIWGrid::RowCell(int row, int column) const {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_ ||
        static_cast<std::size_t>(row) >= rowAt_.size() || rowAt_[row] == kNoRow)
        return std::nullopt;
    return TIWGridCellView(this, rowAt_[row] + static_cast<std::size_t>(column));
}
