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
    columns_ = count;
    for (auto& row : cells_) {
        if (static_cast<int>(row.size()) > count)
            row.resize(count);
    }
}

void TIWGrid::SetRowCount(int count) {
    if (count < 0)
        throw rtl::Exception("Invalid row count");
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
    if (static_cast<int>(cells.size()) <= column)
        cells.resize(column + 1);
    if (!cells[column])
        cells[column] = std::make_unique<TIWGridCell>();
    return *cells[column];
}

const TIWGridCell* TIWGrid::FindCell(int row, int column) const {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_)
        return nullptr;
    if (static_cast<int>(cells_.size()) <= row)
        return nullptr;
    const auto& cells = cells_[row];
    if (static_cast<int>(cells.size()) <= column)
        return nullptr;
    return cells[column].get();
}
