/*
 * Answers whether a control shows, which needs every region above it to be visible too, and keeps
 * a grid's cells sparsely: a row gets its cells when Cell first asks for one, while FindCell only
 * looks.
 */
#include "platform/web/controls.h"

#include "platform/rtl/exception.h"

bool TIWControl::Showing() const {
    if (!Visible)
        return false;
    for (const TIWRegion* p = Parent; p != nullptr; p = p->Parent) {
        if (!p->Visible)
            return false;
    }
    return true;
}

void TIWGrid::SetColumnCount(int count) {
    if (count < 0)
        throw rtl::Exception("Invalid column count");
    // Rows grow before the count does, so that a row the count covers always
    // holds its cells, even when growing one fails part way.
    for (auto& row : cells_) {
        if (!row.empty())
            row.resize(count);
    }
    columns_ = count;
}

void TIWGrid::SetRowCount(int count) {
    if (count < 0)
        throw rtl::Exception("Invalid row count");
    // Growing only records the number, and Cell makes the storage later. Shrinking drops the rows
    // cut off, so their contents do not return.
    rows_ = count;
    if (static_cast<int>(cells_.size()) > count)
        cells_.resize(count);
}

TIWGridCell& TIWGrid::Cell(int row, int column) {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_) {
        throw rtl::Exception("Cell index out of bounds");
    }
    if (static_cast<int>(cells_.size()) <= row)
        cells_.resize(row + 1);
    auto& cells = cells_[row];
    if (cells.empty())
        cells.resize(columns_);
    TIWGridCell& cell = cells[column];
    // With three columns, Cell(2, 1) gives row 2 three cells but marks only this one; FindCell
    // returns null for an unmarked cell.
    cell.created_ = true;
    return cell;
}

const TIWGridCell* TIWGrid::FindCell(int row, int column) const {
    if (column < 0 || column >= columns_)
        return nullptr;
    const TIWGridCell* cells = RowCells(row);
    return cells != nullptr && cells[column].created_ ? &cells[column] : nullptr;
}
