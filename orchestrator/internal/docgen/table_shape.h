// How wide a written table is. Rows may hold different numbers of cells and every writer pads the
// short ones, so one very wide row in a long table would multiply into billions of padding cells.
// Tables are therefore at most kMaxTableColumns wide (Word's own limit); the cells beyond the last
// column are folded into it so that no text is lost.
#pragma once

#include <cstddef>
#include <vector>

#include "docgen/document.h"

namespace dovrik::docgen {

inline constexpr std::size_t kMaxTableColumns = 63;

// The number of columns to write: the most cells in any row, at most kMaxTableColumns.
std::size_t TableColumns(const std::vector<std::vector<Cell>>& rows);

// The spans of column col (< cols) of a row: the cell itself, or, for the last column of a row
// that is wider than cols, every remaining cell joined with " | ". A missing cell gives nothing.
std::vector<Span> TableCell(const std::vector<Cell>& row, std::size_t col, std::size_t cols);

// The same spans without copying a cell that stands alone: the cell's own spans, or joined (the
// folded last column, or nothing for a missing cell).
const std::vector<Span>& TableCellSpans(const std::vector<Cell>& row, std::size_t col,
                                        std::size_t cols, std::vector<Span>& joined);

}  // namespace dovrik::docgen
